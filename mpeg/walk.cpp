// Walking a file's MPEG frames through a bounded window.
#include <algorithm>
#include <cstring>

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

// Copies count bytes of the file from offset to out: from the window where
// it holds them, else read apart (a window smaller than a frame, in tests).
bool bytes_at(const FileWindow& file, std::int64_t offset, int count, unsigned char* out) {
  if (offset >= file.start && offset + count <= window_end(file)) {
    std::copy_n(file.data.data() + (offset - file.start), count, out);
    return true;
  }
  return read_file_at(file.descriptor, offset, out, static_cast<std::size_t>(count)) == count;
}

// Whether the frame of length bytes whose header is at pos (held in the
// window) is followed by another header, or ends exactly at limit.
bool followed(const FileWindow& file, std::int64_t pos, int length, std::int64_t limit) {
  std::int64_t next = pos + length;
  if (next == limit) return true;
  if (next + 4 > limit) return false;
  unsigned char first[4];
  unsigned char following[4];
  return bytes_at(file, pos, 4, first) && bytes_at(file, next, 4, following) &&
         header_follows(first, following);
}

// An ID3v2 tag that begins within the first before bytes from pos (held in
// the window, with the three bytes after them where it holds them): the
// bytes from pos to its end, or 0 when none begins there. Only versions 2.2
// to 2.4 count, so that a lookalike in junk cannot throw audio away.
std::int64_t tag_length_before(const FileWindow& file, std::int64_t pos, std::int64_t before,
                               std::int64_t limit) {
  const unsigned char* at = file.data.data() + (pos - file.start);
  std::int64_t held = std::min(window_end(file), limit) - pos;
  std::int64_t last = std::min(before, held - 3);  // the last offset whose "ID3" is held
  for (std::int64_t t = 0; t < last; ++t) {
    const void* found = std::memchr(at + t, 'I', static_cast<std::size_t>(last - t));
    if (found == nullptr) return 0;
    t = static_cast<const unsigned char*>(found) - at;
    if (at[t + 1] != 'D' || at[t + 2] != '3') continue;
    unsigned char head[ID3V2_HEADER_BYTES];
    if (!bytes_at(file, pos + t, ID3V2_HEADER_BYTES, head) || head[3] < 2 || head[3] > 4) continue;
    std::int64_t length = id3v2_tag_length(head, limit - (pos + t));
    if (length > 0) return t + length;
  }
  return 0;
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
    const unsigned char* at = file->data.data() + (pos - file->start);
    int length = -1;
    const unsigned char* header = find_frame(at, end - pos, &length);
    // An ID3v2 tag before the header (or in the window, when none) is passed
    // over whole: a cover picture is full of false syncs.
    std::int64_t searched = header != nullptr ? header - at : end - pos;
    std::int64_t tag = tag_length_before(*file, pos, searched, limit);
    if (tag > 0) {
      walk->in_step = false;
      pos += tag;
      continue;
    }
    if (header == nullptr) {
      if (end >= limit) return false;
      // The window's last three bytes may begin a header that it cuts.
      walk->in_step = false;
      pos = std::max(pos + 1, end - 3);
      continue;
    }
    bool searched_for = !walk->in_step || header != at;
    pos = file->start + (header - file->data.data());
    walk->in_step = false;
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
    } else if (searched_for && !followed(*file, pos, length, limit)) {
      pos += 1;  // a false sync
      continue;
    }
    unsigned char first[INFORMATION_FRAME_REACH];
    int reach = static_cast<int>(std::min<std::int64_t>({length, INFORMATION_FRAME_REACH, limit - pos}));
    frame->information = bytes_at(*file, pos, reach, first) && is_information_frame(first, reach, frame_header);
    frame->start = pos;
    frame->samples = SAMPLES_PER_FRAME[frame_header.version][frame_header.layer];
    frame->rate_hz = SAMPLE_RATE_HZ[frame_header.version][frame_header.sample_rate_index];
    // A last frame that claims more than the data holds ends at the data's end.
    pos = (limit - pos > length) ? pos + length : limit;
    frame->end = pos;
    walk->in_step = true;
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
