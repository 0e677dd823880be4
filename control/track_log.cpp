// What each track leaves behind, beside the stream: a line in the play
// history (--history) as it ends, and a run of the station's hook
// (--on-track) as it begins. The streaming thread only hands over what it
// knows; a thread of its own reads the tags, writes the line and runs the
// program, so that neither a slow disk nor a slow program holds up the stream.
#include "control/control.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace {

const char* const HOOK_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const HOOK_ERROR_PREFIX = "on-track: ";

// Lines waiting for the disk are kept up to this many (hours of tracks);
// of the hook's runs only the latest track's waits.
constexpr std::size_t WAITING_LINES_MOST = 1000;

struct TrackEvent {
  bool began = false;  // else ended
  TrackRecord record;
};

struct Log {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool stopping = false;
  std::deque<TrackEvent> events;
  TrackLogSetup setup;
  NextCommand hook;
  int running = -1;          // the hook's process, for stop to kill
  bool write_failed = false;  // said once, until a line goes again
};

Log track_log;

const char* ending_name(TrackEnding ending) {
  switch (ending) {
    case TrackEnding::SKIPPED: return "skipped";
    case TrackEnding::CONNECTION_LOST: return "connection lost";
    case TrackEnding::FAILED: return "failed";
    case TrackEnding::PLAYED: break;
  }
  return "played";
}

void append_line(const std::string& path, const std::string& line) {
  int fault = append_whole_line(path, line);
  if (fault == 0) {
    if (track_log.write_failed) print_event("History file %s is written again\n", escape_controls(path).c_str());
    track_log.write_failed = false;
    return;
  }
  if (track_log.write_failed) return;
  track_log.write_failed = true;
  clear_status();
  print_event("History file %s cannot be written: %s; the stream goes on\n", escape_controls(path).c_str(),
              std::strerror(fault));
}

void run_hook(const NextCommand& hook, const TrackRecord& record, const TrackFacts& facts) {
  std::vector<std::string> environment{HOOK_PATH,
                                        "TORVANE_STATION=" + hook.station,
                                        "TORVANE_FILE=" + record.path,
                                        "TORVANE_FROM=" + std::string(track_from_name(record.from)),
                                        "TORVANE_ARTIST=" + facts.artist,
                                        "TORVANE_TITLE=" + facts.title,
                                        "TORVANE_ALBUM=" + facts.album,
                                        "TORVANE_TITLE_SENT=" + facts.title_sent,
                                        "TORVANE_STARTED=" + iso_time_ms(record.started_ms)};
  ProgramRun run;
  int reason = start_program(hook.path, hook.folder, environment, HOOK_ERROR_PREFIX, &run);
  if (reason != 0) {
    print_event("On-track command %s cannot be run: %s\n", escape_controls(hook.path).c_str(), std::strerror(reason));
    return;
  }
  {
    std::lock_guard<std::mutex> held(track_log.lock);
    track_log.running = track_log.stopping ? -1 : run.pid;
    if (track_log.stopping) stop_program(run.pid);
  }
  finish_program(&run, hook.timeout_ms);
  {
    std::lock_guard<std::mutex> held(track_log.lock);
    track_log.running = -1;
  }
  CommandAnswer answer = read_command_answer(run, hook.folder, hook.timeout_ms);
  if (!answer.problem.empty() && answer.problem != "named no file") {
    clear_status();
    print_event("On-track command %s\n", answer.problem.c_str());
  }
}

void handle(const TrackEvent& event, const TrackLogSetup& setup, const NextCommand& hook) {
  const TrackRecord& record = event.record;
  if (event.began) {
    // A file that will not play starts no run.
    if (track_refusal(record.path).empty())
      run_hook(hook, record, read_track_facts(record.path, record.given_title, record.fallback_title));
    return;
  }
  TrackFacts facts = read_track_facts(record.path, record.given_title, record.fallback_title);
  append_line(setup.history, history_line(record, facts));
}

void work() {
  use_normal_priority();
  std::unique_lock<std::mutex> held(track_log.lock);
  for (;;) {
    track_log.wake.wait(held, [] { return track_log.stopping || !track_log.events.empty(); });
    // The lines still waiting are written before the end.
    if (track_log.events.empty()) return;
    TrackEvent event = track_log.events.front();
    track_log.events.pop_front();
    if (track_log.stopping && event.began) continue;
    TrackLogSetup setup = track_log.setup;
    NextCommand hook = track_log.hook;
    held.unlock();
    handle(event, setup, hook);
    held.lock();
  }
}

void hand_over(bool began, const TrackRecord& record) {
  {
    std::lock_guard<std::mutex> held(track_log.lock);
    if (!track_log.thread.joinable()) return;
    if (began) {
      // A run for a track that has been followed by another is no longer news.
      std::erase_if(track_log.events, [](const TrackEvent& waiting) { return waiting.began; });
    } else if (track_log.events.size() >= WAITING_LINES_MOST) {
      return;
    }
    track_log.events.push_back(TrackEvent{began, record});
  }
  track_log.wake.notify_one();
}

}  // namespace

std::string history_line(const TrackRecord& record, const TrackFacts& facts) {
  std::vector<JsonField> fields{{"start", json_text(iso_time_ms(record.started_ms))},
                                {"seconds", json_number(record.seconds_sent, 3)},
                                {"file", json_text(record.path)},
                                {"artist", json_text_or_null(facts.artist)},
                                {"title", json_text_or_null(facts.title)},
                                {"album", json_text_or_null(facts.album)},
                                {"title_sent", json_text_or_null(facts.title_sent)},
                                {"format", json_text_or_null(facts.format)},
                                {"from", json_text(track_from_name(record.from))},
                                {"ended", json_text(ending_name(record.ending))}};
  return json_object(fields) + "\n";
}

int start_track_log(const TrackLogSetup& setup) {
  NextCommand hook;
  if (!setup.on_track.empty()) {
    int reason = find_next_command(setup.on_track, &hook);
    if (reason != 0) {
      print_event("On-track command %s cannot be run: %s\n", escape_controls(setup.on_track).c_str(),
                  reason == EINVAL ? "not a regular file" : std::strerror(reason));
      return -1;
    }
    hook.station = setup.station;
    hook.timeout_ms = ON_TRACK_TIMEOUT_MS;
  }
  if (setup.history.empty() && setup.on_track.empty()) return 0;
  std::lock_guard<std::mutex> held(track_log.lock);
  track_log.setup = setup;
  track_log.hook = hook;
  track_log.stopping = false;
  hold_signals_for_new_thread();
  track_log.thread = std::thread(work);
  release_signals_after_new_thread();
  return 0;
}

void log_track_began(const TrackRecord& record) {
  if (!track_log.setup.on_track.empty()) hand_over(true, record);
}

void log_track_ended(const TrackRecord& record) {
  if (!track_log.setup.history.empty()) hand_over(false, record);
}

void stop_track_log() {
  {
    std::lock_guard<std::mutex> held(track_log.lock);
    if (!track_log.thread.joinable()) return;
    track_log.stopping = true;
    stop_program(track_log.running);
  }
  track_log.wake.notify_all();
  track_log.thread.join();
}
