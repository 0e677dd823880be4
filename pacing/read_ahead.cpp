// The reader: one thread that opens the tracks it is asked for, in order,
// walks their units through the window and copies what goes out for each
// into a buffer bounded by playing time (read_ahead_ms) and by bytes. It
// reads a track to its end as far ahead as the buffer allows, then the next
// one it was handed, so that a file on a share that stalls, or that opens
// slowly, is heard only once the buffer has run dry.
#include "pacing/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "loudness/loudness.h"
#include "tags/tags.h"

int read_ahead_ms = DEFAULT_READ_AHEAD_MS;

namespace {

// However long the read-ahead, this many bytes a second of it at most: room
// for lossless audio in Ogg, and a bound for bytes of no playing time (a
// cover picture in a tag that goes out with the file).
constexpr std::int64_t MOST_BYTES_PER_SECOND = 256 * 1024;

// How long the end of the program waits for the thread to leave.
constexpr int STOP_WAIT_MS = 1000;

// A track to read, with the settings of the moment it was asked for: the
// thread never reads the streaming thread's globals.
struct Request {
  int track = 0;
  TrackPlay play;
  std::int64_t window = DEFAULT_WINDOW_BYTES;
  AudioFormat format = AudioFormat::MPEG;
  bool whole = true;
  bool titles = true;
  std::string title_format;
  int ahead_ms = DEFAULT_READ_AHEAD_MS;
  bool loudness = false;
  double loudness_lufs = 0;
  bool album = false;
  bool chain_given = false;
  OggChain chain;
};

// The links' state the reader's walks go on with (its thread's alone).
OggChain reader_chain;

bool is_ogg(AudioFormat format) {
  return format == AudioFormat::OGG_VORBIS || format == AudioFormat::OGG_OPUS || format == AudioFormat::OGG_FLAC;
}

enum class Kind { OPENING, UNIT, END };

// An opening and the track it opens, apart from the units: an item a frame
// is kept small.
struct Opened {
  TrackOpening opening;
  TrackPlay play;
};

struct Item {
  Kind kind = Kind::UNIT;
  int track = 0;
  int read_error = 0;            // END: why the track ended early, or 0
  std::unique_ptr<Opened> opened;  // OPENING
  ReadUnit unit;                 // UNIT; for END its lines alone
};

struct Reader {
  std::mutex lock;
  std::condition_variable wake;  // the reader waits for requests and room; the stream for items
  std::thread thread;
  std::deque<Request> requests;  // asked for, not begun
  int reading = 0;               // the request being read, 0 when none
  TrackPlay reading_play;        // its track
  bool give_up = false;          // the one being read is to be left
  int last_number = 0;
  bool stopping = false;  // the program ends: the thread leaves at its next wait
  bool in_file = false;   // the thread is reading a file, maybe held by its storage
  bool gone = false;      // the thread has left
  int finished = 0;              // the last request read to its end or given up
  // The last request whose opening the stream took: the one it streams (or
  // streamed), which the reader may still be reading to its end.
  int opening_taken = 0;
  std::deque<Item> items;
  double ms = 0;
  std::int64_t bytes = 0;
};

// Never destroyed: at exit the thread may be held in a read of a share that
// stalls, and a join would hold the exit with it.
Reader& reader = *new Reader;

// The event lines the reader printed since it last looked: they go with
// the item they came before.
thread_local std::string reader_lines;

std::string take_held() {
  std::string lines;
  lines.swap(reader_lines);
  return lines;
}

std::int64_t byte_bound(const Request& request) {
  return std::max<std::int64_t>(MOST_BYTES_PER_SECOND * request.ahead_ms / 1000, 4 * request.window);
}

// Adds an item for the request being read, first waiting for room. False
// when the request is to be left (or was dropped): nothing added.
bool add_item(const Request& request, Item item) {
  std::unique_lock<std::mutex> held(reader.lock);
  std::size_t length = item.unit.bytes.size();
  reader.in_file = false;
  reader.wake.wait(held, [&] {
    if (reader.stopping || reader.give_up || reader.reading != request.track) return true;
    if (item.kind != Kind::UNIT || reader.items.empty()) return true;
    return reader.ms < request.ahead_ms && reader.bytes + static_cast<std::int64_t>(length) <= byte_bound(request);
  });
  reader.in_file = true;
  if (reader.stopping || reader.give_up || reader.reading != request.track) return false;
  item.track = request.track;
  // Once its end is in the buffer the track is read: the next may be asked for.
  if (item.kind == Kind::END) reader.finished = std::max(reader.finished, request.track);
  reader.ms += item.unit.ms;
  reader.bytes += static_cast<std::int64_t>(length);
  reader.items.push_back(std::move(item));
  reader.wake.notify_all();
  return true;
}

bool add_opening(const Request& request, const TrackOpening& opening) {
  Item item;
  item.kind = Kind::OPENING;
  item.opened = std::make_unique<Opened>();
  item.opened->opening = opening;
  item.opened->opening.track = request.track;
  item.opened->play = request.play;
  return add_item(request, std::move(item));
}

void add_end(const Request& request, int read_error) {
  Item item;
  item.kind = Kind::END;
  item.read_error = read_error;
  item.unit.lines = take_held();
  add_item(request, std::move(item));
}

// The file's bytes from start to end after what the unit makes for them,
// from the window where it holds them, else read again through it; in
// pieces of no more than the window, each an item of its own (the last
// with the unit's playing time), so that a long tag never sits whole in
// memory. False when the file ends before them (cut since it was opened,
// or a read failed) or the request is to be left.
bool add_unit(const Request& request, FileWindow& file, const AudioUnit& unit, double ms,
              const std::string& status, const AudioWalk& walk, const OggChain* chain) {
  std::int64_t start = unit.start;
  std::vector<unsigned char> bytes(unit.made, unit.made + unit.made_length);
  for (;;) {
    std::int64_t stop = start;
    if (start < unit.end) {
      if (start < file.start || start >= window_end(file)) {
        if (slide_window(&file, start) <= start) return false;
      }
      stop = std::min({unit.end, window_end(file), start + file.capacity});
      const unsigned char* at = file.data.data() + (start - file.start);
      bytes.insert(bytes.end(), at, at + (stop - start));
    }
    bool last = stop >= unit.end;
    Item item;
    item.unit.lines = take_held();
    item.unit.bytes = std::move(bytes);
    item.unit.ms = last ? ms : 0;
    item.unit.file_end = stop;
    if (last) item.unit.status = status;
    item.unit.made_length = start == unit.start ? unit.made_length : 0;
    if (last && chain != nullptr) {
      item.unit.ogg = std::make_unique<OggSent>();
      item.unit.ogg->chain = *chain;
      AudioUnit end;
      if (audio_cut_end(walk, &end)) item.unit.ogg->cut_end.assign(end.made, end.made + end.made_length);
    }
    if (!add_item(request, std::move(item))) return false;
    if (last) return true;
    bytes = std::vector<unsigned char>();
    start = stop;
  }
}

// The gain of the track about to be walked, set in its walk where its format
// can carry it, with its one line; the gain applied in dB.
double apply_gain(const Request& request, const GainText& tags, AudioWalk* walk, FileWindow* file) {
  const TrackPlay& track = request.play;
  TrackGain gain = gain_from_tags(tags, request.loudness_lufs, request.album, walk->format == AudioFormat::OGG_OPUS);
  if (!gain.known && track.measured)
    gain = gain_from_loudness(track.measured_lufs, track.measured_peak, request.loudness_lufs);
  if (track.gain_in_conversion != 0) {
    print_event("   Gain: %+.1f dB (%s, set in its conversion)\n", track.gain_in_conversion,
                gain.known ? gain.source.c_str() : "measured");
    return track.gain_in_conversion;
  }
  if (!gain.known) {
    print_event(track.measuring ? "   Gain: none yet: no loudness in its tags, and it is measured for its next play\n"
                                : "   Gain: none: no loudness in its tags; it plays as it is\n");
    return 0;
  }
  double applied = 0;
  char why[96] = "";
  if (!units_take_gain(*walk, file)) {
    print_event("   Gain: %+.1f dB (%s), not applied: %s has no gain field to set\n", gain.db, gain.source.c_str(),
                walk->format == AudioFormat::MPEG ? "MPEG Layer I or II" : format_name(walk->format));
    return 0;
  }
  switch (walk->format) {
    case AudioFormat::MPEG:
      walk->mpeg_gain_steps = mpeg_gain_steps(gain);
      applied = walk->mpeg_gain_steps * MPEG_GAIN_STEP_DB;
      if (walk->mpeg_gain_steps * MPEG_GAIN_STEP_DB + 0.75 < gain.db)
        std::snprintf(why, sizeof why, ", held from %+.1f dB by its peak", gain.db);
      break;
    case AudioFormat::OGG_OPUS:
      walk->opus_gain_q8 = opus_gain_q8(gain);
      applied = walk->opus_gain_q8 / 256.0;
      break;
    default:
      return 0;
  }
  print_event("   Gain: %+.1f dB (%s%s)\n", applied, gain.source.c_str(), why);
  return applied;
}

// Opens, probes, titles and walks one track into the buffer.
void read_track(Request request) {
  const char* path = request.play.path.c_str();
  TrackOpening opening;
  FileWindow file;
  // A conversion given is read in the file's place, and one ffmpeg still
  // writes no further than it has written.
  const TrackPlay& play = request.play;
  const char* read_from = play.file.empty() ? path : play.file.c_str();
  errno = 0;
  std::int64_t opened = play.growing != nullptr ? open_growing_window(read_from, request.window, play.growing, &file)
                                                : open_window(read_from, request.window, &file);
  if (opened < 0) {
    opening.open_error = errno != 0 ? errno : EIO;
    opening.lines = take_held();
    if (add_opening(request, opening)) add_end(request, 0);
    return;
  }
  opening.size = file.size;
  AudioKind kind = probe_audio(&file);
  if (file.error != 0) {
    opening.read_error = file.error;
  } else if (kind.format == AudioFormat::NONE || sent_as(kind.format) != request.format) {
    opening.skipped = true;
    opening.skip_what = kind.format == AudioFormat::NONE
                            ? kind.what
                            : std::string(format_name(kind.format)) + ", and the stream is " +
                                  format_name(request.format);
  }
  if (opening.read_error == 0 && !opening.skipped && request.play.check_file) {
    opening.skip_what = request.play.check_file(&request.play);
    opening.skipped = !opening.skip_what.empty();
  }
  bool playable = opening.read_error == 0 && !opening.skipped;
  // The tags are read once: for the title and, with --loudness, the gain.
  TrackTags tags;
  if (playable && request.loudness) tags = read_track_tags(path, true);
  if (playable && request.titles) {
    opening.title = clean_title(request.play.given_title);
    if (opening.title.empty())
      opening.title = request.loudness
                          ? track_title(tags.tags, tags.id3v1, path, request.title_format, request.play.fallback_title)
                          : read_track_title(path, request.title_format, request.play.fallback_title);
  }
  opening.lines = take_held();
  if (!playable) {
    if (add_opening(request, opening)) add_end(request, 0);
    close_window(&file);
    return;
  }
  AudioWalk walk = start_audio_walk(&file, kind, request.whole);
  bool ogg = is_ogg(kind.format);
  if (ogg) {
    if (request.chain_given) reader_chain = request.chain;
    walk.ogg.chain = &reader_chain;
  }
  if (request.loudness) opening.gain_db = apply_gain(request, tags.gain, &walk, &file);
  opening.after_lines = take_held();
  if (!add_opening(request, opening)) {
    close_window(&file);
    return;
  }
  std::string shown;
  AudioUnit unit;
  constexpr std::int64_t NOTHING_KEPT = INT64_MAX;  // every unit's bytes are copied out at once
  while (next_audio_unit(&walk, &file, NOTHING_KEPT, &unit)) {
    // A restart goes on from where the stream was: the audio before is
    // passed over (units of no playing time, an Ogg stream's headers, still go).
    if (unit.start < play.resume_at && unit_ms(unit) > 0) continue;
    std::string status = audio_status(walk);
    if (status == shown) status.clear();
    else shown = status;
    if (!add_unit(request, file, unit, unit_ms(unit), status, walk, ogg ? &reader_chain : nullptr)) break;
  }
  add_end(request, file.error);
  close_window(&file);
}

void run_reader() {
  use_normal_priority();
  hold_event_lines(&reader_lines);
  std::unique_lock<std::mutex> held(reader.lock);
  for (;;) {
    reader.wake.wait(held, [] { return reader.stopping || !reader.requests.empty(); });
    if (reader.stopping) {
      reader.gone = true;
      reader.wake.notify_all();
      return;
    }
    Request request = reader.requests.front();
    reader.requests.pop_front();
    reader.reading = request.track;
    reader.reading_play = request.play;
    reader.give_up = false;
    reader.in_file = true;
    held.unlock();
    try {
      read_track(request);
    } catch (const std::bad_alloc&) {
      // No room for the track's bytes under the memory limit: it ends so.
      add_end(request, ENOMEM);
    }
    take_held();
    held.lock();
    reader.in_file = false;
    if (reader.reading == request.track) reader.reading = 0;
    reader.finished = std::max(reader.finished, request.track);
    reader.wake.notify_all();
  }
}

// Takes the first item out of the count of what is buffered.
void uncount_front() {
  const Item& item = reader.items.front();
  reader.ms -= item.unit.ms;
  reader.bytes -= static_cast<std::int64_t>(item.unit.bytes.size());
  if (reader.items.size() == 1) reader.ms = 0;  // no rounding left behind
}

void drop_item_front() {
  uncount_front();
  reader.items.pop_front();
}

// Items of requests before `track` that are still buffered: a track that
// was never taken to its end.
void drop_before(int track) {
  while (!reader.items.empty() && reader.items.front().track < track) drop_item_front();
}

}  // namespace

int ask_to_read(const TrackPlay& track, const OggChain* chain) {
  Request request;
  request.chain_given = chain != nullptr;
  if (chain != nullptr) request.chain = *chain;
  request.play = track;
  request.window = window_bytes;
  request.format = stream_format;
  request.whole = whole_files;
  request.titles = track_titles;
  request.title_format = title_format;
  request.ahead_ms = read_ahead_ms;
  request.loudness = loudness_on;
  request.loudness_lufs = loudness_target_lufs;
  request.album = loudness_album;
  std::lock_guard<std::mutex> held(reader.lock);
  request.track = ++reader.last_number;
  reader.requests.push_back(request);
  if (!reader.thread.joinable()) {
    hold_signals_for_new_thread();
    reader.thread = std::thread(run_reader);
    release_signals_after_new_thread();
  }
  reader.wake.notify_all();
  return request.track;
}

namespace {

bool same_play(const TrackPlay& a, const TrackPlay& b) {
  return a.path == b.path && a.number == b.number && a.given_title == b.given_title &&
         a.fallback_title == b.fallback_title && a.file == b.file && a.growing == b.growing &&
         a.resume_at == b.resume_at && a.gain_in_conversion == b.gain_in_conversion;
}

}  // namespace

int first_asked(const TrackPlay& track, bool* same) {
  std::lock_guard<std::mutex> held(reader.lock);
  // The oldest request not over: its opening still buffered, or being read,
  // or the first asked for. Requests are numbered in order.
  int first = 0;
  const TrackPlay* play = nullptr;
  for (const Item& item : reader.items) {
    if (item.kind == Kind::OPENING) {
      first = item.track;
      play = &item.opened->play;
      break;
    }
  }
  // The one being read may be the track just streamed (its end taken, the
  // reader not yet back): a track asked for again is another request.
  if (first == 0 && reader.reading > reader.opening_taken && !reader.give_up) first = reader.reading;
  if (first == 0 && !reader.requests.empty()) first = reader.requests.front().track;
  if (play == nullptr && first != 0 && first == reader.reading) play = &reader.reading_play;
  for (const Request& request : reader.requests) {
    if (request.track == first) play = &request.play;
  }
  *same = play != nullptr && same_play(*play, track);
  return first;
}

void drop_reading() {
  std::lock_guard<std::mutex> held(reader.lock);
  reader.requests.clear();
  if (reader.reading != 0) reader.give_up = true;
  while (!reader.items.empty()) drop_item_front();
  reader.wake.notify_all();
}

bool take_opening(int track, int wait_ms, TrackOpening* opening) {
  std::unique_lock<std::mutex> held(reader.lock);
  auto ready = [&] {
    drop_before(track);
    return !reader.items.empty() && reader.items.front().track == track;
  };
  if (!reader.wake.wait_for(held, std::chrono::milliseconds(std::max(wait_ms, 0)), ready)) return false;
  if (reader.items.front().kind != Kind::OPENING) return false;
  *opening = reader.items.front().opened->opening;
  reader.opening_taken = std::max(reader.opening_taken, track);
  drop_item_front();
  reader.wake.notify_all();
  return true;
}

Taken take_unit(int track, int wait_ms, ReadUnit* unit, int* read_error, std::string* lines) {
  std::unique_lock<std::mutex> held(reader.lock);
  auto ready = [&] {
    drop_before(track);
    return !reader.items.empty() && reader.items.front().track == track;
  };
  if (!reader.wake.wait_for(held, std::chrono::milliseconds(std::max(wait_ms, 0)), ready)) {
    // A request dropped meanwhile never comes: its end, not a wait for ever.
    bool gone = reader.reading != track && reader.finished >= track &&
                (reader.items.empty() || reader.items.front().track > track);
    if (gone) {
      *read_error = 0;
      return Taken::TRACK_END;
    }
    return Taken::NOTHING_YET;
  }
  Item& item = reader.items.front();
  Taken taken = item.kind == Kind::UNIT ? Taken::UNIT : Taken::TRACK_END;
  uncount_front();
  if (taken == Taken::UNIT) {
    *unit = std::move(item.unit);
  } else {
    *read_error = item.read_error;
    *lines = std::move(item.unit.lines);
  }
  reader.items.pop_front();
  reader.wake.notify_all();
  return taken;
}

void end_track(int track) {
  std::lock_guard<std::mutex> held(reader.lock);
  if (reader.reading == track) reader.give_up = true;
  while (!reader.items.empty() && reader.items.front().track <= track) drop_item_front();
  reader.wake.notify_all();
}

bool read_to_end(int track) {
  std::lock_guard<std::mutex> held(reader.lock);
  return reader.finished >= track;
}

bool ready_for_next(int track, int ahead_ms) {
  std::lock_guard<std::mutex> held(reader.lock);
  bool begun = reader.finished >= track || (reader.reading == track && !reader.give_up);
  return begun && reader.requests.empty() && reader.ms < ahead_ms;
}

double buffered_ms() {
  std::lock_guard<std::mutex> held(reader.lock);
  return reader.ms;
}

std::int64_t buffered_bytes() {
  std::lock_guard<std::mutex> held(reader.lock);
  return reader.bytes;
}

void stop_reading() {
  std::unique_lock<std::mutex> held(reader.lock);
  if (!reader.thread.joinable()) return;
  reader.stopping = true;
  reader.wake.notify_all();
  // A read that storage holds is not waited for past a moment: the process
  // ends around it.
  if (reader.wake.wait_for(held, std::chrono::milliseconds(STOP_WAIT_MS), [] { return reader.gone; })) {
    held.unlock();
    reader.thread.join();
  } else {
    reader.thread.detach();
  }
}
