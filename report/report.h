// Station report: what a running station tells those who watch it. The
// service manager gets readiness, a status line and the watchdog's
// keep-alive (platform's service notes, sent only under a service manager);
// with a metrics file, a thread of its own rewrites it in the Prometheus text
// format for node_exporter's textfile collector, every METRICS_PERIOD_MS and
// soon after each event.
//
// The report_ calls are made by the streaming thread (the title worker's
// failures too): none waits for the disk or the network; an event takes a
// lock only to mark the file due.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int METRICS_PERIOD_MS = 10000;

// The figures the metrics file shows.
struct StationFigures {
  bool connected = false;
  std::int64_t bytes_sent = 0;
  std::int64_t logins = 0;
  std::int64_t reconnect_attempts = 0;
  std::int64_t tracks_played = 0;
  std::int64_t tracks_skipped = 0;
  double lead_seconds = 0;
  std::int64_t title_updates_failed = 0;
  std::int64_t track_start_seconds = 0;  // calendar time; 0 before the first track
  double track_gain_db = 0;              // the loudness gain applied to it
};

// The figures as they are now.
StationFigures station_figures();

// With several outputs, each one's own figures (the station's connection,
// bytes, logins, lead and title failures are then theirs), and its state as
// STATUS names it ("streaming", "reconnecting").
struct OutputFigures {
  std::string name;
  bool connected = false;
  std::int64_t bytes_sent = 0;
  std::int64_t logins = 0;
  std::int64_t reconnect_attempts = 0;
  std::int64_t title_updates_failed = 0;
  double lead_seconds = 0;
  std::string state;
};
// An output's figures now (from any thread): kept by name, shown in the
// metrics file (at once when its state changed) and, from the streaming
// thread's next block, in STATUS.
void report_output(const OutputFigures& figures, bool state_changed);
std::vector<OutputFigures> output_figures();

// The metrics file's text: each metric's HELP and TYPE lines and one sample
// labelled station="station" (escaped as the format wants); torvane_up is 1
// while up, and torvane_connected 0 once down. With outputs, the figures an
// output has of its own are one sample per output, labelled output="NAME"
// as well.
std::string metrics_text(const std::string& station, const StationFigures& figures, bool up,
                         const std::vector<OutputFigures>& outputs = {});

// Starts the report: where ("host/mount") for the status line, the station
// label and the metrics file's path (empty: no file, no thread). Looks for
// a service manager once.
void start_report(const std::string& where, const std::string& station,
                  const std::string& metrics_path);

// Writes the metrics file a last time, with torvane_up 0, and stops its
// thread. Safe to call when none was started.
void stop_report();

// A login completed: counted, connected; the first block after the first
// one tells the service manager the station is ready.
void report_login();
// The connection was lost, or an attempt to log in again failed.
void report_connection_lost();
// What the station is doing when it is not streaming, for the status line
// ("Server unreachable: next try in 8 s").
void report_status(const std::string& text);

// Every wait of the streaming thread goes through these, so that the
// service manager knows what it waits for and the watchdog is fed: a wait
// is no stall. Once the first login is made, a wait also says the station is
// ready: it runs, whether or not it has something to play yet.
//
// report_wait sleeps ms as sleep_ms does, the status line saying what (empty:
// left as it is), the watchdog fed every quarter of its period.
void report_wait(int ms, const std::string& what = "");
// For a wait on something else (an answer, a reading): call before it and
// after each piece of it, a piece lasting at most wait_slice_ms(longest).
void report_waiting(const std::string& what);
// How long a piece of such a wait may last: until the watchdog is next due
// (a quarter of its period after the last feed), at most longest.
int wait_slice_ms(int longest);
// An attempt to log in again begins.
void report_reconnect_attempt();
// The track numbered number (from 1) begins, titled title.
void report_track(int number, const std::string& title);
// The loudness gain applied to the track begun, in dB (0 for none).
void report_gain(double db);
// The listener asked to skip the track playing.
void report_skip();
// A block went out: the bytes sent so far and the lead after it. Keeps the
// service manager's watchdog fed, at most every quarter of its period.
void report_block(std::int64_t bytes_sent, double lead_ms);
// A title update failed.
void report_title_failed();

// For tests: figures at 0, not ready, the service manager looked for anew.
void reset_report();
