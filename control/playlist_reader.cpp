// The playlist read again beside the stream, by a thread of its own: the
// streaming thread only hands over the source and takes the finished list.
#include "control/control.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "playlist/playlist.h"

int playlist_read_wait_ms = 20;

namespace {

// A read goes IDLE, ASKED (waiting for the thread), UNDER_WAY, then FINISHED
// (its result in fresh and read) until taken.
enum class Stage { IDLE, ASKED, UNDER_WAY, FINISHED };

struct PlaylistReader {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool stopping = false;
  Stage stage = Stage::IDLE;
  TrackSource source;
  std::vector<char*> fresh;
  SourceRead read;
  EntryFacts facts;

  ~PlaylistReader() {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    for (char* entry : fresh) std::free(entry);
  }
};

PlaylistReader reader;

void run_reader() {
  std::unique_lock<std::mutex> held(reader.lock);
  for (;;) {
    reader.wake.wait(held, [] { return reader.stopping || reader.stage == Stage::ASKED; });
    if (reader.stopping) return;
    reader.stage = Stage::UNDER_WAY;
    TrackSource source = reader.source;
    held.unlock();
    // The list is the reader's alone until it is FINISHED.
    std::vector<char*> fresh;
    EntryFacts facts;
    SourceRead read = read_source(source, &fresh, &facts);
    for (int i = 0; read.count > 0 && i < source.shuffles; ++i) shuffle_list(fresh.data(), read.count);
    held.lock();
    reader.fresh.swap(fresh);
    reader.facts = std::move(facts);
    reader.read = read;
    reader.stage = Stage::FINISHED;
    reader.wake.notify_all();
  }
}

}  // namespace

void begin_playlist_read(const TrackSource& source) {
  std::lock_guard<std::mutex> held(reader.lock);
  if (reader.stage != Stage::IDLE) return;
  reader.stage = Stage::ASKED;
  reader.source = source;
  if (!reader.thread.joinable()) {
    hold_signals_for_new_thread();
    reader.thread = std::thread(run_reader);
    release_signals_after_new_thread();
  }
  reader.wake.notify_all();
}

bool end_playlist_read(int wait_ms, SourceRead* read) {
  std::unique_lock<std::mutex> held(reader.lock);
  if (reader.stage == Stage::IDLE) return false;
  if (!reader.wake.wait_for(held, std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0),
                            [] { return reader.stage == Stage::FINISHED; }))
    return false;
  reader.stage = Stage::IDLE;
  *read = reader.read;
  if (reader.read.count > 0) adopt_playlist(&reader.fresh, &reader.facts);
  return true;
}
