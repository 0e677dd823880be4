// The Vorbis comment walk over arbitrary bytes, fed in pieces of sizes the
// first byte chooses, with and without passing over what it does not look at:
// the same fields as the walk in memory, each within its bound. Then the bytes
// as a file, read for its title as an Ogg file is: a clean title.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tags/tags.h"

namespace {

TagText fed(const std::uint8_t* data, std::size_t size, std::size_t piece, bool skipping) {
  VorbisCommentScan scan;
  std::size_t at = 0;
  while (at < size && !scan.done) {
    std::uint32_t skip = skipping ? vorbis_comment_skippable(scan) : 0;
    if (skip > 0) {
      std::uint32_t step = size - at < skip ? static_cast<std::uint32_t>(size - at) : skip;
      vorbis_comment_skip(&scan, step);
      at += step;
      continue;
    }
    std::size_t take = size - at < piece ? size - at : piece;
    std::string copy(reinterpret_cast<const char*>(data) + at, take);  // exactly: a read past shows
    vorbis_comment_feed(&scan, reinterpret_cast<const unsigned char*>(copy.data()), copy.size());
    at += take;
  }
  return scan.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFile file("track.ogg");
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  TagText whole = vorbis_comment_text(data + 1, size - 1);
  fuzz::require(whole.title.size() <= VORBIS_COMMENT_KEPT_MAX && whole.artist.size() <= VORBIS_COMMENT_KEPT_MAX,
                "a field over its bound");
  for (bool skipping : {false, true}) {
    TagText pieces = fed(data + 1, size - 1, piece, skipping);
    fuzz::require(pieces.title == whole.title && pieces.artist == whole.artist,
                  "the walk by pieces differs from the walk in memory");
  }
  std::string title = read_track_title(file.write(data + 1, size - 1));
  fuzz::require(title.size() <= TITLE_MAX_BYTES, "title longer than the bound");
  fuzz::require(title.find('\n') == std::string::npos && title.find('\r') == std::string::npos,
                "a line break in the title");
  return 0;
}
