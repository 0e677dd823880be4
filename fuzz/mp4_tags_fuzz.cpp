// The MP4 tag reader over arbitrary bytes: fed piece by piece as a file
// reader feeds it (exact copies, pieces cut at the end of the data), and in
// memory. No request may exceed its bound, the walk must end, both must
// agree, and the title made of the fields must be clean UTF-8 within its
// bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tags/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Mp4TagScan scan;
  mp4_tag_scan_start(&scan, static_cast<std::int64_t>(size));
  int steps = 0;
  while (scan.length > 0) {
    fuzz::require(scan.offset >= 0, "negative offset asked for");
    fuzz::require(scan.length <= MP4_TAG_REQUEST_MAX, "request over the bound");
    fuzz::require(++steps <= MP4_TAG_BOXES_MAX + 10, "the walk does not end");
    std::size_t at = static_cast<std::uint64_t>(scan.offset) < size ? static_cast<std::size_t>(scan.offset) : size;
    std::size_t given = size - at;
    if (given > static_cast<std::size_t>(scan.length)) given = static_cast<std::size_t>(scan.length);
    std::string piece(reinterpret_cast<const char*>(data) + at, given);
    mp4_tag_scan_feed(&scan, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  TagText in_memory = mp4_tag_text(data, size);
  fuzz::require(in_memory.title == scan.text.title && in_memory.artist == scan.text.artist,
                "the walk in memory differs from the walk by pieces");
  fuzz::require(scan.text.title.size() <= MP4_TAG_REQUEST_MAX && scan.text.artist.size() <= MP4_TAG_REQUEST_MAX,
                "a field longer than a request");
  std::string title = track_title(scan.text, {}, "x.m4a");
  fuzz::require(title.size() <= TITLE_MAX_BYTES, "title longer than the bound");
  const auto* p = reinterpret_cast<const unsigned char*>(title.data());
  for (std::size_t i = 0; i < title.size(); ++i) {
    fuzz::require(p[i] >= 0x20 && p[i] != 0x7F, "control character in the title");
  }
  return 0;
}
