// The fake platform of the unit tests: a clock that only sleeps and sends
// move, sends recorded per connection, scripted keys and login replies, and
// one switch per fault. Call fake::reset() at the start of each test.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace fake {

extern MsCount clock_ms;         // what ms_count returns; us_count is it widened, times 1000
extern MsCount widened_from;     // us_count's last reading of clock_ms
extern std::int64_t widened_ms;  // clock_ms's moves since reset, wraps included
extern int sleep_overshoot_ms;   // added to every sleep
extern int send_cost_ms;         // the clock moves this much per send
extern std::int64_t calendar;    // what calendar_seconds returns
extern std::vector<int> sleeps;  // every sleep asked for, in order
extern int sleeps_allowed;       // after that many sleeps the next throws Stopped; -1 never
extern int stall_at_sleep;       // that sleep (counting from 0) lasts stall_ms longer: the
extern int stall_ms;             // process was stopped meanwhile; -1 never
extern int sleep_failure;        // nonzero: every sleep fails at once with this errno value

// Thrown by sleep_ms to end a run that would otherwise go on for ever (-l).
struct Stopped {};

// Sockets. Handles are 3, 4, 5, ... in order of creation.
extern int connects_to_fail;        // the next N connects fail, after the first
extern int connects_before_failing; // connects_before_failing connects (0 by default)
extern std::deque<std::string> replies;  // one per login; an empty deque replies "OK2"
extern std::vector<int> drops;      // connection k fails every send after its first drops[k]
                                    // sends; connections beyond the list never fail
extern std::vector<std::string> streams;  // bytes received per connection, by creation order
extern std::vector<int> send_counts;      // sends per connection, failed ones included
extern std::vector<std::pair<MsCount, std::size_t>> sent_at;  // (clock_ms, bytes) of every send that went out
extern std::vector<int> send_timeouts;    // the time-out given to every send, in order
extern std::vector<int> open_handles;     // handles created and not yet closed
extern int sockets_created;
// TLS: the host of every handshake, in order; a non-empty tls_failure makes
// the next handshake fail with it as the reason (and is then cleared).
extern std::vector<std::string> tls_hosts;
extern std::string tls_failure;
// What speaks_tls answers (false by default).
extern bool peer_speaks_tls;
// What answers_http answers (false by default).
extern bool peer_answers_http;

// Connects from another thread (the title worker): while hold_connects is
// true each connect waits, really, until release_connects() lets it go (the
// held connects in turn; it then succeeds) or interrupt_socket is called on
// its handle (it then fails). wait_for_held_connects(n) waits until n
// connects have been held since reset.
extern bool hold_connects;
void release_connects();
void wait_for_held_connects(int count);

// Keys waiting to be read, each looked at after a block's sleep.
extern std::deque<int> keys;

// Output goes to the test's own standard output and error as printed; the
// status line and its blanking only while output_terminal (true by default).
extern bool output_terminal;

// Service signals, as if delivered: a skip is taken by the next look after a
// block's sleep, a reload by the pass loop's next look after a track.
// skip_at_sleep / reload_at_sleep: the request is delivered during that
// sleep (counting from 1), -1 never.
extern bool skip_request;
extern bool reload_request;
extern bool title_again_request;  // SIGUSR2, taken by the title worker
extern int skip_at_sleep;
// A skip delivered when the clock has moved skip_at_ms since reset (as
// widened_ms counts; -1 never): a sleep_or_wake over that moment is cut
// there; a plain sleep_ms over it takes the skip at its end. It is recorded
// in sleeps as asked for, and in cut_sleeps as slept.
extern std::int64_t skip_at_ms;
extern std::vector<int> cut_sleeps;
extern int reload_at_sleep;
extern int watch_calls;  // how often watch_service_signals was called

// Notes to the service manager: recorded once open_service_notes was called
// with service_manager true, which then returns watchdog_ms.
extern bool service_manager;
extern int watchdog_ms;
extern std::vector<std::string> notes;
extern std::vector<MsCount> note_times;  // clock_ms when each note was sent

extern std::uint32_t seed;  // what random_seed returns

// During that sleep (counting from 1; -1 never) the file move_from is renamed
// to move_to: a playlist or a track restored, or taken away, meanwhile.
extern int move_at_sleep;
extern std::string move_from, move_to;

void reset();

}  // namespace fake
