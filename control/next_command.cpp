// The next track from a program of the station's own (--next-command), run
// by a thread beside the stream: the streaming thread only asks, as soon as
// a track starts, and takes the answer when the track ends, so that a slow
// program costs no gap while it answers within the track's length.
#include "control/control.h"

#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// The program's whole environment, beside TORVANE_STATION, TORVANE_PREVIOUS
// and the service's STATE_DIRECTORY.
const char* const COMMAND_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const ERROR_PREFIX = "next-command: ";

// A run goes IDLE, ASKED (waiting for the thread), UNDER_WAY, then FINISHED
// (its answer in answer) until taken.
enum class Stage { IDLE, ASKED, UNDER_WAY, FINISHED };

struct CommandWorker {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool stopping = false;
  Stage stage = Stage::IDLE;
  NextCommand command;
  std::string previous;
  CommandAnswer answer;
  int running = -1;  // the process of the run under way, for stop to kill

  ~CommandWorker() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
      stop_program(running);
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

CommandWorker worker;

CommandAnswer run_once(const NextCommand& command, const std::string& previous) {
  std::vector<std::string> environment{COMMAND_PATH, "TORVANE_STATION=" + command.station,
                                       "TORVANE_PREVIOUS=" + previous};
  // Under a unit with StateDirectory= the one folder the program may write
  // in besides /tmp: where a next-command keeps what it must remember.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0')
    environment.push_back(std::string("STATE_DIRECTORY=") + state);
  ProgramRun run;
  int reason = start_program(command.path, command.folder, environment, ERROR_PREFIX, &run);
  if (reason != 0) {
    CommandAnswer answer;
    answer.problem = std::string("cannot be run: ") + std::strerror(reason);
    return answer;
  }
  {
    std::lock_guard<std::mutex> held(worker.lock);
    worker.running = worker.stopping ? -1 : run.pid;
    if (worker.stopping) stop_program(run.pid);
  }
  finish_program(&run, command.timeout_ms);
  {
    std::lock_guard<std::mutex> held(worker.lock);
    worker.running = -1;
  }
  return read_command_answer(run, command.folder, command.timeout_ms);
}

void run_worker() {
  use_normal_priority();
  std::unique_lock<std::mutex> held(worker.lock);
  for (;;) {
    worker.wake.wait(held, [] { return worker.stopping || worker.stage == Stage::ASKED; });
    if (worker.stopping) return;
    worker.stage = Stage::UNDER_WAY;
    NextCommand command = worker.command;
    std::string previous = worker.previous;
    held.unlock();
    CommandAnswer answer = run_once(command, previous);
    // Its file is converted while the track before it plays.
    if (!answer.file.empty()) convert_ahead(answer.file);
    held.lock();
    worker.answer = answer;
    worker.stage = Stage::FINISHED;
    worker.wake.notify_all();
  }
}

}  // namespace

int find_next_command(const std::string& given, NextCommand* command) {
  char resolved[PATH_MAX];
  if (realpath(given.c_str(), resolved) == nullptr) return errno;
  FileIdentity facts = file_identity(resolved);
  std::int64_t size = 0;
  int file = open_regular_file(resolved, &size);
  if (file < 0) return facts.exists ? EINVAL : ENOENT;
  close_file(file);
  if (access(resolved, X_OK) != 0) return errno;
  command->path = resolved;
  // realpath gives an absolute path: there is a slash, at worst the first byte.
  const char* slash = std::strrchr(resolved, '/');
  command->folder = slash == resolved ? std::string("/") : std::string(resolved, static_cast<std::size_t>(slash - resolved));
  return 0;
}

CommandAnswer read_command_answer(const ProgramRun& run, const std::string& folder, int timeout_ms) {
  CommandAnswer answer;
  if (run.ending == ProgramEnding::TIMED_OUT) {
    answer.problem = "ran longer than " + std::to_string(timeout_ms / 1000) + " s and was stopped";
    return answer;
  }
  // A program that went on writing after the bytes read dies of that, by our
  // doing; a shell whose pipeline's writer died so ends with 128 + SIGPIPE.
  bool cut_off = run.output_cut && ((run.ending == ProgramEnding::SIGNALLED && run.status == SIGPIPE) ||
                                    (run.ending == ProgramEnding::EXITED && run.status == 128 + SIGPIPE));
  if (run.ending == ProgramEnding::SIGNALLED && !cut_off) {
    answer.problem = "was ended by signal " + std::to_string(run.status);
    return answer;
  }
  if (run.ending == ProgramEnding::EXITED && run.status != 0 && !cut_off) {
    answer.problem = "ended with status " + std::to_string(run.status);
    return answer;
  }
  const std::string& out = run.output;
  std::size_t end = out.find('\n');
  if (end == std::string::npos && run.output_cut) {
    answer.problem = "printed a first line longer than " + std::to_string(PROGRAM_OUTPUT_MAX) + " bytes";
    return answer;
  }
  std::string file = out.substr(0, end);
  while (!file.empty() && file.back() == '\r') file.pop_back();
  if (file.empty()) {
    answer.problem = "named no file";
    return answer;
  }
  answer.file = file[0] == '/' ? file : folder + (folder == "/" ? "" : "/") + file;
  if (end != std::string::npos) {
    std::size_t title_end = out.find('\n', end + 1);
    answer.title = out.substr(end + 1, title_end == std::string::npos ? std::string::npos : title_end - end - 1);
    while (!answer.title.empty() && answer.title.back() == '\r') answer.title.pop_back();
  }
  return answer;
}

void ask_next_command(const NextCommand& command, const std::string& previous) {
  std::lock_guard<std::mutex> held(worker.lock);
  if (worker.stage != Stage::IDLE) return;
  worker.stage = Stage::ASKED;
  worker.command = command;
  worker.previous = previous;
  if (!worker.thread.joinable()) {
    worker.stopping = false;
    hold_signals_for_new_thread();
    worker.thread = std::thread(run_worker);
    release_signals_after_new_thread();
  }
  worker.wake.notify_all();
}

bool next_command_asked() {
  std::lock_guard<std::mutex> held(worker.lock);
  return worker.stage != Stage::IDLE;
}

bool take_next_command_answer(int wait_ms, CommandAnswer* answer, bool keep) {
  std::unique_lock<std::mutex> held(worker.lock);
  if (worker.stage == Stage::IDLE) return false;
  if (!worker.wake.wait_for(held, std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0),
                            [] { return worker.stage == Stage::FINISHED; }))
    return false;
  *answer = worker.answer;
  if (!keep) worker.stage = Stage::IDLE;
  return true;
}

void stop_next_command() { worker.stop(); }
