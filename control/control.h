// Program control: start-up and the command line, and the pass loop that
// walks the playlist, reconnects and decides the exit status.
#pragma once

#include <string>

#include "server_link/server_link.h"

// What start-up hands to the pass loop: where to stream, how to log in and
// what the stream says about itself.
struct CommandLine {
  Target target;
  std::string password;
  StreamIdentity identity;
  bool loop = false;
  bool titles = true;         // --no-titles: no now-playing updates
  std::string title_mount;    // --mount: the compat mount's name, for a legacy login's titles
};

// start_up's result when the pass loop should follow.
constexpr int RUN_PASSES = 1;

// Raises the priority, prints the banner, reads the command line, loads the
// playlist and applies the options in order. The password's argument is
// blanked in place once copied, so it does not show in the process list.
// Returns RUN_PASSES, or the exit status: -1 after the usage text or a
// refused command line (its message printed), 0 when the playlist yields no
// entry.
int start_up(int argc, char** argv, CommandLine* line);

// Reads a decimal integer the way "%d" does: leading white space, an
// optional sign, digits gathered in wrapping 32-bit arithmetic. Returns false
// and leaves *value alone when no digit follows.
bool read_decimal(const char* text, int* value);

// How long the pass loop waits before each reconnection attempt, and after a
// pass that sent nothing before the next.
constexpr int RECONNECT_WAIT_MS = 2000;
constexpr int IDLE_PASS_WAIT_MS = 1000;

// The pause between a completed legacy login and the first audio. Icecast
// takes the header block in one read and drops whatever audio came with it
// in that read; audio that follows the header lines this much later reaches
// the listeners whole. The HTTP login needs none: the server has read the
// request's head before it answers, and audio goes out only after that.
constexpr int LOGIN_SETTLE_MS = 200;

// Logs in, streams the track list in passes (repeating with loop), logs in
// again after a lost connection. Returns 0, -10 (the first login failed) or
// -11 (a pass ended without a connection).
int run_passes(const CommandLine& line);
