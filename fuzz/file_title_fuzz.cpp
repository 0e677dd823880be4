// A track's title read from a file of arbitrary bytes, whatever its kind
// (ID3v2 and ID3v1, MP4, Ogg, FLAC's metadata blocks): no read may fault or
// hang, and the title must stay within its bound. The bytes are written to
// a scratch file, since the reader walks the file itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tags/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFile file("track");
  std::string title = read_track_title(file.write(data, size));
  fuzz::require(!title.empty(), "no title, not even the file's name");
  fuzz::require(title.size() <= TITLE_MAX_BYTES, "title longer than the bound");
  return 0;
}
