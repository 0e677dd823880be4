// ADTS frames over arbitrary bytes: the header reader, the probe, the
// summary and the walk through windows of every size from the smallest. The
// frames found lie in the file, in order, without overlap, each of 1 to 4
// raw data blocks at a rate of the table; and a track streamed as ADTS sends
// exactly the frames that a walk through a window of the whole file finds.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "aac/aac.h"
#include "audio/audio.h"
#include "fuzz/fuzz_support.h"
#include "pacing/pacing.h"
#include "platform/fake.h"
#include "playlist/playlist.h"
#include "server_link/server_link.h"

namespace {

constexpr std::int64_t ADTS_WINDOW_BYTES = 2 * (ADTS_LONGEST_FRAME + 9);

fuzz::ScratchFile* track = nullptr;

bool known_rate(int rate) {
  for (int known : ADTS_SAMPLE_RATE_HZ)
    if (known == rate) return true;
  return false;
}

// The frames' bytes, joined, walked through a window of capacity bytes.
std::string walked(const char* path, std::int64_t capacity, std::int64_t size, std::int64_t from,
                   std::int64_t end) {
  FileWindow file;
  if (open_window(path, capacity, &file) < 0) fuzz::fail("cannot open the scratch file");
  AdtsWalk walk = start_adts_walk(from, end);
  std::string frames;
  std::int64_t last_end = 0;
  AdtsFrame frame;
  while (next_adts_frame(&walk, &file, INT64_MAX, &frame)) {
    fuzz::require(frame.start >= last_end && frame.end > frame.start && frame.end <= size,
                  "a frame outside the file or out of order");
    fuzz::require(frame.samples >= 1024 && frame.samples <= 4096 && frame.samples % 1024 == 0,
                  "a frame of the wrong number of samples");
    fuzz::require(known_rate(frame.rate_hz), "a rate outside the table");
    last_end = frame.end;
    std::string piece(static_cast<std::size_t>(frame.end - frame.start), '\0');
    if (read_file_at(file.descriptor, frame.start, piece.data(), piece.size()) !=
        static_cast<long>(piece.size()))
      fuzz::fail("cannot read a frame back");
    frames += piece;
  }
  close_window(&file);
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  static fuzz::ScratchFile file("track.aac");
  track = &file;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t length = static_cast<std::int64_t>(size);
  for (std::int64_t at = 0; at < length && at < 4096; ++at) {
    AdtsHeader header;
    if (!read_adts_header(data + at, length - at, &header)) continue;
    fuzz::require(header.frame_length > header.header_length && header.frame_length <= ADTS_LONGEST_FRAME,
                  "a header of an impossible length");
    fuzz::require(header.raw_blocks >= 1 && header.raw_blocks <= 4, "raw data blocks out of range");
  }
  holds_adts_audio(data, length, length);
  AdtsSummary summary = summarise_adts(data, length);
  fuzz::require(summary.bitrate_kbps >= 0, "a negative bitrate");
  std::int64_t tail = length < TAIL_TAGS_BYTES ? length : TAIL_TAGS_BYTES;
  fuzz::require(trailing_tags_length(data + length - tail, tail) >= 0, "negative tags");
  identify_audio(data, length, length);

  const char* path = track->write(data, size);
  std::string whole = walked(path, length + 16, length, 0, length);
  // Any window that holds a frame and the next header twice over finds the same frames.
  fuzz::require(walked(path, ADTS_WINDOW_BYTES + length % 1024, length, 0, length) == whole,
                "the frames depend on the window");

  // Streamed as ADTS on the HTTP login: the frames alone, tags and junk left out.
  fake::reset();
  clear_playlist();
  track_list.push_back(strdup(path));
  track_count = 1;
  server_connection.socket = open_stream_socket(NetAddress{});
  buffer_ms = 100;
  lead_ms = 0;
  stream_format = AudioFormat::ADTS;
  whole_files = false;
  window_bytes = ADTS_WINDOW_BYTES + static_cast<std::int64_t>(size % 2048);
  restart_pace_clock();
  int outcome = stream_track(0);
  const std::string& sent = fake::streams.at(0);
  if (outcome == TRACK_SKIPPED) {
    fuzz::require(sent.empty(), "bytes sent from a skipped file");
  } else {
    fuzz::require(outcome == 0, "a readable file was not streamed");
    // The frames between a leading ID3v2 tag and the trailing tags, whatever the window.
    std::int64_t from = id3v2_tag_length(data, length);
    std::int64_t end = std::max(from, length - trailing_tags_length(data + length - tail, tail));
    fuzz::require(sent == walked(path, length + 16, length, from, end), "the bytes sent are not the frames");
  }
  close_connection(&server_connection);
  clear_playlist();
  return 0;
}
