// Feeds: streams of another shape made beside the station's. Each walks the
// track the station plays, from the file its step makes for it, and hands
// each unit to its outputs once the station has sent as much of the track:
// the station keeps the time, and a feed follows it within a unit, starting
// and ending each track with it.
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
  double lead_ms = 0;    // the station's lead after its last block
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

void block_sent(Feed* feed) {
  double lead = 0;
  {
    std::lock_guard<std::mutex> held(feeds.lock);
    lead = feeds.lead_ms;
  }
  outputs_block_sent(feed->stream, feed->total_ms, lead);
}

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
  double track_ms = 0, block_ms = 0;
  bool audio_begun = false, first_lead_in = true, cut = false;
  AudioUnit unit;
  std::vector<unsigned char> bytes;
  while (next_audio_unit(&walk, &file, INT64_MAX, &unit)) {
    double ms = unit_ms(unit);
    {
      std::unique_lock<std::mutex> held(feeds.lock);
      // No further ahead than the station has sent of the track; once it
      // has ended, what is left goes at once, up to the slack.
      feeds.moved.wait(held, [&] {
        return feeds.stopping || feeds.serial != serial || feeds.ended || track_ms < feeds.sent_ms;
      });
      cut = feeds.stopping || feeds.serial != serial || (feeds.ended && track_ms >= feeds.sent_ms + END_SLACK_MS);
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
    block_ms += ms;
    feed->total_ms += ms;
    if (block_ms >= buffer_ms) {
      block_sent(feed);
      block_ms = 0;
    }
  }
  // A link cut short is ended, as the station's is at a skip.
  AudioUnit end;
  if (cut && audio_cut_end(walk, &end)) outputs_send(feed->stream, end.made, static_cast<std::size_t>(end.made_length));
  block_sent(feed);
  close_window(&file);
}

void run_feed(Feed* feed) {
  use_normal_priority();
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

void feeds_follow(double sent_ms, double lead_ms) {
  {
    std::lock_guard<std::mutex> held(feeds.lock);
    feeds.sent_ms = sent_ms;
    feeds.lead_ms = lead_ms;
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
