// Walking a file's ADTS frames through a bounded window.
#include <algorithm>

#include "aac/aac.h"

namespace {

// A frame and the header after it.
constexpr std::int64_t LOOKAHEAD_BYTES = ADTS_LONGEST_FRAME + 9;

std::int64_t lookahead(const FileWindow& file) {
  return std::max<std::int64_t>(16, std::min(LOOKAHEAD_BYTES, file.capacity / 2));
}

}  // namespace

AdtsWalk start_adts_walk(std::int64_t from, std::int64_t end) {
  AdtsWalk walk;
  walk.pos = from;
  walk.end = end;
  return walk;
}

bool next_adts_frame(AdtsWalk* walk, FileWindow* file, std::int64_t keep, AdtsFrame* frame) {
  std::int64_t& pos = walk->pos;
  bool passed_over = false;
  for (;; ++pos, passed_over = true) {
    std::int64_t limit = std::min(walk->end, file->size);
    if (pos >= limit) return false;
    hold_window(file, keep, pos, lookahead(*file));
    std::int64_t end = std::min(window_end(*file), limit);
    if (pos >= end) return false;  // the file was cut
    const unsigned char* at = file->data.data() + (pos - file->start);
    AdtsHeader header;
    if (!read_adts_header(at, end - pos, &header)) {
      // The last bytes hold no header.
      if (end - pos < ADTS_HEADER_BYTES && end >= limit) return false;
      continue;
    }
    std::int64_t next = pos + header.frame_length;
    // A header right where the previous frame ended counts. Found by a
    // search, it counts when the next one follows at its end (or it is the
    // last); a window too small to show the next one cannot tell: it counts then too.
    AdtsHeader following;
    bool confirmed = (walk->in_step && !passed_over) || limit - next < ADTS_HEADER_BYTES ||
                     next + ADTS_HEADER_BYTES > window_end(*file) ||
                     (read_adts_header(at + header.frame_length, end - next, &following) &&
                      following.sampling_index == header.sampling_index);
    if (!confirmed) continue;
    if (passed_over && !walk->bad_header_told) {
      print_event("bad adts header!\n");
      walk->bad_header_told = true;
    }
    walk->last = header;
    walk->in_step = true;
    frame->start = pos;
    frame->end = std::min(next, limit);
    frame->samples = header.raw_blocks * ADTS_SAMPLES_PER_BLOCK;
    frame->rate_hz = ADTS_SAMPLE_RATE_HZ[header.sampling_index];
    pos = frame->end;
    return true;
  }
}
