// The tag readers over arbitrary bytes: the ID3v2 walk fed as a file reader
// feeds it (pieces cut at the end of the data), the ID3v1 tail, and the
// title made of them. No read may leave the bytes, no request may exceed its
// bound, and the title must be valid UTF-8 without control characters, at
// most TITLE_MAX_BYTES long.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tags/tags.h"

namespace {

void require_clean_title(const std::string& title) {
  fuzz::require(title.size() <= TITLE_MAX_BYTES, "title longer than the bound");
  const auto* p = reinterpret_cast<const unsigned char*>(title.data());
  std::size_t size = title.size();
  for (std::size_t i = 0; i < size;) {
    unsigned char b = p[i];
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    fuzz::require(length > 0 && i + length <= size, "title is not UTF-8");
    std::uint32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      fuzz::require((p[i + k] & 0xC0) == 0x80, "title is not UTF-8");
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    fuzz::require(!(c < 0x20 || (c >= 0x7F && c <= 0x9F)), "control character in the title");
    i += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Id3v2Scan scan;
  int steps = 0;
  while (scan.length > 0) {
    fuzz::require(scan.offset >= 0, "negative offset asked for");
    fuzz::require(scan.length <= ID3V2_REQUEST_MAX, "request over the bound");
    fuzz::require(++steps < 2000, "the walk does not end");
    std::size_t at = static_cast<std::uint64_t>(scan.offset) < size ? static_cast<std::size_t>(scan.offset) : size;
    std::size_t given = size - at;
    if (given > static_cast<std::size_t>(scan.length)) given = static_cast<std::size_t>(scan.length);
    // An exact copy, so the sanitizer sees a read past what was given.
    std::string piece(reinterpret_cast<const char*>(data) + at, given);
    id3v2_scan_feed(&scan, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  TagText id3v2 = scan.text;
  TagText in_memory = id3v2_text(data, size);
  fuzz::require(in_memory.title == id3v2.title && in_memory.artist == id3v2.artist,
                "the walk in memory differs from the walk by pieces");
  TagText id3v1 = id3v1_text(data, size);
  std::string path(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  require_clean_title(track_title(id3v2, id3v1, path.c_str()));
  require_clean_title(track_title({}, {}, path.c_str()));
  return 0;
}
