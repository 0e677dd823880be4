// The fake platform for the unit tests (see fake.h).
#include "platform/fake.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace fake {

// Static storage leaves the numbers at 0 until reset() runs, and 0 is not "never" here: with
// sleeps_allowed at 0 the first sleep_ms already throws Stopped, so the reset has to come before
// the code under test.
MsCount clock_ms;
MsCount widened_from;
std::int64_t widened_ms;
int sleep_overshoot_ms;
int send_cost_ms;
std::int64_t calendar;
std::vector<int> sleeps;
int sleeps_allowed;
int stall_at_sleep;
int stall_ms;
int sleep_failure;
int connects_to_fail;
int connects_before_failing;
std::deque<std::string> replies;
std::vector<int> drops;
std::vector<std::string> streams;
std::vector<int> send_counts;
std::vector<std::pair<MsCount, std::size_t>> sent_at;
std::vector<int> send_timeouts;
std::vector<int> open_handles;
int sockets_created;
std::vector<std::string> tls_hosts;
std::string tls_failure;
std::deque<int> keys;
bool hold_connects;
bool output_terminal = true;
bool skip_request;
bool reload_request;
bool title_again_request;
int skip_at_sleep;
std::int64_t skip_at_ms;
std::vector<int> cut_sleeps;
int reload_at_sleep;
int watch_calls;
bool peer_speaks_tls;
bool peer_answers_http;
bool service_manager;
int watchdog_ms;
std::vector<std::string> notes;
std::vector<MsCount> note_times;
bool notes_open;
std::uint32_t seed;
int move_at_sleep;
std::string move_from, move_to;

namespace {

// Guards the three variables below. reset() writes them without taking it, so no other thread may
// be inside a connect at that moment.
std::mutex connect_lock;
std::condition_variable connect_moved;
int connects_held = 0;      // connects that have waited, or wait now
int connects_released = 0;  // of those, how many release_connects let go
// -1 matches no socket, as handles start at 3. The value stays set until the next interrupt or
// reset, so a later held connect on the same handle fails without waiting.
int interrupted_handle = -1;

}  // namespace

void reset() {
  clock_ms = 0;
  widened_from = 0;
  widened_ms = 0;
  sleep_overshoot_ms = 0;
  send_cost_ms = 0;
  calendar = 1000000000;
  sleeps.clear();
  // -1 rather than 0 switches this off, since 0 is a real limit; likewise 0 is a real position for
  // stall_at_sleep, which counts from 0.
  sleeps_allowed = -1;
  stall_at_sleep = -1;
  stall_ms = 0;
  sleep_failure = 0;
  connects_to_fail = 0;
  connects_before_failing = 0;
  replies.clear();
  drops.clear();
  streams.clear();
  send_counts.clear();
  sent_at.clear();
  send_timeouts.clear();
  open_handles.clear();
  // Must go back to 0 together with streams and send_counts: send_bytes finds a connection's
  // entries at handle - 3.
  sockets_created = 0;
  tls_hosts.clear();
  tls_failure.clear();
  peer_speaks_tls = false;
  peer_answers_http = false;
  service_manager = false;
  watchdog_ms = 0;
  notes.clear();
  note_times.clear();
  notes_open = false;
  keys.clear();
  hold_connects = false;
  interrupted_handle = -1;
  connects_held = 0;
  connects_released = 0;
  output_terminal = true;
  skip_request = false;
  reload_request = false;
  title_again_request = false;
  skip_at_sleep = -1;
  skip_at_ms = -1;
  cut_sleeps.clear();
  reload_at_sleep = -1;
  watch_calls = 0;
  seed = 12345;
  move_at_sleep = -1;
  move_from.clear();
  move_to.clear();
}

namespace {

bool is_open(int handle) {
  return std::find(open_handles.begin(), open_handles.end(), handle) != open_handles.end();
}

std::mutex output_lock;


// One lock covers both standard output and error, so a prefix and its text are not split by
// another thread's line. The caller keeps ownership of args and ends it.
void print_to(std::FILE* stream, const char* prefix, const char* format, va_list args) {
  std::lock_guard<std::mutex> hold(output_lock);
  std::fputs(prefix, stream);
  std::vfprintf(stream, format, args);
  std::fflush(stream);
}

}  // namespace

// Counts up even when no connect is held yet: a release made early lets the next unreleased ticket
// through without a wait. Held connects and wait_for_held_connects share one condition variable,
// hence notify_all; waking a single waiter could pick the wrong one.
void release_connects() {
  std::lock_guard<std::mutex> held(connect_lock);
  ++connects_released;
  connect_moved.notify_all();
}

void wait_for_held_connects(int count) {
  std::unique_lock<std::mutex> held(connect_lock);
  // connects_held does not fall when a connect is let go, so this also returns for connects that
  // have already finished.
  connect_moved.wait(held, [count] { return connects_held >= count; });
}

}  // namespace fake

namespace {
// Per thread, so one thread's capture does not swallow another's lines. The string is borrowed and
// must outlive the capture, which ends with hold_event_lines(nullptr).
thread_local std::string* held_lines = nullptr;
}  // namespace

void hold_event_lines(std::string* lines) { held_lines = lines; }

thread_local const char* line_prefix = "";
// The pointer is kept, not the text, so the prefix must stay alive while this thread prints. Null
// becomes an empty string because fputs needs a real one.
void prefix_event_lines(const char* prefix) { line_prefix = prefix != nullptr ? prefix : ""; }

void print_event(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Captured text goes in without the prefix and without output_lock, as the target belongs to
  // this thread's capture.
  if (held_lines != nullptr) {
    // A longer event is cut to 4095 characters plus the terminator.
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    held_lines->append(text);
  } else {
    fake::print_to(stdout, line_prefix, format, args);
  }
  va_end(args);
}

void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fake::print_to(stderr, "", format, args);
  va_end(args);
}

void print_status(const char* format, ...) {
  if (!fake::output_terminal) return;
  va_list args;
  va_start(args, format);
  fake::print_to(stdout, "\r                                                                              \r",
                 format, args);
  va_end(args);
}

bool status_line_shown() { return fake::output_terminal; }

void clear_status() {
  // Goes through print_event, so during a capture the blanking lands in the held string instead of
  // on the output.
  if (fake::output_terminal) print_event("\r%-78s\r", " ");
}

void flush_output(int) {}

void reset_output() {}

void prepare_standard_streams() {}

void raise_thread_priority() {}

void use_normal_priority() {}

void interrupt_socket(int handle) {
  // Taking the lock keeps the change from slipping in between a waiter's check and its sleep,
  // where the wake-up would be lost.
  std::lock_guard<std::mutex> held(fake::connect_lock);
  fake::interrupted_handle = handle;
  fake::connect_moved.notify_all();
}

MsCount ms_count() { return fake::clock_ms; }

// clock_ms widened to 64 bits: a test may set it close to the wrap.
std::int64_t us_count() {
  // The cast keeps the difference right across a wrap: last read 10 before it and now 5 after it
  // gives 15. A test that sets clock_ms by hand should set widened_from too, or the jump counts as
  // time passed.
  fake::widened_ms += static_cast<MsCount>(fake::clock_ms - fake::widened_from);
  fake::widened_from = fake::clock_ms;
  return fake::widened_ms * 1000;
}

int sleep_ms(int ms) {
  // A refused sleep moves no clock and delivers no request. It is recorded before the limit is
  // checked, so with sleeps_allowed at 3 the third refused sleep throws, whereas in the normal
  // path below three succeed and the fourth throws unrecorded.
  if (fake::sleep_failure != 0) {
    fake::sleeps.push_back(ms);
    if (fake::sleeps_allowed >= 0 && static_cast<int>(fake::sleeps.size()) >= fake::sleeps_allowed) throw fake::Stopped{};
    return fake::sleep_failure;
  }
  if (fake::sleeps_allowed >= 0 && static_cast<int>(fake::sleeps.size()) >= fake::sleeps_allowed) {
    throw fake::Stopped{};
  }
  // Compared before this sleep is recorded, so it counts from 0; the checks after push_back count
  // from 1.
  if (static_cast<int>(fake::sleeps.size()) == fake::stall_at_sleep) {
    fake::clock_ms += static_cast<MsCount>(fake::stall_ms);
  }
  fake::sleeps.push_back(ms);
  int count = static_cast<int>(fake::sleeps.size());
  if (count == fake::skip_at_sleep) fake::skip_request = true;
  if (count == fake::reload_at_sleep) fake::reload_request = true;
  if (count == fake::move_at_sleep) std::rename(fake::move_from.c_str(), fake::move_to.c_str());
  // A zero or negative sleep is recorded but gets no overshoot and leaves the clock alone.
  if (ms > 0) fake::clock_ms += static_cast<MsCount>(ms + fake::sleep_overshoot_ms);
  // A skip timed within a plain sleep waits for its end.
  if (fake::skip_at_ms >= 0 && static_cast<std::int64_t>(us_count() / 1000) > fake::skip_at_ms) {
    // Cleared so that the timed skip is delivered once.
    fake::skip_at_ms = -1;
    fake::skip_request = true;
  }
  return 0;
}

std::int64_t calendar_seconds() { return fake::calendar; }

int sleep_or_wake(int ms, bool* woken) {
  *woken = false;
  us_count();  // widened_ms brought up to the clock
  // Strictly later: at 1000 with ms 100, a skip at 1050 cuts the sleep after 50, but one at 1100
  // does not and waits for a later sleep. Overshoot and stall are not foreseen here; if they carry
  // the clock past the moment, sleep_ms sets the request and woken stays false.
  bool arrives = fake::skip_at_ms >= 0 && ms > 0 &&
                 static_cast<std::int64_t>(fake::widened_ms) + ms > fake::skip_at_ms;
  // A refused sleep is refused before any skip could cut it.
  if (!arrives || fake::sleep_failure != 0) return sleep_ms(ms);
  // The skip arrives within the sleep, which it cuts there.
  int slept = static_cast<int>(std::max<std::int64_t>(0, fake::skip_at_ms - fake::widened_ms));
  // A cut sleep bypasses sleep_ms, so it neither throws Stopped nor triggers a stall, move or
  // numbered request, yet it still takes up a number in sleeps.
  fake::sleeps.push_back(ms);
  fake::cut_sleeps.push_back(slept);
  fake::clock_ms += static_cast<MsCount>(slept);
  fake::skip_at_ms = -1;
  fake::skip_request = true;
  *woken = true;
  return 0;
}

bool key_waiting() { return !fake::keys.empty(); }

int read_key() {
  if (fake::keys.empty()) return 0;
  int key = fake::keys.front();
  fake::keys.pop_front();
  return key;
}

void restore_terminal() {}
void remove_at_ending_signal(const std::string&) {}
void kill_at_ending_signal(int, int) {}

bool resolve_host(const char*, std::uint16_t, std::vector<NetAddress>* addresses) {
  addresses->assign(1, NetAddress{});
  return true;
}

int open_stream_socket(const NetAddress&) {
  // Numbers are not reused after a close, so handle - 3 stays a valid index into streams and
  // send_counts, which grow by one entry here.
  int handle = 3 + fake::sockets_created++;
  fake::open_handles.push_back(handle);
  fake::streams.emplace_back();
  fake::send_counts.push_back(0);
  return handle;
}

int connect_socket(int handle, const NetAddress&, int) {
  {
    std::unique_lock<std::mutex> held(fake::connect_lock);
    if (fake::hold_connects) {
      // Tickets go out in order of arrival: the third held connect has ticket 2 and needs three
      // releases.
      int ticket = fake::connects_held++;
      fake::connect_moved.notify_all();
      fake::connect_moved.wait(held, [handle, ticket] {
        return fake::connects_released > ticket || fake::interrupted_handle == handle;
      });
      if (fake::connects_released <= ticket) return -1;  // interrupted before it was let go
    }
  }
  // Reached by released connects too, so they can still be refused; interrupted ones use up
  // neither counter. With connects_before_failing 2 and connects_to_fail 1, two connects succeed,
  // the third is refused and the fourth succeeds.
  if (fake::connects_before_failing > 0) {
    --fake::connects_before_failing;
    return 0;
  }
  if (fake::connects_to_fail > 0) {
    --fake::connects_to_fail;
    return -ECONNREFUSED;
  }
  return 0;
}

std::string address_text(const NetAddress&) { return "192.0.2.1"; }

void set_stream_options(int) {}

int start_tls(Connection*, const char* host, const char*, int, std::string* reason) {
  fake::tls_hosts.push_back(host);
  if (fake::tls_failure.empty()) return 0;
  *reason = fake::tls_failure;
  fake::tls_failure.clear();
  return -1;
}

long send_bytes(const Connection& connection, const void* data, std::size_t length, int timeout_ms) {
  int handle = connection.socket;
  // Noted before any check, so a send on a closed handle leaves its time-out here but no count in
  // send_counts.
  fake::send_timeouts.push_back(timeout_ms);
  if (!fake::is_open(handle)) return -1;
  std::size_t index = static_cast<std::size_t>(handle - 3);
  int count = ++fake::send_counts[index];
  // With drops[k] at 2 the third send fails, and so do later ones; a failed send costs no time and
  // adds nothing to the stream.
  if (index < fake::drops.size() && count > fake::drops[index]) return -1;
  fake::clock_ms += static_cast<MsCount>(fake::send_cost_ms);
  fake::streams[index].append(static_cast<const char*>(data), length);
  fake::sent_at.emplace_back(fake::clock_ms, length);
  return static_cast<long>(length);
}

long receive_bytes(const Connection& connection, void* buffer, std::size_t capacity, int) {
  if (!fake::is_open(connection.socket)) return -1;
  std::string reply = "OK2";
  if (!fake::replies.empty()) {
    reply = fake::replies.front();
    fake::replies.pop_front();
  }
  // A reply longer than capacity loses its tail: it has already left the queue, and the next call
  // takes the next reply.
  std::size_t count = std::min(capacity, reply.size());
  std::memcpy(buffer, reply.data(), count);
  return static_cast<long>(count);
}

void close_socket(int handle) {
  // An unknown or already closed handle is ignored. The recorded stream and send count stay for
  // the test to look at.
  auto found = std::find(fake::open_handles.begin(), fake::open_handles.end(), handle);
  if (found != fake::open_handles.end()) fake::open_handles.erase(found);
}

void close_connection(Connection* connection) {
  close_socket(connection->socket);
  // -1 is never an open handle, so later sends and receives on this connection fail, and closing
  // it again does nothing.
  connection->socket = -1;
  connection->tls = nullptr;
}

void watch_service_signals() { ++fake::watch_calls; }

// Nothing to hold back and nothing to keep out in the unit tests' process.
void hold_service_signals() {}

void keep_out_of_core_dumps() {}

// The argument is blanked where it is: the test's storage shows what was done.
void hide_argument(int argc, char** argv, int index) {
  // The index check leaves the program name at 0 alone. The argument's storage must be writable,
  // and it reads as an empty string afterwards.
  if (index > 0 && index < argc) std::memset(argv[index], 0, std::strlen(argv[index]));
}

bool take_hidden_argument(std::string*, int*) { return false; }

std::string tls_library_version() { return "OpenSSL (fake)"; }

bool speaks_tls(const NetAddress&, int) { return fake::peer_speaks_tls; }
bool answers_http(const NetAddress&, int) { return fake::peer_answers_http; }

// Real files, read without OpenSSL: a PEM certificate's first line counts.
std::string ca_file_problem(const char* path) {
  std::vector<unsigned char> data;
  bool others_may_read = false;
  // At most the first 1 MiB is searched, so a marker beyond that goes unseen. An empty result
  // means no problem was found.
  int reason = read_file_head(path, 1 << 20, data, &others_may_read);
  if (reason != 0) return std::string("cannot be read: ") + std::strerror(reason);
  std::string text(data.begin(), data.end());
  return text.find("-----BEGIN CERTIFICATE-----") == std::string::npos ? "holds no certificate" : "";
}

// Reading clears the flag, so several requests made before one look count as a single one.
bool take_skip_request() {
  bool asked = fake::skip_request;
  fake::skip_request = false;
  return asked;
}

bool take_title_again_request() {
  bool asked = fake::title_again_request;
  fake::title_again_request = false;
  return asked;
}

void ask_skip() { fake::skip_request = true; }

void ask_reload() { fake::reload_request = true; }

// Derived from calendar, which sleeps and sends do not move; a test changes it by hand.
std::int64_t calendar_ms() { return fake::calendar * 1000; }
// Looks without taking: the request stays until take_reload_request clears it.
bool reload_waiting() { return fake::reload_request; }

bool take_reload_request() {
  bool asked = fake::reload_request;
  fake::reload_request = false;
  return asked;
}

int open_service_notes() {
  fake::notes_open = fake::service_manager;
  // 0 is returned both without a service manager and with one whose watchdog_ms is 0; notes are
  // still accepted in the second case.
  return fake::notes_open ? fake::watchdog_ms : 0;
}

bool send_service_note(const std::string& text) {
  if (!fake::notes_open) return false;
  // Both lists grow together, so note_times[i] belongs to notes[i].
  fake::notes.push_back(text);
  fake::note_times.push_back(fake::clock_ms);
  return true;
}

std::uint32_t random_seed() { return fake::seed; }
