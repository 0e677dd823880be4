// Loudness measurements: a track whose tags give no gain is measured once by
// ffmpeg's ebur128 filter, beside the stream at the lowest priority, ahead
// of its turn as a conversion is; the result is kept in the cache folder by
// the same key as a conversion (the source's path, size and modification
// time), so that later plays, in this run or the next, know its gain.
#include "convert/convert.h"

#include <mutex>
#include <thread>
#include <vector>

#include "loudness/loudness.h"
#include "tags/tags.h"

namespace {

// A measurement decodes the whole file at ffmpeg's full speed: minutes for
// hours of audio at the lowest priority.
constexpr int MEASURE_TIMEOUT_MS = 30 * 60 * 1000;

struct Measurements {
  std::mutex lock;
  bool on = false;
  std::string ffmpeg;
  std::string folder;
  std::thread thread;
  std::vector<std::string> wanted;  // the tracks to measure, in turn
  bool running = false;             // the thread is at work on wanted
  int pid = -1;
  bool stopping = false;
  int runs = 0;
};

Measurements measuring;
// Tracks asked for beyond these wait for a later ask (the next track's start).
constexpr std::size_t WANTED_MOST = 4;

std::string measurement_path(const SourceFacts& facts) { return measuring.folder + "/" + measurement_name(facts); }

// Whether the file's tags give its gain: it needs no measurement.
bool tags_give_gain(const std::string& path) {
  GainText gain = read_track_tags(path.c_str(), true).gain;
  double db = 0;
  return read_gain_db(gain.track_gain, &db) || read_gain_db(gain.album_gain, &db) || !gain.r128_track_gain.empty();
}

// Measures the track at path and keeps the result; nothing for a track whose
// tags give its gain, or one that is kept already (by another station on the
// same cache, say).
void measure(const std::string& path) {
  SourceFacts facts;
  if (!source_facts(path, &facts) || tags_give_gain(path)) return;
  std::string kept_at = measurement_path(facts);
  if (file_identity(kept_at.c_str()).exists) return;
  ProgramSpec spec = ffmpeg_run(measuring.ffmpeg, {"-nostdin", "-nostats", "-hide_banner", "-v", "info", "-i", path,
                                                   "-vn", "-sn", "-dn", "-af", "ebur128=peak=sample:framelog=verbose",
                                                   "-f", "null", "-"});
  ProgramRun run;
  {
    std::lock_guard<std::mutex> held(measuring.lock);
    if (measuring.stopping || start_program(spec, &run) != 0) return;
    measuring.pid = run.pid;
    ++measuring.runs;
  }
  kill_at_ending_signal(MEASURE_SLOT, run.pid);
  finish_program(&run, MEASURE_TIMEOUT_MS);
  kill_at_ending_signal(MEASURE_SLOT, 0);
  bool stopped = false;
  {
    std::lock_guard<std::mutex> held(measuring.lock);
    measuring.pid = -1;
    stopped = measuring.stopping;
  }
  // A run cut short, or of a file ffmpeg cannot read, keeps nothing: a later
  // play tries again.
  double lufs = 0, peak = 0;
  if (!stopped && run.ending == ProgramEnding::EXITED && run.status == 0 &&
      read_ebur128_summary(run.error_tail, &lufs, &peak))
    replace_file(kept_at.c_str(), measurement_text(lufs, peak));
}

void run_measurements() {
  use_normal_priority();
  for (;;) {
    std::string path;
    {
      std::lock_guard<std::mutex> held(measuring.lock);
      if (measuring.wanted.empty() || measuring.stopping) {
        measuring.running = false;
        return;
      }
      path = measuring.wanted.front();
      measuring.wanted.erase(measuring.wanted.begin());
    }
    measure(path);
  }
}

}  // namespace

std::string measurement_name(const SourceFacts& source) {
  StreamShape loudness;
  loudness.format = AudioFormat::NONE;
  std::string name = cache_name(source, loudness);
  return name.substr(0, name.find('.')) + ".loudness";
}

void start_measurements(const std::string& ffmpeg, const std::string& folder) {
  std::lock_guard<std::mutex> held(measuring.lock);
  measuring.on = !ffmpeg.empty() && !folder.empty();
  measuring.ffmpeg = ffmpeg;
  measuring.folder = folder;
  measuring.stopping = false;
  if (measuring.on) make_folders(folder.c_str());
}

void measure_ahead(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> held(measuring.lock);
  if (!measuring.on || measuring.stopping || measuring.wanted.size() >= WANTED_MOST) return;
  for (const std::string& each : measuring.wanted)
    if (each == path) return;
  measuring.wanted.push_back(path);
  if (measuring.running) return;
  if (measuring.thread.joinable()) measuring.thread.join();  // it has ended: running is false
  measuring.running = true;
  hold_signals_for_new_thread();
  measuring.thread = std::thread(run_measurements);
  release_signals_after_new_thread();
}

bool measured_loudness(const std::string& path, double* lufs, double* peak) {
  SourceFacts facts;
  std::string kept_at;
  {
    std::lock_guard<std::mutex> held(measuring.lock);
    if (measuring.folder.empty()) return false;
  }
  if (!source_facts(path, &facts)) return false;
  kept_at = measurement_path(facts);
  std::vector<unsigned char> text;
  bool others_may_read = false;
  if (read_file_head(kept_at.c_str(), 256, text, &others_may_read) != 0) return false;
  double read_lufs = 0, read_peak = 0;
  if (!read_measurement_text(std::string(text.begin(), text.end()), &read_lufs, &read_peak)) return false;
  if (lufs != nullptr) *lufs = read_lufs;
  if (peak != nullptr) *peak = read_peak;
  touch_file(kept_at.c_str());  // played: the last to be evicted
  return true;
}

void stop_measurements() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> held(measuring.lock);
    measuring.stopping = true;
    if (measuring.pid > 0) stop_program(measuring.pid);
    ending = std::move(measuring.thread);
  }
  if (ending.joinable()) ending.join();
}

bool measuring_on() {
  std::lock_guard<std::mutex> held(measuring.lock);
  return measuring.on && !measuring.stopping;
}

int measurements_started() {
  std::lock_guard<std::mutex> held(measuring.lock);
  return measuring.runs;
}
