// The pass loop: log in, stream the track list in passes, log in again after
// a lost connection, and decide the exit status.
#include "control/control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pacing/pacing.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "report/report.h"
#include "server_link/server_link.h"

namespace {

// The pause after the login is not charged to the pace: the clock starts anew
// with the first block.
int log_in(const CommandLine& line) {
  server_connection = connect_to_server(line.target, line.password, line.identity);
  if (server_connection.socket >= 0) {
    if (line.target.mount.empty()) sleep_ms(LOGIN_SETTLE_MS);
    restart_pace_clock();
    report_login();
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

// Tells how a reading of the playlist ended; on failure the old list plays
// on. True when the new list has taken its place.
bool report_reload(const PlaylistSource& source, int count, int reason) {
  const std::string path = escape_controls(source.path);
  clear_status();
  if (count > 0) {
    print_event("Playlist %s reloaded, %d tracks\n", path.c_str(), track_count);
    return true;
  }
  if (count < 0) {
    print_event("Playlist %s cannot be opened: %s; the old list plays on\n", path.c_str(),
                playlist_failure(reason).c_str());
  } else {
    print_event("Playlist %s names no file; the old list plays on\n", path.c_str());
  }
  return false;
}

// Begins a reading of the playlist when one is due, and takes the one under
// way if it ends within playlist_read_wait_ms; else the old list plays on
// and it is looked at again after the next track. True when the new list has
// taken its place.
bool reload(PlaylistSource& source, bool* reading) {
  if (!*reading && reload_due(source)) {
    source.seen = file_identity(source.path.c_str());
    begin_playlist_read(source);
    *reading = true;
  }
  int count = 0;
  int reason = 0;
  if (!*reading || !end_playlist_read(playlist_read_wait_ms, &count, &reason)) return false;
  *reading = false;
  return report_reload(source, count, reason);
}

}  // namespace

int run_passes(const CommandLine& line) {
  if (log_in(line) < 0) return -10;
  PlaylistSource source = line.playlist;
  bool reading = false;  // a reading of the playlist is under way
  for (;;) {
    std::int64_t sent_before = bytes_sent;
    bool reloaded = false;
    for (int i = 0; i < track_count && !reloaded; ++i) {
      stream_track(i);
      if (server_connection.socket < 0) {
        // A server that has just restarted is given a moment, not a tight loop of attempts.
        report_connection_lost();
        report_retry_after(RECONNECT_WAIT_MS);
        sleep_ms(RECONNECT_WAIT_MS);
        report_reconnect_attempt();
        if (log_in(line) < 0) report_connection_lost();
      }
      reloaded = reload(source, &reading);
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
