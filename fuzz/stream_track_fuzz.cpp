// The streaming of one file on the fake platform, over arbitrary file
// contents, as the legacy login sends it: the whole file goes out, in order
// and unchanged, when it holds audio, and nothing when it holds none or is
// skipped; the connection stays up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "mpeg/mpeg.h"
#include "pacing/pacing.h"
#include "platform/fake.h"
#include "playlist/playlist.h"
#include "server_link/server_link.h"

namespace {

fuzz::ScratchFile* track = nullptr;

// How many frames the stream's own walk of the file (sent whole) finds.
int stream_walk_frames(const char* path, const unsigned char* data, std::int64_t size) {
  FileWindow file;
  if (open_window(path, DEFAULT_WINDOW_BYTES, &file) < 0) fuzz::fail("cannot open the scratch file");
  MpegWalk walk = start_mpeg_walk(id3v2_tag_length(data, size), size);
  MpegFrame frame;
  int frames = 0;
  while (next_mpeg_frame(&walk, &file, INT64_MAX, &frame)) ++frames;
  close_window(&file);
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  static fuzz::ScratchFile file("track.mp3");
  track = &file;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fake::reset();
  clear_playlist();
  track_list.push_back(strdup(track->write(data, size)));
  track_count = 1;
  server_connection.socket = open_stream_socket(NetAddress{});
  int handle = server_connection.socket;
  buffer_ms = 100;
  lead_ms = 0;
  restart_pace_clock();

  fuzz::Walk walk = fuzz::walk_frames(data, static_cast<std::int64_t>(size));
  // Windows of every size from the smallest, so that frames and tags cross
  // their edges; a small window limits the free-format search to half its
  // size, so inputs with a free-format header anywhere keep a whole window.
  bool free_format = walk.free_format_frames > 0;
  for (std::size_t p = 0; p + 4 <= size && !free_format; ++p)
    free_format = fuzz::looks_like_header(data + p) && (data[p + 2] >> 4) == 0;
  window_bytes = free_format ? DEFAULT_WINDOW_BYTES : 16 + static_cast<std::int64_t>(size % 1024);
  // The stream's walk takes a searched-for header only with another behind
  // it: the frames it finds are some of those the simple walk finds.
  int frames = stream_walk_frames(track->path(), data, static_cast<std::int64_t>(size));
  bool has_audio = frames > 0;
  fuzz::require(!has_audio || walk.has_audio, "audio found where the simple walk finds none");
  int outcome = stream_track(0);
  fuzz::require(outcome == 0 || outcome == TRACK_SKIPPED, "a readable file was not streamed");

  fuzz::require(server_connection.socket == handle, "the connection was dropped");
  const std::string& sent = fake::streams.at(0);
  if (outcome == TRACK_SKIPPED) {
    fuzz::require(sent.empty(), "bytes sent from a skipped file");
  } else if (has_audio) {
    fuzz::require(sent.size() == size && std::memcmp(sent.data(), data, size) == 0,
                  "the bytes sent differ from the file");
  } else {
    fuzz::require(sent.empty(), "bytes sent from a file without audio");
  }
  // A block ends at a frame's end, and the tail after the last block is one
  // more block; a block longer than the window goes out in pieces of it.
  if (window_bytes >= static_cast<std::int64_t>(size))
    fuzz::require(fake::send_counts.at(0) <= frames + 1, "more sends than frames");
  // A sleep lasts until all but a few ms of what was handed over has played:
  // never longer than a block and the longest frame (MPEG-2.5 at 8000 Hz, 144 ms).
  for (int slept : fake::sleeps)
    fuzz::require(slept >= 0 && slept <= buffer_ms + 144, "a sleep of the wrong length");

  close_connection(&server_connection);
  clear_playlist();
  return 0;
}
