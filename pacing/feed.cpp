// Feeds: streams of another shape made beside the station's. Each walks the
// track the station plays, from the file its step makes for it, and hands
// its units to its outputs at their pace, as the station does its own: a
// block's worth ahead of the clock at each of the station's blocks. It
// begins each track when the station does, never runs more than a block
// ahead of what the station has sent of it, and leaves it when the station
// does.
#include "pacing/pacing.h"
#include "pacing/feed.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "output/output.h"
#include "platform/platform.h"

namespace {

// A feed's track that outlasts the station's (its conversion's padding) goes
// on for this much at most; the rest (a skip) is cut.
constexpr double END_SLACK_MS = 300;

struct Feed {
  int stream = 0;
  AudioFormat format = AudioFormat::MPEG;
  FeedStep step;
  std::thread thread;
  OggChain chain;
  double total_ms = 0;  // its playing time handed to its outputs
  // Its own pace: the clock's reading (microseconds) at which its audio began,
  // moved on past time it lost (a stop), so that what is owed is forgiven.
  std::int64_t origin_us = 0;
  bool clock_running = false;
};

struct Feeds {
  std::mutex lock;
  std::condition_variable moved;  // a track begins or ends, a block of the station's went out, the end
  std::vector<std::unique_ptr<Feed>> list;
  int serial = 0;  // the station's track, counted
  std::string path;
  int number = 0;
  bool ended = true;     // the station's track has ended
  double sent_ms = 0;    // what the station sent of it
  bool stopping = false;
};

// Never destroyed: a feed's thread may be held by its file at the end.
Feeds& feeds = *new Feeds;

// A unit's bytes as they go out: its made bytes, then the file's. False
// when the file cannot be read so far.
bool unit_bytes(FileWindow* file, const AudioUnit& unit, std::vector<unsigned char>* bytes) {
  bytes->assign(unit.made, unit.made + unit.made_length);
  for (std::int64_t at = unit.start; at < unit.end;) {
    if (at < file->start || at >= window_end(*file)) {
      if (slide_window(file, at) <= at) return false;
    }
    std::int64_t stop = std::min(unit.end, window_end(*file));
    const unsigned char* data = file->data.data() + (at - file->start);
    bytes->insert(bytes->end(), data, data + (stop - at));
    at = stop;
  }
  return true;
}

// The feed's playing time handed over ahead of its clock. Time owed beyond
// a block (the feed waited for its file) is forgiven, never sent at once.
double lead_of(Feed* feed) {
  if (!feed->clock_running) {
    feed->origin_us = us_count() - static_cast<std::int64_t>(feed->total_ms * 1000);
    feed->clock_running = true;
  }
  double lead = feed->total_ms - static_cast<double>(us_count() - feed->origin_us) / 1000.0;
  if (lead < -buffer_ms) {
    feed->origin_us -= static_cast<std::int64_t>((-buffer_ms - lead) * 1000);
    lead = -buffer_ms;
  }
  return lead;
}

void block_sent(Feed* feed) { outputs_block_sent(feed->stream, feed->total_ms, lead_of(feed)); }

// Walks the track's file (serial: the station's track) in step with the station.
void follow_track(Feed* feed, const FeedFile& given, const std::string& path, int serial) {
  FileWindow file;
  const char* read_from = given.file.empty() ? path.c_str() : given.file.c_str();
  std::int64_t opened = given.growing != nullptr ? open_growing_window(read_from, DEFAULT_WINDOW_BYTES, given.growing, &file)
                                                 : open_window(read_from, DEFAULT_WINDOW_BYTES, &file);
  if (opened < 0) return;
  AudioKind kind = probe_audio(&file);
  if (kind.format == AudioFormat::NONE || sent_as(kind.format) != feed->format) {
    close_window(&file);
    return;
  }
  AudioWalk walk = start_audio_walk(&file, kind, false);
  if (walk.format == AudioFormat::OGG_VORBIS || walk.format == AudioFormat::OGG_OPUS ||
      walk.format == AudioFormat::OGG_FLAC)
    walk.ogg.chain = &feed->chain;
  double track_ms = 0;
  bool audio_begun = false, first_lead_in = true, cut = false, in_block = false;
  AudioUnit unit;
  std::vector<unsigned char> bytes;
  while (next_audio_unit(&walk, &file, INT64_MAX, &unit)) {
    double ms = unit_ms(unit);
    // Units of no playing time go with the next; one with playing time goes
    // once the feed's lead is under a block and the station has sent the
    // track this far, less a block; once the station has left the track,
    // what is left goes too, up to the slack.
    for (bool due = ms == 0; !due;) {
      std::unique_lock<std::mutex> held(feeds.lock);
      cut = feeds.stopping || feeds.serial != serial || (feeds.ended && track_ms >= feeds.sent_ms + END_SLACK_MS);
      if (cut) break;
      double lead = lead_of(feed);
      bool station_there = feeds.ended || track_ms < feeds.sent_ms + buffer_ms;
      due = station_there && lead < buffer_ms;
      if (due) break;
      if (in_block) {
        // The block is whole: an output that waits may join after it.
        held.unlock();
        block_sent(feed);
        in_block = false;
        continue;
      }
      // Until the lead is under a block, or the station moves on.
      int wait_ms = station_there ? static_cast<int>(lead - buffer_ms) + 1 : 1000;
      feeds.moved.wait_for(held, std::chrono::milliseconds(std::max(wait_ms, 1)));
    }
    if (cut || !unit_bytes(&file, unit, &bytes)) break;
    // The units of no playing time that begin the track: an output that joins within it needs them first.
    if (ms == 0 && !audio_begun) {
      outputs_lead_in(feed->stream, bytes.data(), bytes.size(), first_lead_in);
      first_lead_in = false;
    }
    if (ms > 0) audio_begun = true;
    outputs_send(feed->stream, bytes.data(), bytes.size());
    track_ms += ms;
    feed->total_ms += ms;
    in_block = true;
  }
  // A link cut short is ended, as the station's is at a skip.
  AudioUnit end;
  if (cut && audio_cut_end(walk, &end)) outputs_send(feed->stream, end.made, static_cast<std::size_t>(end.made_length));
  block_sent(feed);
  close_window(&file);
}

// It keeps the streaming thread's priority (real time where the host allows
// it): it keeps its stream's pace, as the streaming thread does the station's.
void run_feed(Feed* feed) {
  int done = 0;
  for (;;) {
    std::string path;
    int number = 0, serial = 0;
    {
      std::unique_lock<std::mutex> held(feeds.lock);
      feeds.moved.wait(held, [&] { return feeds.stopping || (feeds.serial != done && !feeds.ended); });
      if (feeds.stopping) return;
      serial = done = feeds.serial;
      path = feeds.path;
      number = feeds.number;
    }
    FeedFile file = feed->step(path, number);
    if (!file.skipped) follow_track(feed, file, path, serial);
    if (file.done) file.done();
  }
}

}  // namespace

void start_feed(int stream, AudioFormat format, const FeedStep& step) {
  auto feed = std::make_unique<Feed>();
  feed->stream = stream;
  feed->format = format;
  feed->step = step;
  Feed* started = feed.get();
  {
    std::lock_guard<std::mutex> held(feeds.lock);
    feeds.list.push_back(std::move(feed));
  }
  hold_signals_for_new_thread();
  started->thread = std::thread(run_feed, started);
  release_signals_after_new_thread();
}

void stop_feeds() {
  {
    std::lock_guard<std::mutex> held(feeds.lock);
    feeds.stopping = true;
  }
  feeds.moved.notify_all();
  for (auto& feed : feeds.list) {
    if (feed->thread.joinable()) feed->thread.join();
  }
}

bool feeding() { return !feeds.list.empty(); }

void feeds_track_begins(const std::string& path, int number) {
  {
    std::lock_guard<std::mutex> held(feeds.lock);
    ++feeds.serial;
    feeds.path = path;
    feeds.number = number;
    feeds.ended = false;
    feeds.sent_ms = 0;
  }
  feeds.moved.notify_all();
}

void feeds_follow(double sent_ms) {
  {
    std::lock_guard<std::mutex> held(feeds.lock);
    feeds.sent_ms = sent_ms;
  }
  feeds.moved.notify_all();
}

void feeds_track_ends() {
  {
    std::lock_guard<std::mutex> held(feeds.lock);
    feeds.ended = true;
  }
  feeds.moved.notify_all();
}
