// The frame search and the tag skip over arbitrary bytes, walked as the
// streaming code walks a file: no position or length may leave the buffer,
// no header may be passed over, and the walk must always move forward. The
// walk of the bytes as a file (tags between frames passed over, a searched
// header taken only with another behind it) gives frames in order, each at
// a header, and the same frames through a small window as through a large.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mpeg/mpeg.h"

namespace {

struct Found {
  std::int64_t start, end;
  bool information;
  bool free_format;
  bool operator==(const Found&) const = default;
};

std::vector<Found> walk_file(const char* path, const unsigned char* data, std::int64_t size,
                             std::int64_t capacity) {
  FileWindow file;
  if (open_window(path, capacity, &file) < 0) fuzz::fail("cannot open the scratch file");
  MpegWalk walk = start_mpeg_walk(id3v2_tag_length(data, size), size);
  std::vector<Found> found;
  MpegFrame frame;
  std::int64_t previous_end = 0;
  int steps = 0;
  while (next_mpeg_frame(&walk, &file, INT64_MAX, &frame)) {
    fuzz::require(++steps <= size, "more frames than bytes");
    fuzz::require(frame.start >= previous_end && frame.start < frame.end && frame.end <= size,
                  "a frame outside the file or before the last");
    fuzz::require(frame.start + 4 <= size && fuzz::looks_like_header(data + frame.start),
                  "a frame that begins at no header");
    fuzz::require(frame.samples > 0 && frame.rate_hz > 0, "a frame that plays nothing");
    bool free_format = (data[frame.start + 2] >> 4) == 0;
    found.push_back({frame.start, frame.end, frame.information, free_format});
    previous_end = frame.end;
  }
  close_window(&file);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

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

  fuzz::Walk model = fuzz::walk_frames(data, length);

  static fuzz::ScratchFile file("track.mp3");
  const char* path = file.write(data, size);
  std::vector<Found> large = walk_file(path, data, length, 65536);
  // A small window limits the free-format search to half of it.
  bool free_format = model.free_format_frames > 0;
  for (std::int64_t p = 0; p + 4 <= length && !free_format; ++p)
    free_format = fuzz::looks_like_header(data + p) && (data[p + 2] >> 4) == 0;
  if (!free_format) {
    std::vector<Found> small = walk_file(path, data, length, 16 + length % 512);
    fuzz::require(small == large, "the walk through a small window differs");
  }
  return 0;
}
