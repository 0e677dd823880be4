// The playlist read again beside the stream, by a thread of its own: the
// streaming thread only hands over the path and takes the finished list.
#include "control/control.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "playlist/playlist.h"

int playlist_read_wait_ms = 20;

namespace {

struct PlaylistReader {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool stopping = false;
  bool asked = false;     // a read is waiting for the thread
  bool busy = false;      // a read is asked for or under way, not yet taken
  bool finished = false;  // its result is in table, count and reason
  std::string path;
  int shuffles = 0;
  char* table[TRACK_SLOTS] = {};
  EntryFacts facts;
  int count = 0;
  int reason = 0;

  ~PlaylistReader() {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    for (char*& entry : table) {
      std::free(entry);
      entry = nullptr;
    }
  }
};

PlaylistReader reader;

void run_reader() {
  std::unique_lock<std::mutex> held(reader.lock);
  for (;;) {
    reader.wake.wait(held, [] { return reader.stopping || reader.asked; });
    if (reader.stopping) return;
    reader.asked = false;
    std::string path = reader.path;
    int shuffles = reader.shuffles;
    held.unlock();
    // The table is the reader's alone until finished is set.
    int reason = 0;
    int count = read_playlist(path.c_str(), reader.table, &reason, &reader.facts);
    for (int i = 0; count > 0 && i < shuffles; ++i) shuffle_list(reader.table, count);
    held.lock();
    reader.count = count;
    reader.reason = reason;
    reader.finished = true;
    reader.wake.notify_all();
  }
}

}  // namespace

void begin_playlist_read(const PlaylistSource& source) {
  std::lock_guard<std::mutex> held(reader.lock);
  if (reader.busy) return;
  reader.busy = true;
  reader.asked = true;
  reader.finished = false;
  reader.path = source.path;
  reader.shuffles = source.shuffles;
  if (!reader.thread.joinable()) {
    hold_signals_for_new_thread();
    reader.thread = std::thread(run_reader);
    release_signals_after_new_thread();
  }
  reader.wake.notify_all();
}

bool end_playlist_read(int wait_ms, int* count, int* reason) {
  std::unique_lock<std::mutex> held(reader.lock);
  if (!reader.busy) return false;
  if (!reader.wake.wait_for(held, std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0),
                            [] { return reader.finished; }))
    return false;
  reader.busy = false;
  reader.finished = false;
  *count = reader.count;
  *reason = reader.reason;
  if (reader.count > 0) adopt_playlist(reader.table, reader.count, &reader.facts);
  return true;
}
