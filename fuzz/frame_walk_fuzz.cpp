// The frame search and the tag skip over arbitrary bytes, walked as the
// streaming code walks a file: no position or length may leave the buffer,
// no header may be passed over, and the walk must always move forward.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "mpeg/mpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto length = static_cast<std::int64_t>(size);

  // A tag length never exceeds what the caller says it has, at any truncation.
  for (std::int64_t cut = 0; cut <= length && cut <= 32; ++cut) {
    std::int64_t tag = id3v2_tag_length(data, cut);
    fuzz::require(tag >= 0 && tag <= cut, "tag length outside a truncated buffer");
  }

  int frame = 0;
  fuzz::require(find_frame(data, -length - 1, &frame) == nullptr && frame == -1,
                "a negative range gave a header");

  fuzz::walk_frames(data, length);
  return 0;
}
