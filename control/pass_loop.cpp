// The pass loop: log in, stream the track list in passes, log in again after
// a lost connection, and decide the exit status.
#include "control/control.h"

#include <cstdint>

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

}  // namespace

int run_passes(const CommandLine& line) {
  if (log_in(line) < 0) return -10;
  for (;;) {
    std::int64_t sent_before = bytes_sent;
    for (int i = 0; i < track_count; ++i) {
      stream_track(i);
      if (server_connection.socket < 0) {
        // A server that has just restarted is given a moment, not a tight loop of attempts.
        sleep_ms(RECONNECT_WAIT_MS);
        log_in(line);
      }
    }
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
