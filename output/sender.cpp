// Each output's own thread: it logs in, sends what waits for it, and logs in
// again with its own back-off when its connection is lost or it falls
// behind. The lock is released whenever it waits on the network.
#include <chrono>

#include "output/outputs_state.h"
#include "platform/platform.h"

namespace {

// The codes of a login that reached the server and was refused (server_link.h).
constexpr int PASSWORD_REFUSED = -6;
constexpr int MOUNT_REFUSED = -7;

// How long one send of an output may take before its connection counts as
// lost, as the station's own.
constexpr int SEND_TIMEOUT_MS = 30000;

const char* phase_text(Phase phase) {
  switch (phase) {
    case Phase::IDLE: return "idle";
    case Phase::LOGGING_IN: return "logging in";
    case Phase::WAITING: return "reconnecting";
    case Phase::JOINING: return "joining";
    case Phase::STREAMING: return "streaming";
    case Phase::GONE: return "gave up";
  }
  return "";
}

void close_output_connection(Output* o) {
  Connection closing = o->connection;
  o->connection = Connection{};
  close_connection(&closing);
}

int whole_seconds(int ms) { return (ms + 500) / 1000; }

// Waits ms, or less when the program ends or the station's stream closes.
void wait_a_while(Output* o, std::unique_lock<std::mutex>& held, int ms) {
  o->wake.wait_for(held, std::chrono::milliseconds(ms), [o] { return o->stopping || !o->wanted; });
}

// One attempt to log in, with the lock released while it waits on the server.
void log_in(Output* o, std::unique_lock<std::mutex>& held) {
  set_phase(o, Phase::LOGGING_IN);
  if (o->ever_logged_in || o->failures > 0) ++o->figures.reconnect_attempts;
  held.unlock();
  Connection made = connect_to_server(o->settings.target, o->settings.password, o->settings.identity, false);
  held.lock();
  ++o->attempts;
  if (made.socket >= 0) {
    o->connection = made;
    o->failures = 0;
    o->refusals = 0;
    ++o->figures.logins;
    clear_status();
    print_event(o->ever_logged_in ? "Logged in again: joining the stream where it is\n" : "Logged in\n");
    o->ever_logged_in = true;
    if (o->first_login == 0) o->first_login = 1;
    o->behind = false;
    set_phase(o, Phase::JOINING);
    o->wake.notify_all();
    return;
  }
  int code = made.socket;
  o->last_code = code;
  if (o->first_login == 0) o->first_login = code;
  o->wake.notify_all();
  ++o->failures;
  bool refused = code == PASSWORD_REFUSED || code == MOUNT_REFUSED;
  clear_status();
  if (o->settings.retries > 0 && o->failures >= o->settings.retries) {
    print_event("Giving up: %d attempts in a row to log in failed\n", o->failures);
    set_phase(o, Phase::GONE);
    return;
  }
  if (refused) ++o->refusals;
  int wait = o->settings.retry_wait_ms ? o->settings.retry_wait_ms(refused ? o->refusals : 0, refused) : 4000;
  print_event("%s: next try in %d s\n", refused ? "Login refused" : "Server unreachable", whole_seconds(wait));
  set_phase(o, Phase::WAITING);
  wait_a_while(o, held, wait);
}

// The connection is lost (a failed send) or the output fell behind: it is
// closed, what waits dropped, and the next login comes after the first step.
void lose_connection(Output* o, std::unique_lock<std::mutex>& held, const char* why) {
  close_output_connection(o);
  drop_queue(o);
  int wait = o->settings.retry_wait_ms ? o->settings.retry_wait_ms(0, false) : 4000;
  clear_status();
  print_event("%s: next try in %d s\n", why, whole_seconds(wait));
  set_phase(o, Phase::WAITING);
  wait_a_while(o, held, wait);
}

// Sends what waits, the lock released while it goes out. False when the
// connection was lost.
bool send_front(Output* o, std::unique_lock<std::mutex>& held) {
  Item item = std::move(o->queue.front());
  o->queue.pop_front();
  if (item.kind == Item::BYTES) o->queued -= static_cast<std::int64_t>(item.bytes.size());
  Connection connection = o->connection;
  held.unlock();
  bool sent = true;
  if (item.kind == Item::BYTES) {
    sent = send_bytes(connection, item.bytes.data(), item.bytes.size(), SEND_TIMEOUT_MS) >= 0;
  } else if (item.kind == Item::TITLE && o->titles != nullptr) {
    post_title_to(o->titles, item.title);
  }
  held.lock();
  if (sent && item.kind == Item::BYTES) o->figures.bytes_sent += static_cast<std::int64_t>(item.bytes.size());
  if (item.kind == Item::BLOCK_END) {
    o->sent_ms = item.total_ms;
    show(o, false);
  }
  return sent;
}


}  // namespace

void show(Output* o, bool state_changed) {
  o->figures.state = phase_text(o->phase);
  o->figures.connected = o->phase == Phase::JOINING || o->phase == Phase::STREAMING;
  o->figures.title_updates_failed = o->titles != nullptr ? title_failures_of(o->titles) : 0;
  double lead_ms = station.streams[static_cast<std::size_t>(o->settings.stream)]->lead_ms;
  o->figures.lead_seconds = (lead_ms - (o->pushed_ms - o->sent_ms)) / 1000.0;
  report_output(o->figures, state_changed);
}

void set_phase(Output* o, Phase phase) {
  bool changed = o->phase != phase;
  o->phase = phase;
  show(o, changed);
}

void drop_queue(Output* o) {
  o->queue.clear();
  o->queued = 0;
  o->sent_ms = o->pushed_ms;
}

// It keeps the streaming thread's priority (real time where the host allows
// it): the pace of what it sends is its listeners', as the stream's own is.
void run_output(Output* o) {
  prefix_event_lines(o->prefix.c_str());
  std::unique_lock<std::mutex> held(o->lock);
  for (;;) {
    if (o->stopping && (o->queue.empty() || o->connection.socket < 0)) break;
    if (!o->wanted && !o->stopping) {
      // The station's stream has closed: what waits goes out, then the connection closes.
      if (o->connection.socket >= 0 && !o->queue.empty()) {
        if (!send_front(o, held)) drop_queue(o);
        continue;
      }
      if (o->connection.socket >= 0) close_output_connection(o);
      drop_queue(o);
      if (o->phase != Phase::GONE) set_phase(o, Phase::IDLE);
      o->wake.wait(held, [o] { return o->stopping || o->wanted; });
      continue;
    }
    if (o->phase == Phase::GONE) {
      o->wake.wait(held, [o] { return o->stopping; });
      continue;
    }
    if (o->connection.socket < 0) {
      if (o->stopping) break;
      log_in(o, held);
      continue;
    }
    o->wake.wait(held, [o] { return o->stopping || !o->wanted || o->behind || !o->queue.empty(); });
    if (o->behind) {
      o->behind = false;
      lose_connection(o, held, "Fell behind the stream (its server takes it too slowly): logging in again");
      continue;
    }
    if (o->queue.empty()) continue;
    if (!send_front(o, held)) {
      if (o->behind) continue;  // cut short on purpose: said above
      if (o->stopping) break;
      lose_connection(o, held, "Connection lost");
    }
  }
  if (o->connection.socket >= 0) close_output_connection(o);
  o->done = true;
  prefix_event_lines(nullptr);
}
