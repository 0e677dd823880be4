// Walking a file's MPEG frames through a bounded window.
#include <algorithm>

#include "mpeg/mpeg.h"

namespace {

// What the walk keeps in the window ahead of its position: a free-format
// frame and the header after it (a header alone for other frames).
constexpr std::int64_t LOOKAHEAD_BYTES = FREE_FORMAT_LONGEST + 4;

// The lookahead, for windows too small to hold the whole of it.
std::int64_t lookahead(const FileWindow& file) {
  return std::max<std::int64_t>(8, std::min(LOOKAHEAD_BYTES, file.capacity / 2));
}

// The length of the frame whose header find_frame has just decoded at data,
// within remaining bytes; -1 for a free-format frame that cannot be measured.
int measured_length(const unsigned char* data, std::int64_t remaining, int length, int learned) {
  if (frame_kbps != 0) return length;
  if (frame_header.bitrate_index != 0) return -1;
  return free_format_length(data, remaining, learned);
}

}  // namespace

MpegWalk start_mpeg_walk(std::int64_t from, std::int64_t end) {
  MpegWalk walk;
  walk.pos = from;
  walk.end = end;
  return walk;
}

bool next_mpeg_frame(MpegWalk* walk, FileWindow* file, std::int64_t keep, MpegFrame* frame) {
  std::int64_t& pos = walk->pos;
  for (;;) {
    std::int64_t limit = std::min(walk->end, file->size);
    if (pos >= limit) return false;
    hold_window(file, keep, pos, lookahead(*file));
    std::int64_t end = std::min(window_end(*file), limit);
    if (pos >= end) return false;  // the file was cut
    int length = -1;
    const unsigned char* header =
        find_frame(file->data.data() + (pos - file->start), end - pos, &length);
    if (header == nullptr) {
      if (end >= limit) return false;
      // The window's last three bytes may begin a header that it cuts.
      pos = std::max(pos + 1, end - 3);
      continue;
    }
    pos = file->start + (header - file->data.data());
    if (frame_kbps == 0) {
      // Free format (bitrate index 0): the frame ends where the next one begins.
      length = -1;
      if (frame_header.bitrate_index == 0) {
        hold_window(file, keep, pos, LOOKAHEAD_BYTES);
        end = std::min(window_end(*file), limit);
        length = free_format_length(file->data.data() + (pos - file->start), end - pos,
                                    walk->free_format_learned);
        if (length < 0 && end >= limit && walk->free_format_learned > 0)
          length = walk->free_format_learned + padding_bytes(frame_header);  // the last frame
      }
      if (length < 0) {
        if (!walk->bad_header_told) print_event("bad mpeg header!\n");
        walk->bad_header_told = true;
        pos += 1;
        continue;
      }
      walk->free_format_learned = length - padding_bytes(frame_header);
    }
    frame->start = pos;
    frame->samples = SAMPLES_PER_FRAME[frame_header.version][frame_header.layer];
    frame->rate_hz = SAMPLE_RATE_HZ[frame_header.version][frame_header.sample_rate_index];
    // A last frame that claims more than the data holds ends at the data's end.
    pos = (limit - pos > length) ? pos + length : limit;
    frame->end = pos;
    return true;
  }
}

bool holds_mpeg_audio(const unsigned char* data, std::int64_t size, std::int64_t total) {
  FrameHeader saved = frame_header;
  int saved_kbps = frame_kbps;
  bool found = false;
  for (std::int64_t start = 0; start < size && !found;) {
    int length = -1;
    const unsigned char* header = find_frame(data + start, size - start, &length);
    if (header == nullptr) break;
    std::int64_t first = header - data;
    FrameHeader kind = frame_header;
    std::int64_t at = first;
    int learned = 0;
    int run = 0;
    for (;;) {
      int measured = measured_length(data + at, size - at, length, learned);
      if (measured <= 0) break;
      if (frame_kbps == 0) learned = measured - padding_bytes(frame_header);
      ++run;
      at += measured;
      if (run >= 3 || at == total) {
        found = true;
        break;
      }
      // A run cut by the end of what was read is no proof either way.
      if (at + 4 > size) break;
      if (find_frame(data + at, 4, &length) != data + at) break;
      if (frame_header.version != kind.version || frame_header.layer != kind.layer ||
          frame_header.sample_rate_index != kind.sample_rate_index)
        break;
    }
    start = first + 1;
  }
  frame_header = saved;
  frame_kbps = saved_kbps;
  return found;
}
