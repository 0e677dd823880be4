// Running a program to answer a question: spawned directly (no shell) in a
// process group of its own, its standard output read up to a bound, its
// standard error passed on line by line, and the whole group killed at its
// deadline. Real on every build, with a clock of its own: the fake clock of
// the unit tests does not move for a real child.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A line of standard error longer than this is passed on in pieces.
constexpr std::size_t ERROR_LINE_MAX = 1000;
// Without a process descriptor to wait on, the exit is looked for this often.
constexpr int EXIT_LOOK_MS = 20;

std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void close_descriptor(int* descriptor) {
  if (*descriptor >= 0) close(*descriptor);
  *descriptor = -1;
}

void pass_on_errors(ProgramRun* run, bool at_end) {
  std::string& pending = run->error_line;
  for (;;) {
    std::size_t end = pending.find('\n');
    bool whole = end != std::string::npos && end <= ERROR_LINE_MAX;
    if (!whole && pending.size() < ERROR_LINE_MAX && !(at_end && !pending.empty())) return;
    std::size_t cut = whole ? end : std::min(pending.size(), ERROR_LINE_MAX);
    std::string line = pending.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pending.erase(0, whole ? end + 1 : cut);
    if (run->keep_errors) {
      if (!line.empty()) run->last_error = remove_controls(line);
      run->error_tail += line + "\n";
      if (run->error_tail.size() > ERROR_TAIL_BYTES) run->error_tail.erase(0, run->error_tail.size() - ERROR_TAIL_BYTES);
      continue;
    }
    clear_status();
    print_event("%s%s\n", run->error_prefix.c_str(), remove_controls(line).c_str());
  }
}

// Reads what the descriptor holds now. False at its end (or an error).
bool read_output(ProgramRun* run) {
  std::size_t room = PROGRAM_OUTPUT_MAX - run->output.size();
  char piece[PROGRAM_OUTPUT_MAX];
  ssize_t got = read(run->out, piece, room);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  run->output.append(piece, static_cast<std::size_t>(got));
  if (run->output.size() >= PROGRAM_OUTPUT_MAX) {
    // No more is read: the program's further writes fail.
    run->output_cut = true;
    return false;
  }
  return true;
}

bool read_errors(ProgramRun* run) {
  char piece[4096];
  ssize_t got = read(run->err, piece, sizeof piece);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  run->error_line.append(piece, static_cast<std::size_t>(got));
  pass_on_errors(run, false);
  return true;
}

// The pipes' remains once the program has ended: what is in them now, not
// what a child it left behind may write later.
void drain(ProgramRun* run) {
  if (run->out >= 0) {
    fcntl(run->out, F_SETFL, O_NONBLOCK);
    while (read_output(run)) {
      pollfd one{run->out, POLLIN, 0};
      if (poll(&one, 1, 0) <= 0) break;
    }
  }
  if (run->err >= 0) {
    fcntl(run->err, F_SETFL, O_NONBLOCK);
    while (read_errors(run)) {
      pollfd one{run->err, POLLIN, 0};
      if (poll(&one, 1, 0) <= 0) break;
    }
  }
  close_descriptor(&run->out);
  close_descriptor(&run->err);
  pass_on_errors(run, true);
}

void record_status(ProgramRun* run, int status) {
  if (WIFEXITED(status)) {
    run->ending = ProgramEnding::EXITED;
    run->status = WEXITSTATUS(status);
  } else {
    run->ending = ProgramEnding::SIGNALLED;
    run->status = WTERMSIG(status);
  }
}

}  // namespace

int start_program(const std::string& path, const std::string& folder,
                  const std::vector<std::string>& environment, const std::string& error_prefix,
                  ProgramRun* run) {
  ProgramSpec spec;
  spec.path = path;
  spec.folder = folder;
  spec.environment = environment;
  spec.error_prefix = error_prefix;
  return start_program(spec, run);
}

int start_program(const ProgramSpec& spec, ProgramRun* run) {
  *run = ProgramRun{};
  run->error_prefix = spec.error_prefix;
  run->keep_errors = spec.keep_errors;
  bool read_out = spec.output_file < 0;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (read_out && pipe2(out, O_CLOEXEC) < 0) return errno;
  if (pipe2(err, O_CLOEXEC) < 0) {
    int reason = errno;
    if (read_out) {
      close(out[0]);
      close(out[1]);
    }
    return reason;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, read_out ? out[1] : spec.output_file, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, spec.folder.c_str());

  // The program starts as from a shell: its own process group (so that its
  // children die with it at the deadline), no signal blocked or ignored,
  // the normal scheduling policy rather than the stream's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  sched_param normal{};
  posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
  posix_spawnattr_setschedparam(&attributes, &normal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSCHEDULER);

  std::vector<char*> argv{const_cast<char*>(spec.path.c_str())};
  for (const std::string& each : spec.arguments) argv.push_back(const_cast<char*>(each.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& each : spec.environment) envp.push_back(const_cast<char*>(each.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int reason = posix_spawn(&pid, spec.path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (read_out) close(out[1]);
  close(err[1]);
  if (reason != 0) {
    if (read_out) close(out[0]);
    close(err[0]);
    return reason;
  }
  // Set from outside as soon as it runs: posix_spawn has no attribute for
  // them. The moments before are the program's loading, not its work.
  if (spec.lowest_priority) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19);
    constexpr int IOPRIO_WHO_PROCESS = 1;
    constexpr int IOPRIO_CLASS_IDLE = 3;
    constexpr int IOPRIO_CLASS_SHIFT = 13;
    syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, pid, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
  }
  if (spec.memory_bytes > 0) {
    rlimit bound{static_cast<rlim_t>(spec.memory_bytes), static_cast<rlim_t>(spec.memory_bytes)};
    prlimit(pid, RLIMIT_AS, &bound, nullptr);
  }
  run->pid = pid;
  run->out = read_out ? out[0] : -1;
  run->err = err[0];
  run->exit_watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return 0;
}

void finish_program(ProgramRun* run, int timeout_ms) {
  if (run->pid <= 0) return;
  std::int64_t deadline = now_ms() + timeout_ms;
  bool exited = false;
  int status = 0;
  while (!exited) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd watched[3];
    nfds_t count = 0;
    if (run->out >= 0) watched[count++] = {run->out, POLLIN, 0};
    if (run->err >= 0) watched[count++] = {run->err, POLLIN, 0};
    if (run->exit_watch >= 0) watched[count++] = {run->exit_watch, POLLIN, 0};
    int wait = static_cast<int>(left);
    if (run->exit_watch < 0 && wait > EXIT_LOOK_MS) wait = EXIT_LOOK_MS;
    int ready = poll(watched, count, wait);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (watched[i].revents == 0) continue;
      if (watched[i].fd == run->out && !read_output(run)) close_descriptor(&run->out);
      if (watched[i].fd == run->err && !read_errors(run)) close_descriptor(&run->err);
    }
    pid_t done = waitpid(run->pid, &status, WNOHANG);
    if (done == run->pid) exited = true;
    if (done < 0 && errno == ECHILD) {
      exited = true;
      status = 0;
    }
  }
  if (exited) {
    record_status(run, status);
  } else {
    stop_program(run->pid);
    while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    run->ending = ProgramEnding::TIMED_OUT;
    run->status = 0;
  }
  drain(run);
  close_descriptor(&run->exit_watch);
  run->pid = -1;
}

void stop_program(int pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}
