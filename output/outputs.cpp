// The outputs: the streaming thread hands each one the stream's bytes under
// its lock (never waiting on a network); each output's own thread logs in,
// sends what waits for it, and logs in again when its connection is lost or
// it falls behind.
#include "output/output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "report/report.h"

namespace {

// The codes of a login that reached the server and was refused (server_link.h).
constexpr int PASSWORD_REFUSED = -6;
constexpr int MOUNT_REFUSED = -7;

// How long one send of an output may take before its connection counts as
// lost, as the station's own.
constexpr int SEND_TIMEOUT_MS = 30000;
// Bytes of the stream are kept in pieces of about this much.
constexpr std::size_t PIECE_BYTES = 16 * 1024;
// How long the end waits for what is queued to go out.
constexpr int FLUSH_MS = 3000;

enum class Phase {
  IDLE,        // the station's stream is closed
  LOGGING_IN,  // an attempt is under way
  WAITING,     // after a failure: the next attempt waits
  JOINING,     // logged in: waits for the stream's next block's end
  STREAMING,   // the stream's bytes are queued for it and sent
  GONE,        // it gave up (--retries)
};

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

struct Item {
  enum Kind { BYTES, TITLE, BLOCK_END } kind = BYTES;
  std::vector<unsigned char> bytes;
  std::string title;
  double total_ms = 0;
};

struct Output {
  OutputSettings settings;
  std::string prefix;  // "[name] "
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  Phase phase = Phase::IDLE;
  bool wanted = false;    // the station's stream is open
  bool stopping = false;  // the program ends
  bool done = false;      // its thread has ended
  bool behind = false;    // too much waits for it: log in again
  int first_login = 0;    // 0 not made yet, 1 logged in, else the failure's code
  int attempts = 0;       // logins tried, made or failed
  int last_code = 0;
  std::deque<Item> queue;
  std::int64_t queued = 0;
  Connection connection;  // used by its thread alone, but for the socket to interrupt
  int failures = 0;
  int refusals = 0;
  bool ever_logged_in = false;
  TitleSender* titles = nullptr;
  double pushed_ms = 0;  // the stream's playing time handed to it
  double sent_ms = 0;    // and sent by it
  OutputFigures figures;
};

// One stream the outputs take: the station's own, or one of another shape.
// Its maker's own: what an output that joins is given first.
struct Stream {
  std::vector<unsigned char> lead_in;
  bool lead_in_fresh = false;  // the lead-in began since the last block's end
  bool at_block_end = true;    // nothing sent since the last block's end
  double total_ms = 0;
  std::atomic<double> lead_ms{0};  // read by the outputs' threads for their figures
};

struct Station {
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<std::unique_ptr<Stream>> streams;
  bool started = false;
  bool opened_once = false;
  std::mutex title_lock;
  std::string title;  // the track's, for an output that joins
};

// Never destroyed: at the end an output's thread may be held in a login
// that has not timed out yet, and is left behind.
Station& station = *new Station;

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

void run_output(Output* o) {
  use_normal_priority();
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

// Adds bytes to what waits for the output, in pieces of about PIECE_BYTES.
void queue_bytes(Output* o, const unsigned char* bytes, std::size_t length) {
  if (length == 0) return;
  if (o->queue.empty() || o->queue.back().kind != Item::BYTES || o->queue.back().bytes.size() >= PIECE_BYTES) {
    o->queue.emplace_back();
    o->queue.back().bytes.reserve(std::max(PIECE_BYTES, length));
  }
  o->queue.back().bytes.insert(o->queue.back().bytes.end(), bytes, bytes + length);
  o->queued += static_cast<std::int64_t>(length);
}

void queue_title(Output* o, const std::string& title) {
  if (!o->settings.titles || title.empty()) return;
  Item item;
  item.kind = Item::TITLE;
  item.title = title;
  o->queue.push_back(std::move(item));
}

}  // namespace

void start_outputs(const std::vector<OutputSettings>& outputs) {
  if (station.started || outputs.empty()) return;
  station.started = true;
  for (const OutputSettings& settings : outputs) {
    while (station.streams.size() <= static_cast<std::size_t>(settings.stream))
      station.streams.push_back(std::make_unique<Stream>());
    auto o = std::make_unique<Output>();
    o->settings = settings;
    o->prefix = "[" + settings.name + "] ";
    o->figures.name = settings.name;
    if (settings.titles) o->titles = start_title_sender(settings.title_route, settings.password, o->prefix);
    show(o.get(), true);
    station.outputs.push_back(std::move(o));
  }
  for (auto& o : station.outputs) {
    hold_signals_for_new_thread();
    o->thread = std::thread(run_output, o.get());
    release_signals_after_new_thread();
  }
}

bool streaming_to_outputs() { return station.started; }

int open_outputs() {
  // The station's own stream begins afresh; a feed's begins with its next track.
  Stream& own = *station.streams[0];
  own.at_block_end = true;
  own.lead_in.clear();
  own.lead_in_fresh = false;
  std::vector<int> attempts;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    attempts.push_back(o->attempts);
    o->wanted = true;
    o->wake.notify_all();
  }
  bool first = !station.opened_once;
  station.opened_once = true;
  int code = 0;
  bool any = false;
  for (std::size_t i = 0; i < station.outputs.size(); ++i) {
    Output* o = station.outputs[i].get();
    std::unique_lock<std::mutex> held(o->lock);
    // Each output's attempt is waited for, as one output's login is: the
    // track begins on every output that can take it. The first-login rule
    // holds for the station as a whole.
    while (o->phase != Phase::GONE && o->attempts == attempts[i]) {
      report_waiting("Logging in to " + o->settings.target.host);
      o->wake.wait_for(held, std::chrono::milliseconds(wait_slice_ms(1000)));
    }
    any = any || (first ? o->first_login == 1 : o->phase != Phase::GONE);
    if (code == 0) code = o->last_code != 0 ? o->last_code : -4;
  }
  return any ? 0 : code;
}

void close_outputs() {
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    o->wanted = false;
    o->wake.notify_all();
  }
}

void stop_outputs() {
  if (!station.started) return;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    o->stopping = true;
    o->wake.notify_all();
  }
  // What waits is given a moment to go out; a connection that takes longer is cut.
  MsCount until = ms_count() + FLUSH_MS;
  for (auto& o : station.outputs) {
    for (;;) {
      {
        std::lock_guard<std::mutex> held(o->lock);
        if (o->queue.empty() || o->connection.socket < 0) break;
      }
      if (static_cast<std::int32_t>(until - ms_count()) <= 0) {
        std::lock_guard<std::mutex> held(o->lock);
        o->queue.clear();
        if (o->connection.socket >= 0) interrupt_socket(o->connection.socket);
        break;
      }
      sleep_ms(20);
    }
  }
  // A thread still held in a login is left behind; the others end.
  MsCount give_up = ms_count() + FLUSH_MS;
  for (auto& o : station.outputs) {
    for (;;) {
      {
        std::lock_guard<std::mutex> held(o->lock);
        if (o->done) break;
        if (o->connection.socket >= 0) interrupt_socket(o->connection.socket);
      }
      if (static_cast<std::int32_t>(give_up - ms_count()) <= 0) break;
      sleep_ms(10);
    }
    std::lock_guard<std::mutex> held(o->lock);
    if (o->done) {
      o->thread.join();
      stop_title_sender(o->titles);
      o->titles = nullptr;
    } else {
      o->thread.detach();
    }
  }
}

bool outputs_running() {
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->phase != Phase::GONE) return true;
  }
  return false;
}

bool outputs_send(int index, const unsigned char* bytes, std::size_t length) {
  Stream& stream = *station.streams[static_cast<std::size_t>(index)];
  bool any = false;
  bool joinable = stream.at_block_end;
  stream.at_block_end = false;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    any = any || o->phase != Phase::GONE;
    if (o->settings.stream != index) continue;
    if (o->phase == Phase::JOINING && joinable && o->wanted) {
      // A track that begins with its own lead-in needs none from before.
      if (!stream.lead_in_fresh) queue_bytes(o.get(), stream.lead_in.data(), stream.lead_in.size());
      {
        std::lock_guard<std::mutex> title_held(station.title_lock);
        queue_title(o.get(), station.title);
      }
      o->pushed_ms = o->sent_ms = stream.total_ms;
      set_phase(o.get(), Phase::STREAMING);
    }
    if (o->phase != Phase::STREAMING) continue;
    queue_bytes(o.get(), bytes, length);
    if (o->queued > o->settings.behind_bytes && !o->behind) {
      // Its server takes the stream too slowly: its send is cut short, and it logs in again.
      o->behind = true;
      drop_queue(o.get());
      if (o->connection.socket >= 0) interrupt_socket(o->connection.socket);
    }
    o->wake.notify_all();
  }
  return any;
}

void outputs_block_sent(int index, double total_ms, double lead_ms) {
  Stream& stream = *station.streams[static_cast<std::size_t>(index)];
  stream.at_block_end = true;
  stream.lead_in_fresh = false;
  stream.total_ms = total_ms;
  stream.lead_ms = lead_ms;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->settings.stream != index || o->phase != Phase::STREAMING) continue;
    Item item;
    item.kind = Item::BLOCK_END;
    item.total_ms = total_ms;
    o->pushed_ms = total_ms;
    o->queue.push_back(std::move(item));
    o->wake.notify_all();
  }
}

void outputs_lead_in(int index, const unsigned char* bytes, std::size_t length, bool first) {
  Stream& stream = *station.streams[static_cast<std::size_t>(index)];
  if (first) {
    stream.lead_in.clear();
    stream.lead_in_fresh = true;
  }
  stream.lead_in.insert(stream.lead_in.end(), bytes, bytes + length);
}

void outputs_title(const std::string& title) {
  {
    std::lock_guard<std::mutex> held(station.title_lock);
    station.title = title;
  }
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->phase != Phase::STREAMING) continue;
    queue_title(o.get(), title);
    o->wake.notify_all();
  }
}

void outputs_title_again() {
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->titles != nullptr) send_title_again_to(o->titles);
  }
}
