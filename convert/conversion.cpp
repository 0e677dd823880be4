// The run's conversions: ffmpeg started beside the stream, one thread per
// conversion, writing into a file of no name in the cache folder that is
// named only once whole; the stream reads it while it grows. At most the
// track playing and the one after it are converted at once.
#include "convert/convert.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace {

// Far longer than any track takes at the slowest, yet a bound on a run that hangs.
constexpr int CONVERT_TIMEOUT_MS = 30 * 60 * 1000;
// Without a cache a conversion is kept in memory while it plays: up to this much.
constexpr std::int64_t MEMORY_CONVERSION_MOST = std::int64_t{256} << 20;
// Room left for everything else on the cache's file system.
constexpr std::int64_t FREE_MARGIN_BYTES = std::int64_t{64} << 20;
// What the stream waits for before a track that is being converted plays:
// enough to know the format, or ffmpeg's failure.
constexpr std::int64_t FIRST_BYTES = 16 * 1024;
constexpr int FIRST_BYTES_WAIT_MS = 5000;
constexpr int LOOK_MS = 5;
// Lossless output from lossy sources may be several times their size.
constexpr int FLAC_GROWTH = 8;

enum class Stage { STARTING, WRITING, DONE, FAILED };

struct Conversion {
  int id = 0;
  int slot = -1;  // its place among the groups killed by an ending signal
  std::string source;
  std::string final_path;  // its name in the cache
  SourceFacts facts;
  StreamShape shape;    // what it is made to: the stream's, with the track's gain
  int target = 0;       // the stream it is made for (add_conversion_target)
  int output = -1;      // the file ffmpeg writes
  bool in_memory = false;
  bool named = false;   // whole, and in the cache under final_path
  GrowingFile growing;
  Stage stage = Stage::STARTING;  // the rest under the lock
  std::string reason;
  int pid = -1;
  bool cancelled = false;
  bool taken = false;  // handed to the stream for its track
  std::thread thread;
};

// A stream the tracks are converted for: the station's own (0), or an
// output's of another shape.
struct Target {
  StreamShape shape;
  // The decision convert_ahead took for the track after this one: its
  // track's step takes it rather than looking at the file again.
  SourceFacts ahead_facts;
  FitAnswer ahead_fit;
};

struct Conversions {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Conversion>> list;
  std::vector<Target> targets{1};
  ConvertRules rules;
  int next_id = 1;
  bool cache_said = false;  // the cache's trouble has been told once
};

// Never destroyed: the reader, left at the end in a read of a share that
// stalls, may still ask whether a file fits (unfit_as_it_is).
Conversions& state = *new Conversions;
std::atomic<int> runs_started{0};

std::string cache_path(const std::string& name) { return state.rules.cache_folder + "/" + name; }

// Whether the cached file at path is whole and fits the stream exactly.
bool cached_fits(const std::string& path, const StreamShape& shape) {
  if (!file_identity(path.c_str()).exists) return false;
  AudioSurvey survey = survey_audio(path.c_str(), PROBE_BYTES);
  return survey.kind.format != AudioFormat::NONE && fit_of(survey, shape, false, false).fit == Fit::FITS;
}

void say_cache_trouble(const std::string& why) {
  {
    std::lock_guard<std::mutex> held(state.lock);
    if (state.cache_said) return;
    state.cache_said = true;
  }
  clear_status();
  print_event("Cache folder %s %s: conversions play from memory and are made again at each play\n",
              escape_controls(state.rules.cache_folder).c_str(), why.c_str());
}

void evict_for(std::int64_t incoming) {
  std::vector<FolderFile> files;
  if (list_files(state.rules.cache_folder.c_str(), &files) != 0) return;
  for (const std::string& name : files_to_evict(files, state.rules.cache_bytes, incoming, ""))
    remove_file(cache_path(name).c_str());
}

// The file ffmpeg writes: of no name in the cache folder when the cache can
// take it, else in memory (not kept after the play).
int open_output(Conversion* c) {
  std::int64_t estimate = c->facts.size * (c->shape.format == AudioFormat::OGG_FLAC ? FLAC_GROWTH : 1);
  const char* folder = state.rules.cache_folder.c_str();
  int file = -1;
  if (!state.rules.cache_folder.empty() && estimate <= state.rules.cache_bytes) {
    evict_for(estimate);
    std::int64_t free = free_bytes(folder);
    if (free >= 0 && free < estimate + FREE_MARGIN_BYTES) {
      say_cache_trouble("is full (" + std::to_string(free >> 20) + " MiB free)");
    } else {
      file = open_unnamed_file(folder);
      if (file < 0) say_cache_trouble(std::string("cannot be written: ") + std::strerror(errno));
    }
  }
  if (file >= 0 || estimate > MEMORY_CONVERSION_MOST) return file;
  c->in_memory = true;
  return open_memory_file("torvane-conversion");
}

// Whether the conversion is still wanted; sets its stage otherwise.
bool still_wanted(Conversion* c, Stage next) {
  std::lock_guard<std::mutex> held(state.lock);
  if (c->cancelled) return false;
  c->stage = next;
  state.changed.notify_all();
  return true;
}

void end_conversion(Conversion* c, Stage stage, const std::string& reason) {
  {
    std::lock_guard<std::mutex> held(state.lock);
    c->stage = stage;
    c->reason = reason;
    c->pid = -1;
  }
  c->growing.ended.store(true);
  state.changed.notify_all();
}

std::string reason_of(const ProgramRun& run) {
  if (!run.last_error.empty()) return run.last_error;
  if (run.ending == ProgramEnding::TIMED_OUT) return "ran too long and was stopped";
  if (run.ending == ProgramEnding::SIGNALLED) return "ended by signal " + std::to_string(run.status);
  if (run.status != 0) return "ended with status " + std::to_string(run.status);
  return "wrote no audio";
}

void run_conversion(Conversion* c) {
  use_normal_priority();
  c->output = open_output(c);
  if (c->output < 0) {
    end_conversion(c, Stage::FAILED, "too long to convert without a cache");
    return;
  }
  if (!still_wanted(c, Stage::WRITING)) {
    end_conversion(c, Stage::FAILED, "no longer wanted");
    return;
  }
  ProgramSpec spec = ffmpeg_run(state.rules.ffmpeg, ffmpeg_arguments(c->source, c->shape));
  spec.output_file = c->output;
  ProgramRun run;
  int reason = start_program(spec, &run);
  if (reason != 0) {
    end_conversion(c, Stage::FAILED, "ffmpeg cannot be run: " + std::string(std::strerror(reason)));
    return;
  }
  ++runs_started;
  {
    std::lock_guard<std::mutex> held(state.lock);
    c->pid = run.pid;
    if (c->cancelled) stop_program(run.pid);
  }
  kill_at_ending_signal(c->slot, run.pid);
  finish_program(&run, CONVERT_TIMEOUT_MS);
  kill_at_ending_signal(c->slot, 0);
  std::int64_t size = file_identity(descriptor_path(c->output).c_str()).size;
  bool whole = run.ending == ProgramEnding::EXITED && run.status == 0 && size > 0;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> held(state.lock);
    cancelled = c->cancelled;
  }
  if (whole && !cancelled && !c->in_memory) {
    evict_for(size);
    // Another station on the same cache may have made it meanwhile: theirs is as good.
    int named = name_file(c->output, c->final_path.c_str());
    c->named = named == 0 || named == EEXIST;
  }
  if (cancelled) end_conversion(c, Stage::FAILED, "no longer wanted");
  else if (whole) end_conversion(c, Stage::DONE, "");
  else end_conversion(c, Stage::FAILED, "ffmpeg: " + reason_of(run));
}

// A free place among the groups killed by an ending signal; -1 when all are taken.
int free_slot() {
  for (int slot = 0; slot < MEASURE_SLOT; ++slot) {
    bool taken = false;
    for (const auto& c : state.list) taken = taken || c->slot == slot;
    if (!taken) return slot;
  }
  return -1;
}

// Begins a conversion; under the lock. Null when too many are under way.
Conversion* begin(const SourceFacts& facts, const std::string& final_path, const StreamShape& shape, int target) {
  int slot = free_slot();
  if (slot < 0) return nullptr;
  auto c = std::make_unique<Conversion>();
  c->id = state.next_id++;
  c->slot = slot;
  c->source = facts.path;
  c->facts = facts;
  c->final_path = final_path;
  c->shape = shape;
  c->target = target;
  Conversion* started = c.get();
  state.list.push_back(std::move(c));
  hold_signals_for_new_thread();
  started->thread = std::thread(run_conversion, started);
  release_signals_after_new_thread();
  return started;
}

// Takes out of the list, under the lock, the conversions that match, ending
// those still at work; the caller waits for them with finish().
std::vector<std::unique_ptr<Conversion>> take_out(bool (*matches)(const Conversion&, const void*), const void* with) {
  std::vector<std::unique_ptr<Conversion>> out;
  for (auto it = state.list.begin(); it != state.list.end();) {
    if (!matches(**it, with)) {
      ++it;
      continue;
    }
    (*it)->cancelled = true;
    stop_program((*it)->pid);
    out.push_back(std::move(*it));
    it = state.list.erase(it);
  }
  return out;
}

void finish(std::vector<std::unique_ptr<Conversion>>& ended) {
  for (auto& c : ended) {
    if (c->thread.joinable()) c->thread.join();
    if (c->output >= 0) close_file(c->output);
  }
  ended.clear();
}

// A conversion of another file for the same stream, not yet taken by it.
struct Wanted {
  std::string final_path;
  int target = 0;
};
bool is_other_untaken(const Conversion& c, const void* wanted) {
  const Wanted& w = *static_cast<const Wanted*>(wanted);
  return !c.taken && c.target == w.target && c.final_path != w.final_path;
}
bool has_id(const Conversion& c, const void* id) { return c.id == *static_cast<const int*>(id); }
bool any(const Conversion&, const void*) { return true; }

// Waits, on the streaming thread, until the conversion has written its
// first bytes or ended. False when it ended with nothing to play.
bool first_bytes_written(Conversion* c, std::string* reason) {
  std::unique_lock<std::mutex> held(state.lock);
  for (int waited = 0; waited < FIRST_BYTES_WAIT_MS; waited += LOOK_MS) {
    if (c->stage == Stage::FAILED) {
      *reason = c->reason;
      return false;
    }
    if (c->stage == Stage::DONE) return true;
    if (c->stage == Stage::WRITING &&
        file_identity(descriptor_path(c->output).c_str()).size >= FIRST_BYTES)
      return true;
    state.changed.wait_for(held, std::chrono::milliseconds(LOOK_MS));
  }
  *reason = "ffmpeg wrote nothing in " + std::to_string(FIRST_BYTES_WAIT_MS / 1000) + " s";
  return false;
}

void print_skip(int number, const char* path, const std::string& why) {
  clear_status();
  print_event("%d - Skipped file: %s: %s\n", number, escape_controls(path).c_str(), why.c_str());
}

}  // namespace

std::string start_conversions(const StreamShape& stream, const ConvertRules& rules) {
  state.targets[0].shape = stream;
  state.rules = rules;
  if (!rules.convert) return "";
  if (state.rules.ffmpeg.empty()) state.rules.ffmpeg = find_ffmpeg(environment_value("PATH"));
  if (state.rules.ffmpeg.empty())
    return "option --convert needs ffmpeg, and none is found in $PATH (Debian's package: ffmpeg)";
  // The handlers that kill a converter with the program are set by the main thread.
  kill_at_ending_signal(0, 0);
  if (state.rules.cache_folder.empty()) {
    say_cache_trouble("is not given ($HOME is not set)");
  } else if (int reason = make_folders(state.rules.cache_folder.c_str()); reason != 0) {
    say_cache_trouble(std::string("cannot be made: ") + std::strerror(reason));
  }
  return "";
}

void stop_conversions() {
  std::vector<std::unique_ptr<Conversion>> ended;
  {
    std::lock_guard<std::mutex> held(state.lock);
    ended = take_out(any, nullptr);
  }
  finish(ended);
}

namespace {

// The shape a track is converted to: the stream's, with its gain where the
// stream's format has no field for it, or the stream is another one's (an
// output's, whose frames go as they are made).
StreamShape target_of(int index, double gain_db) {
  StreamShape target = state.targets[static_cast<std::size_t>(index)].shape;
  if (state.rules.convert && (index != 0 || !gain_in_fields(target.format))) target.gain_db = gain_db;
  return target;
}

// A track that fits is converted all the same when its gain goes into the conversion.
FitAnswer with_gain(FitAnswer fit, const StreamShape& target) {
  if (fit.fit == Fit::FITS && target.gain_db != 0) {
    fit.fit = Fit::CONVERT;
    fit.why = "its loudness gain is set in a conversion";
  }
  return fit;
}

}  // namespace

Prepared prepare_track(const char* path, int number, double gain_db) {
  return prepare_track_as(0, path, number, gain_db);
}

Prepared prepare_track_as(int index, const char* path, int number, double gain_db) {
  Prepared prepared;
  StreamShape target = target_of(index, gain_db);
  Target& stream = state.targets[static_cast<std::size_t>(index)];
  if (!state.rules.convert) return prepared;
  SourceFacts facts;
  // What cannot be opened is the readers' to say, as it always was.
  if (!source_facts(path, &facts)) return prepared;
  FitAnswer fit;
  AudioSurvey survey;
  bool known = false;
  {
    std::lock_guard<std::mutex> held(state.lock);
    const SourceFacts& ahead = stream.ahead_facts;
    known = ahead.path == facts.path && ahead.size == facts.size && ahead.modified_ns == facts.modified_ns;
    if (known) fit = stream.ahead_fit;
  }
  if (!known) {
    survey = survey_audio(path, PROBE_BYTES);
    if (survey.kind.what == "a file that cannot be opened") return prepared;
    fit = with_gain(fit_of(survey, stream.shape, state.rules.convert, state.rules.mixed_rates), target);
  }
  std::string final_path;
  if (fit.fit == Fit::CONVERT) final_path = cache_path(cache_name(facts, target));
  std::vector<std::unique_ptr<Conversion>> unwanted;
  // The station's own stream asks for the track and the one after it in
  // turn: a conversion of another file not yet taken is a guess that missed.
  // Another stream's track is asked for by its feed once the station has
  // begun it, when the one after it may already be under way for it.
  if (index == 0) {
    std::lock_guard<std::mutex> held(state.lock);
    Wanted wanted{final_path, index};
    unwanted = take_out(is_other_untaken, &wanted);
  }
  finish(unwanted);
  if (fit.fit == Fit::FITS) return prepared;
  if (fit.fit == Fit::SKIP) {
    // Another format, or no audio: the readers' own line says so.
    if (survey.kind.format != AudioFormat::NONE && sent_as(survey.kind.format) == stream.shape.format) {
      print_skip(number, path, fit.why);
      prepared.skipped = true;
    }
    return prepared;
  }
  Conversion* c = nullptr;
  {
    std::lock_guard<std::mutex> held(state.lock);
    for (auto& each : state.list) {
      if (each->final_path == final_path && each->target == index && !each->taken) c = each.get();
    }
  }
  if (c == nullptr && !state.rules.cache_folder.empty() && cached_fits(final_path, stream.shape)) {
    // A later play: the conversion made before, in this run or another.
    touch_file(final_path.c_str());
    prepared.file = final_path;
    prepared.gain_db = target.gain_db;
    return prepared;
  }
  if (c == nullptr) {
    // A file at the name that does not fit is no conversion of ours.
    if (!state.rules.cache_folder.empty()) remove_file(final_path.c_str());
    std::lock_guard<std::mutex> held(state.lock);
    c = begin(facts, final_path, target, index);
  }
  if (c == nullptr) {
    print_skip(number, path, "ffmpeg: too many conversions at once");
    prepared.skipped = true;
    return prepared;
  }
  std::string reason;
  bool playable = first_bytes_written(c, &reason);
  {
    std::lock_guard<std::mutex> held(state.lock);
    c->taken = true;
  }
  prepared.conversion = c->id;
  prepared.gain_db = target.gain_db;
  if (!playable) {
    print_skip(number, path, reason);
    prepared.skipped = true;
    return prepared;
  }
  bool done = c->growing.ended.load();
  if (done && c->named) {
    prepared.file = final_path;
    touch_file(final_path.c_str());
  } else {
    prepared.file = descriptor_path(c->output);
    if (!done) prepared.growing = &c->growing;
  }
  return prepared;
}

std::string unfit_as_it_is(const char* path) {
  if (state.rules.convert || state.rules.mixed_rates) return "";
  AudioSurvey survey = survey_audio(path, PROBE_BYTES);
  const StreamShape& shape = state.targets[0].shape;
  if (survey.kind.format == AudioFormat::NONE || sent_as(survey.kind.format) != shape.format) return "";
  FitAnswer fit = fit_of(survey, shape, false, false);
  return fit.fit == Fit::SKIP ? fit.why : "";
}

void track_done(const Prepared& prepared) {
  if (prepared.conversion == 0) return;
  std::vector<std::unique_ptr<Conversion>> ended;
  {
    std::lock_guard<std::mutex> held(state.lock);
    ended = take_out(has_id, &prepared.conversion);
  }
  finish(ended);
}

void convert_ahead(const std::string& path, double gain_db) { convert_ahead_as(0, path, gain_db); }

void convert_ahead_as(int index, const std::string& path, double gain_db) {
  if (!state.rules.convert || path.empty()) return;
  StreamShape target = target_of(index, gain_db);
  Target& stream = state.targets[static_cast<std::size_t>(index)];
  SourceFacts facts;
  if (!source_facts(path, &facts)) return;
  // Looked at here, by the caller, so that a track that needs nothing
  // costs no thread (nor the memory of one).
  AudioSurvey survey = survey_audio(path.c_str(), PROBE_BYTES);
  FitAnswer fit = with_gain(fit_of(survey, stream.shape, true, state.rules.mixed_rates), target);
  {
    std::lock_guard<std::mutex> held(state.lock);
    stream.ahead_facts = facts;
    stream.ahead_fit = fit;
  }
  if (fit.fit != Fit::CONVERT) return;
  std::string final_path = cache_path(cache_name(facts, target));
  // Whether it is whole and the stream's is looked at when its track comes.
  if (!state.rules.cache_folder.empty() && file_identity(final_path.c_str()).exists) return;
  std::vector<std::unique_ptr<Conversion>> unwanted;
  {
    std::lock_guard<std::mutex> held(state.lock);
    for (const auto& each : state.list) {
      if (each->final_path == final_path && each->target == index && !each->taken) return;
    }
    // One track ahead at a time: an earlier guess is no longer wanted. Not
    // so for another stream's: its feed asks for the track playing only once
    // the station has begun it, after this ask for the one after it.
    if (index == 0) {
      Wanted wanted{final_path, index};
      unwanted = take_out(is_other_untaken, &wanted);
    }
    begin(facts, final_path, target, index);
  }
  finish(unwanted);
}

TrackFit track_fit(const std::string& path) {
  TrackFit answer;
  AudioSurvey survey = survey_audio(path.c_str(), PROBE_BYTES);
  const StreamShape& shape = state.targets[0].shape;
  FitAnswer fit = fit_of(survey, shape, state.rules.convert, state.rules.mixed_rates);
  answer.why = fit.why;
  if (fit.fit == Fit::FITS) return answer;
  if (fit.fit == Fit::SKIP) {
    answer.fate = TrackFate::SKIPPED;
    return answer;
  }
  SourceFacts facts;
  answer.fate = TrackFate::WOULD_CONVERT;
  if (source_facts(path, &facts) && !state.rules.cache_folder.empty() &&
      cached_fits(cache_path(cache_name(facts, shape)), shape))
    answer.fate = TrackFate::CACHED;
  return answer;
}

int conversions_started() { return runs_started.load(); }

int add_conversion_target(const StreamShape& shape) {
  std::lock_guard<std::mutex> held(state.lock);
  Target target;
  target.shape = shape;
  state.targets.push_back(target);
  return static_cast<int>(state.targets.size()) - 1;
}
