// The station's outputs, once it has more than one: where the stream goes
// and how it gets there. The stream (pacing) is made once, at its pace, and
// handed to every output; each output has a thread of its own that logs in,
// sends, reconnects with its own back-off, and posts its own titles, so that
// one that is down, slow or refusing never holds up the others. One that
// comes back joins where the stream is, not at the track's start.
//
// An output waits for the stream at a block's end (whole units: a place to
// begin) and first gets the track's lead-in, the units of no playing time
// that began it (an Ogg link's header pages), so that its listeners can
// decode what follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server_link/server_link.h"

struct OutputSettings {
  std::string name;  // its lines begin "[name] "; its metrics are labelled output="name"
  Target target;
  std::string password;
  StreamIdentity identity;
  bool titles = true;
  TitleRoute title_route;
  int retries = 0;  // failed logins in a row before it gives up; 0: never
  // The wait before the next login after failures in a row (refused: the
  // server answered and refused), with the jitter of the station's own.
  std::function<int(int failures, bool refused)> retry_wait_ms;
  // How much of the stream may wait for it before it has fallen behind (its
  // server takes the stream too slowly): it then logs in again, and joins.
  std::int64_t behind_bytes = 256 * 1024;
  // The stream it takes: 0 the station's own, else one of another shape
  // (its format, rate or channels), made beside it (pacing's feeds).
  int stream = 0;
};

// Starts each output's thread; none logs in yet.
void start_outputs(const std::vector<OutputSettings>& outputs);
// Whether start_outputs was given outputs: the stream then goes to them.
bool streaming_to_outputs();

// The station's stream begins: every output that has not given up logs in.
// The first time, this waits until each has made its first attempt. Returns
// 0 when one at least has logged in (later: when one at least has not given
// up), else the failure code of the first output's last attempt (as
// connect_to_server gives it).
int open_outputs();
// The station's stream ends (the list has ended, nothing plays for long):
// what waits for each output goes out, then it closes its connection.
void close_outputs();
// Ends every output: what waits goes out within a moment, then connections
// and threads end.
void stop_outputs();
// Whether any output has not given up.
bool outputs_running();

// From the thread that makes the stream (the streaming thread for stream
// 0, a feed's for the others). The stream's bytes, for every output of it
// that streams (false when every output has given up); a block has gone
// out (total_ms of playing time since the stream began, lead_ms ahead of
// the clock): where one that waits joins; the bytes of a unit of the
// track's lead-in (first: the first of this track's).
bool outputs_send(int stream, const unsigned char* bytes, std::size_t length);
void outputs_block_sent(int stream, double total_ms, double lead_ms);
void outputs_lead_in(int stream, const unsigned char* bytes, std::size_t length, bool first);
// From the streaming thread: a track's title, for every output that posts
// titles, and the last one again.
void outputs_title(const std::string& title);
void outputs_title_again();
