// The outputs' shared state, inside output/: the streaming side
// (outputs.cpp) and each output's own thread (sender.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/output.h"
#include "report/report.h"

enum class Phase {
  IDLE,        // the station's stream is closed
  LOGGING_IN,  // an attempt is under way
  WAITING,     // after a failure: the next attempt waits
  JOINING,     // logged in: waits for the stream's next block's end
  STREAMING,   // the stream's bytes are queued for it and sent
  GONE,        // it gave up (--retries)
};

struct Item {
  enum Kind { BYTES, TITLE, BLOCK_END } kind = BYTES;
  std::vector<unsigned char> bytes;
  std::string title;
  double total_ms = 0;
};

struct Output {
  OutputSettings settings;
  std::string prefix;  // "[name] "
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  Phase phase = Phase::IDLE;
  bool wanted = false;    // the station's stream is open
  bool stopping = false;  // the program ends
  bool done = false;      // its thread has ended
  bool behind = false;    // too much waits for it: log in again
  int first_login = 0;    // 0 not made yet, 1 logged in, else the failure's code
  int attempts = 0;       // logins tried, made or failed
  int last_code = 0;
  std::deque<Item> queue;
  std::int64_t queued = 0;
  Connection connection;  // used by its thread alone, but for the socket to interrupt
  int failures = 0;
  int refusals = 0;
  bool ever_logged_in = false;
  TitleSender* titles = nullptr;
  double pushed_ms = 0;  // the stream's playing time handed to it
  double sent_ms = 0;    // and sent by it
  OutputFigures figures;
};

// One stream the outputs take: the station's own, or one of another shape.
// Its maker's own: what an output that joins is given first.
struct Stream {
  std::vector<unsigned char> lead_in;
  bool lead_in_fresh = false;  // the lead-in began since the last block's end
  bool at_block_end = true;    // nothing sent since the last block's end
  double total_ms = 0;
  std::atomic<double> lead_ms{0};  // read by the outputs' threads for their figures
};

struct Station {
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<std::unique_ptr<Stream>> streams;
  bool started = false;
  bool opened_once = false;
  std::mutex title_lock;
  std::string title;  // the track's, for an output that joins
};

extern Station& station;

// Its figures for the report, its state changed or not; its phase, shown.
void show(Output* o, bool state_changed);
void set_phase(Output* o, Phase phase);
// What waits for it is dropped (it fell behind, or its connection went).
void drop_queue(Output* o);
// The output's own thread: logs in, sends, logs in again.
void run_output(Output* o);
