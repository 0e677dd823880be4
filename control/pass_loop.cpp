// The pass loop: log in, stream the track list in passes, log in again after
// a lost connection, and decide the exit status.
#include "control/control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pacing/pacing.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "server_link/server_link.h"

namespace {

// The pause after the login is not charged to the pace: the clock starts anew
// with the first block.
int log_in(const CommandLine& line) {
  server_connection = connect_to_server(line.target, line.password, line.identity);
  if (server_connection.socket >= 0) {
    if (line.target.mount.empty()) sleep_ms(LOGIN_SETTLE_MS);
    restart_pace_clock();
  }
  return server_connection.socket;
}

// Asked for by SIGHUP, or with --reload by a change of the file since it was
// last looked at. A file that is gone counts as changed once, not at every track.
bool reload_due(PlaylistSource& source) {
  bool asked = take_reload_request();
  if (source.watch) {
    FileIdentity now = file_identity(source.path.c_str());
    if (!(now == source.seen)) asked = true;
  }
  return asked && !source.path.empty();
}

// Reads the playlist again; on failure the old list plays on. True when the
// new list has taken its place.
bool reload(PlaylistSource& source) {
  const char* path = source.path.c_str();
  source.seen = file_identity(path);
  int reason = 0;
  int count = reload_playlist(path, &reason);
  clear_status();
  if (count > 0) {
    for (int i = 0; i < source.shuffles; ++i) shuffle_playlist();
    print_event("Playlist %s reloaded, %d tracks\n", path, track_count);
    return true;
  }
  if (count < 0) {
    print_event("Playlist %s cannot be opened: %s; the old list plays on\n", path,
                std::strerror(reason));
  } else {
    print_event("Playlist %s names no file; the old list plays on\n", path);
  }
  return false;
}

}  // namespace

int run_passes(const CommandLine& line) {
  if (log_in(line) < 0) return -10;
  PlaylistSource source = line.playlist;
  for (;;) {
    std::int64_t sent_before = bytes_sent;
    bool reloaded = false;
    for (int i = 0; i < track_count && !reloaded; ++i) {
      stream_track(i);
      if (server_connection.socket < 0) {
        // A server that has just restarted is given a moment, not a tight loop of attempts.
        sleep_ms(RECONNECT_WAIT_MS);
        log_in(line);
      }
      reloaded = reload_due(source) && reload(source);
    }
    // The new list starts from its first entry, whether the old pass was done or not.
    if (reloaded) continue;
    if (server_connection.socket < 0) return -11;
    if (!line.loop) {
      close_connection(&server_connection);
      return 0;
    }
    // A pass that sent nothing (every entry missing, empty or without audio)
    // must not turn into a spin at real-time priority.
    if (bytes_sent == sent_before) sleep_ms(IDLE_PASS_WAIT_MS);
  }
}
