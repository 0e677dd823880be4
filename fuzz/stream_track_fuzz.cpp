// The streaming of one file on the fake platform, over arbitrary file
// contents, as the legacy login sends it: the whole file goes out, in order
// and unchanged, when it holds audio, and nothing when it holds none or is
// skipped; the connection stays up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pacing/pacing.h"
#include "platform/fake.h"
#include "playlist/playlist.h"
#include "server_link/server_link.h"

namespace {

fuzz::ScratchFile* track = nullptr;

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
  // size, so free-format inputs keep a whole window.
  window_bytes = walk.free_format_frames > 0 ? DEFAULT_WINDOW_BYTES
                                             : 16 + static_cast<std::int64_t>(size % 1024);
  int outcome = stream_track(0);
  fuzz::require(outcome == 0 || outcome == TRACK_SKIPPED, "a readable file was not streamed");

  fuzz::require(server_connection.socket == handle, "the connection was dropped");
  const std::string& sent = fake::streams.at(0);
  if (outcome == TRACK_SKIPPED) {
    fuzz::require(sent.empty(), "bytes sent from a skipped file");
  } else if (walk.has_audio) {
    fuzz::require(sent.size() == size && std::memcmp(sent.data(), data, size) == 0,
                  "the bytes sent differ from the file");
  } else {
    fuzz::require(sent.empty(), "bytes sent from a file without audio");
  }
  // A block ends at a frame's end, and the tail after the last block is one
  // more block; a block longer than the window goes out in pieces of it.
  if (window_bytes >= static_cast<std::int64_t>(size))
    fuzz::require(fake::send_counts.at(0) <= walk.frames + 1, "more sends than frames");
  // A sleep lasts until all but a few ms of what was handed over has played:
  // never longer than a block and the longest frame (MPEG-2.5 at 8000 Hz, 144 ms).
  for (int slept : fake::sleeps)
    fuzz::require(slept >= 0 && slept <= buffer_ms + 144, "a sleep of the wrong length");

  close_connection(&server_connection);
  clear_playlist();
  return 0;
}
