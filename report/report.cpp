// The station report: notes to the service manager from the streaming
// thread, and the metrics file written by a thread beside it.
//
// The streaming thread only stores figures (atomics) and, at an event, marks
// the file due under a lock the writer never holds while it writes.
#include "report/report.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace {

struct Figures {
  std::atomic<bool> connected{false};
  std::atomic<std::int64_t> bytes_sent{0};
  std::atomic<std::int64_t> logins{0};
  std::atomic<std::int64_t> reconnect_attempts{0};
  std::atomic<std::int64_t> tracks_played{0};
  std::atomic<std::int64_t> tracks_skipped{0};
  std::atomic<double> lead_ms{0};
  std::atomic<std::int64_t> title_updates_failed{0};
  std::atomic<std::int64_t> track_start_seconds{0};
  std::atomic<double> track_gain_db{0};
};

Figures figures;

struct OutputsShown {
  std::mutex lock;
  std::vector<OutputFigures> list;
  std::atomic<bool> changed{false};
};
OutputsShown outputs_shown;

// The service manager's side, used by the streaming thread alone.
std::string where_to;
bool notes_looked_for = false;
int watchdog_ms = 0;
bool watchdog_fed = false;
MsCount last_fed = 0;
bool ready = false;
bool awaiting_first_block = false;
std::string status_said;  // the last status line sent
std::string status_base;  // the last status asked for, before the outputs' states

struct MetricsWriter {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  std::atomic<bool> running{false};
  bool due = false;
  bool stopping = false;
  std::string path;
  std::string station;
  bool failing = false;  // the last write failed (said once)
};

MetricsWriter writer;

void write_metrics(bool up) {
  std::string text = metrics_text(writer.station, station_figures(), up, output_figures());
  int reason = replace_file(writer.path.c_str(), text);
  if (reason != 0 && !writer.failing) {
    clear_status();
    print_event("Metrics file %s cannot be written: %s\n", writer.path.c_str(),
                std::strerror(reason));
  }
  writer.failing = reason != 0;
}

void run_writer() {
  use_normal_priority();
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock<std::mutex> held(writer.lock);
      writer.wake.wait_for(held, std::chrono::milliseconds(METRICS_PERIOD_MS),
                           [] { return writer.due || writer.stopping; });
      writer.due = false;
      stopping = writer.stopping;
    }
    write_metrics(!stopping);
    if (stopping) return;
  }
}

void event() {
  if (!writer.running) return;
  {
    std::lock_guard<std::mutex> held(writer.lock);
    writer.due = true;
  }
  writer.wake.notify_one();
}

// The service manager is looked for once, at the first note: start-up may
// wait (for a next-command's first answer) before the report is started.
int watchdog_period_ms() {
  if (!notes_looked_for) {
    watchdog_ms = open_service_notes();
    notes_looked_for = true;
  }
  return watchdog_ms;
}

// A quarter of the watchdog's period, at least 1 ms.
int feed_period_ms() { return watchdog_ms / 4 > 0 ? watchdog_ms / 4 : 1; }

// How long until the watchdog is due to be fed again: a quarter of its
// period after the last feed; -1 without a watchdog.
int until_feed_due_ms() {
  if (watchdog_period_ms() <= 0) return -1;
  if (!watchdog_fed) return 0;
  int since = static_cast<int>(static_cast<MsCount>(ms_count() - last_fed));
  return since < feed_period_ms() ? feed_period_ms() - since : 0;
}

// Fed at most every quarter of the period: one note in a block's path is
// all it costs, and a wait is cut into pieces that end when it is due. A
// note that did not go (nobody listens) is tried again a quarter later, not
// at once.
void feed_watchdog() {
  if (until_feed_due_ms() != 0) return;
  send_service_note("WATCHDOG=1");
  watchdog_fed = true;
  last_fed = ms_count();
}

// A line feed would end the note's assignment and begin another. The same
// status again is not sent again.
void note_status(std::string text) {
  watchdog_period_ms();
  status_base = text;
  std::string states;
  {
    std::lock_guard<std::mutex> held(outputs_shown.lock);
    for (const OutputFigures& output : outputs_shown.list)
      states += (states.empty() ? "" : ", ") + output.name + " " + output.state;
  }
  if (!states.empty()) text += (text.empty() ? "" : "; ") + std::string("outputs: ") + states;
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  if (text == status_said) return;
  if (send_service_note("STATUS=" + text)) status_said = text;
}

void note_ready() {
  send_service_note("READY=1");
  ready = true;
  awaiting_first_block = false;
}

// How many bytes from at make one well-formed UTF-8 character (1 to 4), or
// minus the length of the longest start of one that is there, at least 1.
int utf8_length(const std::string& text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(at);
  if (first < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (first >= 0xC2 && first <= 0xDF) length = 2;
  else if (first >= 0xE0 && first <= 0xEF) length = 3;
  else if (first >= 0xF0 && first <= 0xF4) length = 4;
  else return -1;
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if (first == 0xE0) low = 0xA0;
  if (first == 0xED) high = 0x9F;
  if (first == 0xF0) low = 0x90;
  if (first == 0xF4) high = 0x8F;
  for (int i = 1; i < length; ++i) {
    std::size_t next = at + static_cast<std::size_t>(i);
    unsigned char lowest = i == 1 ? low : 0x80, highest = i == 1 ? high : 0xBF;
    if (next >= text.size() || byte(next) < lowest || byte(next) > highest) return -i;
  }
  return length;
}

// A label value as the text format wants it: UTF-8 (a byte that is none, or
// the start of a character cut short, becomes U+FFFD, as a decoder shows it),
// with backslash, quote and line feed escaped. A label of other bytes makes
// node_exporter drop the whole file.
std::string label_value(const std::string& text) {
  std::string escaped;
  for (std::size_t at = 0; at < text.size();) {
    int length = utf8_length(text, at);
    if (length < 0) {
      escaped += "\xEF\xBF\xBD";
      at += static_cast<std::size_t>(-length);
      continue;
    }
    char c = text[at];
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else if (c == '\n') escaped += "\\n";
    else escaped.append(text, at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
  }
  return escaped;
}

void add_metric(std::string* text, const char* name, const char* type, const char* help,
                const std::string& label, const std::string& value) {
  *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + "{station=\"" + label + "\"} " + value + "\n";
}

// A metric an output has of its own: the station's sample without outputs,
// else one per output.
template <typename Value>
void add_output_metric(std::string* text, const char* name, const char* type, const char* help,
                       const std::string& label, const std::string& station_value,
                       const std::vector<OutputFigures>& outputs, Value value_of) {
  if (outputs.empty()) {
    add_metric(text, name, type, help, label, station_value);
    return;
  }
  *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  for (const OutputFigures& output : outputs)
    *text += std::string(name) + "{station=\"" + label + "\",output=\"" + label_value(output.name) + "\"} " +
             value_of(output) + "\n";
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

StationFigures station_figures() {
  StationFigures now;
  now.connected = figures.connected;
  now.bytes_sent = figures.bytes_sent;
  now.logins = figures.logins;
  now.reconnect_attempts = figures.reconnect_attempts;
  now.tracks_played = figures.tracks_played;
  now.tracks_skipped = figures.tracks_skipped;
  now.lead_seconds = figures.lead_ms / 1000.0;
  now.title_updates_failed = figures.title_updates_failed;
  now.track_start_seconds = figures.track_start_seconds;
  now.track_gain_db = figures.track_gain_db;
  return now;
}

std::string metrics_text(const std::string& station, const StationFigures& f, bool up,
                         const std::vector<OutputFigures>& outputs) {
  std::string label = label_value(station);
  auto whole = [](std::int64_t n) { return std::to_string(n); };
  std::string text;
  add_metric(&text, "torvane_up", "gauge", "1 while the source runs.", label, up ? "1" : "0");
  // A source that has ended holds no connection, whatever its last figures said.
  add_output_metric(&text, "torvane_connected", "gauge", "1 while logged in to the server.", label,
                    up && f.connected ? "1" : "0", outputs,
                    [up](const OutputFigures& o) { return up && o.connected ? "1" : "0"; });
  add_output_metric(&text, "torvane_bytes_sent_total", "counter", "Audio bytes sent to the server.", label,
                    whole(f.bytes_sent), outputs, [&](const OutputFigures& o) { return whole(o.bytes_sent); });
  add_output_metric(&text, "torvane_logins_total", "counter", "Logins that succeeded.", label, whole(f.logins),
                    outputs, [&](const OutputFigures& o) { return whole(o.logins); });
  add_output_metric(&text, "torvane_reconnect_attempts_total", "counter",
                    "Attempts to log in again after a lost connection.", label, whole(f.reconnect_attempts),
                    outputs, [&](const OutputFigures& o) { return whole(o.reconnect_attempts); });
  add_metric(&text, "torvane_tracks_played_total", "counter", "Tracks begun.", label,
             whole(f.tracks_played));
  add_metric(&text, "torvane_tracks_skipped_total", "counter", "Tracks skipped (n or SIGUSR1).",
             label, whole(f.tracks_skipped));
  add_output_metric(&text, "torvane_lead_seconds", "gauge",
                    "Playing time sent ahead of the clock after the last block.", label,
                    seconds_text(f.lead_seconds), outputs,
                    [](const OutputFigures& o) { return seconds_text(o.lead_seconds); });
  add_output_metric(&text, "torvane_title_updates_failed_total", "counter", "Title updates that failed.", label,
                    whole(f.title_updates_failed), outputs,
                    [&](const OutputFigures& o) { return whole(o.title_updates_failed); });
  add_metric(&text, "torvane_track_start_timestamp_seconds", "gauge",
             "When the track playing began, in seconds since the epoch.", label,
             whole(f.track_start_seconds));
  char gain[32];
  std::snprintf(gain, sizeof gain, "%.2f", f.track_gain_db);
  add_metric(&text, "torvane_track_gain_db", "gauge",
             "The loudness gain applied to the track playing, in dB (0 without one).", label, gain);
  return text;
}

void start_report(const std::string& where, const std::string& station,
                  const std::string& metrics_path) {
  where_to = where;
  watchdog_period_ms();
  if (metrics_path.empty() || writer.running) return;
  writer.path = metrics_path;
  writer.station = station;
  // A signal ends the process without the last write: the file goes with it
  // rather than go on saying the station is up.
  remove_at_ending_signal(metrics_path);
  writer.due = true;
  writer.stopping = false;
  writer.running = true;
  hold_signals_for_new_thread();
  writer.thread = std::thread(run_writer);
  release_signals_after_new_thread();
}

void stop_report() {
  if (!writer.running) return;
  {
    std::lock_guard<std::mutex> held(writer.lock);
    writer.stopping = true;
  }
  writer.wake.notify_one();
  writer.thread.join();
  writer.running = false;
}

void report_login() {
  ++figures.logins;
  figures.connected = true;
  awaiting_first_block = !ready;
  feed_watchdog();
  event();
}

void report_connection_lost() {
  figures.connected = false;
  feed_watchdog();
  event();
}

void report_status(const std::string& text) {
  note_status(text);
  feed_watchdog();
}

void report_waiting(const std::string& what) {
  if (!what.empty()) note_status(what);
  // Logged in, and waiting: the station runs, with or without audio to send.
  if (awaiting_first_block) note_ready();
  feed_watchdog();
}

int wait_slice_ms(int longest) {
  int due = until_feed_due_ms();
  if (due < 0) return longest;
  if (due == 0) due = feed_period_ms();  // fed at the piece's end
  return due < longest ? due : longest;
}

void report_wait(int ms, const std::string& what) {
  // Without a watchdog the wait is one sleep, as it always was.
  report_waiting(what);
  for (;;) {
    int slice = wait_slice_ms(ms);
    sleep_ms(slice);
    ms -= slice;
    if (ms <= 0) break;
    report_waiting("");
  }
  feed_watchdog();
}

void report_reconnect_attempt() {
  ++figures.reconnect_attempts;
  feed_watchdog();
}

void report_track(int number, const std::string& title) {
  ++figures.tracks_played;
  figures.track_start_seconds = calendar_seconds();
  note_status("Streaming to " + where_to + ": " + std::to_string(number) + " - " + title);
  event();
}

void report_gain(double db) {
  figures.track_gain_db = db;
  event();
}

void report_skip() {
  ++figures.tracks_skipped;
  event();
}

void report_block(std::int64_t bytes_sent, double lead_ms) {
  figures.bytes_sent.store(bytes_sent, std::memory_order_relaxed);
  figures.lead_ms.store(lead_ms, std::memory_order_relaxed);
  // An output's state changed: STATUS says so with the station's own.
  if (outputs_shown.changed.load(std::memory_order_relaxed) && outputs_shown.changed.exchange(false))
    note_status(status_base);
  // Logged in and the audio flows: from now on the station is up.
  if (awaiting_first_block) note_ready();
  feed_watchdog();
}

void report_output(const OutputFigures& output, bool state_changed) {
  {
    std::lock_guard<std::mutex> held(outputs_shown.lock);
    bool found = false;
    for (OutputFigures& each : outputs_shown.list) {
      if (each.name != output.name) continue;
      outputs_shown.changed = outputs_shown.changed || each.state != output.state;
      each = output;
      found = true;
    }
    if (!found) {
      outputs_shown.list.push_back(output);
      outputs_shown.changed = true;
    }
  }
  if (state_changed) event();
}

std::vector<OutputFigures> output_figures() {
  std::lock_guard<std::mutex> held(outputs_shown.lock);
  return outputs_shown.list;
}

void report_title_failed() {
  ++figures.title_updates_failed;
  event();
}

void reset_report() {
  stop_report();
  figures.connected = false;
  for (auto* count : {&figures.bytes_sent, &figures.logins, &figures.reconnect_attempts,
                      &figures.tracks_played, &figures.tracks_skipped,
                      &figures.title_updates_failed, &figures.track_start_seconds})
    *count = 0;
  figures.lead_ms = 0;
  notes_looked_for = false;
  watchdog_ms = 0;
  watchdog_fed = false;
  ready = false;
  awaiting_first_block = false;
  status_said.clear();
  status_base.clear();
  std::lock_guard<std::mutex> held(outputs_shown.lock);
  outputs_shown.list.clear();
}
