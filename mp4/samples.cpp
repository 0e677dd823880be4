// The walk over an AAC track's samples: chunk by chunk (stco/co64), so many
// samples to a chunk as stsc says, each as long as stsz says and playing as
// long as stts says. Each table is read a piece of MP4_TABLE_PIECE entries
// at a time, never whole.
#include "mp4/mp4.h"

#include <algorithm>

#include "platform/platform.h"

namespace {

constexpr std::uint64_t ADTS_SAMPLES_PER_FRAME = 1024;

// The entry at index of the reader's table (index within it), read with the
// piece that follows when the reader does not hold it; null when it cannot
// be read.
const unsigned char* entry(int file, Mp4TableReader* reader, std::int64_t index) {
  if (index < reader->first || index >= reader->first + reader->held) {
    const Mp4Table& table = reader->table;
    std::int64_t count = std::min<std::int64_t>(MP4_TABLE_PIECE, table.entries - index);
    auto bytes = static_cast<std::size_t>(count * table.entry_bytes);
    long got = read_file_at(file, table.offset + index * table.entry_bytes, reader->bytes, bytes);
    if (got != static_cast<long>(bytes)) {
      reader->held = 0;
      return nullptr;
    }
    reader->first = index;
    reader->held = count;
  }
  return reader->bytes + (index - reader->first) * reader->table.entry_bytes;
}

int stop(std::string* problem, const std::string& text) {
  *problem = text;
  return -1;
}

// The duration of the sample about to be given, in the time scale: the
// table's, or one AAC frame's when the table's claims more than
// MP4_SAMPLE_FRAMES_MOST frames play.
std::uint32_t bounded_duration(Mp4Samples* s) {
  const Mp4Track& track = s->track;
  auto core_rate = static_cast<std::uint64_t>(track.config.sample_rate_hz);
  if (core_rate == 0) return s->duration;
  std::uint64_t frame = ADTS_SAMPLES_PER_FRAME * std::uint64_t{track.time_scale};
  if (std::uint64_t{s->duration} * core_rate <= MP4_SAMPLE_FRAMES_MOST * frame) return s->duration;
  if (s->bounded++ == 0) {
    s->first_bounded = s->next + 1;
    s->first_claim = s->duration;
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (frame + core_rate / 2) / core_rate));
}

}  // namespace

void mp4_samples_start(Mp4Samples* samples, int file, std::int64_t file_size,
                       const Mp4Track& track) {
  *samples = Mp4Samples{};
  samples->file = file;
  samples->file_size = file_size;
  samples->track = track;
  samples->sizes.table = track.sizes;
  samples->chunks.table = track.chunks;
  samples->runs.table = track.runs;
  samples->times.table = track.times;
}

int mp4_next_sample(Mp4Samples* s, Mp4Sample* sample, std::string* problem) {
  const Mp4Track& track = s->track;
  if (s->next >= track.sample_count) return 0;
  const char* unreadable = "its sample table cannot be read";
  while (s->left_in_chunk == 0) {
    if (++s->chunk >= track.chunks.entries) return stop(problem, "its sample table runs out of chunks");
    // The stsc entry in force: the last whose first chunk (counted from 1) is at or before this one.
    if (s->chunk == 0) {
      if (track.runs.entries == 0) return stop(problem, "its sample table has no chunk runs");
      const unsigned char* run = entry(s->file, &s->runs, 0);
      if (run == nullptr) return stop(problem, unreadable);
      s->run_samples = static_cast<std::uint32_t>(read_big_endian(run + 4, 4));
    }
    while (s->run + 1 < track.runs.entries) {
      const unsigned char* run = entry(s->file, &s->runs, s->run + 1);
      if (run == nullptr) return stop(problem, unreadable);
      if (static_cast<std::int64_t>(read_big_endian(run, 4)) - 1 > s->chunk) break;
      ++s->run;
      s->run_samples = static_cast<std::uint32_t>(read_big_endian(run + 4, 4));
    }
    const unsigned char* offset = entry(s->file, &s->chunks, s->chunk);
    if (offset == nullptr) return stop(problem, unreadable);
    s->at = static_cast<std::int64_t>(read_big_endian(offset, track.chunks.entry_bytes) & INT64_MAX);
    s->left_in_chunk = s->run_samples;
  }
  while (s->time_left == 0) {
    if (++s->time_entry >= track.times.entries) {
      return stop(problem, "its sample table runs out of durations");
    }
    const unsigned char* time = entry(s->file, &s->times, s->time_entry);
    if (time == nullptr) return stop(problem, unreadable);
    s->time_left = static_cast<std::int64_t>(read_big_endian(time, 4));
    s->duration = static_cast<std::uint32_t>(read_big_endian(time + 4, 4));
  }
  std::int64_t size = track.sample_size;
  if (size == 0) {
    const unsigned char* entry_bytes = entry(s->file, &s->sizes, s->next);
    if (entry_bytes == nullptr) return stop(problem, unreadable);
    size = static_cast<std::int64_t>(read_big_endian(entry_bytes, 4));
  }
  const char* fault = s->duration == 0       ? " plays for no time"
                      : size == 0              ? " is empty"
                      : size > MP4_SAMPLE_BYTES_MAX ? " is longer than an ADTS frame can hold"
                      : s->at > s->file_size - size ? " lies past the end of the file"
                                                    : nullptr;
  if (fault != nullptr) return stop(problem, "its sample " + std::to_string(s->next + 1) + fault);
  sample->offset = s->at;
  sample->size = size;
  sample->duration = bounded_duration(s);
  s->at += size;
  --s->left_in_chunk;
  --s->time_left;
  ++s->next;
  return 1;
}
