// The keyboard on Linux: a terminal on standard input, read without waiting.
//
// The terminal is switched to non-canonical, no-echo mode the first time a key
// is looked for while the process owns the terminal's foreground, and put back
// on every way out. Signals that end the process restore it and then end the
// process as the signal would have; a stop (Ctrl-Z) restores it first and
// takes the key mode again on continuing in the foreground.
#include "platform/platform.h"
#include "platform/deadline.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_mode{};
volatile sig_atomic_t saved = 0;     // saved_mode holds the terminal's own settings
volatile sig_atomic_t key_mode = 0;  // the terminal is in our key mode now
bool handlers_installed = false;
int input_is_terminal = -1;  // looked at once: a terminal does not appear later

// Every signal whose default action ends the process, but SIGUSR1 (a skip
// request, handled elsewhere), SIGPIPE and SIGXFSZ (ignored: a failed write
// is reported by the write). The real-time signals are added at run time.
constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM, SIGUSR2, SIGPROF,
                                  SIGVTALRM, SIGPOLL, SIGPWR, SIGSTKFLT, SIGXCPU, SIGSYS,  SIGABRT,
                                  SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGTRAP};

bool input_terminal() {
  if (input_is_terminal < 0) input_is_terminal = isatty(STDIN_FILENO) == 1;
  return input_is_terminal == 1;
}

bool in_foreground() {
  if (!input_terminal()) return false;
  pid_t owner = tcgetpgrp(STDIN_FILENO);
  return owner != -1 && owner == getpgrp();
}

void add_ending_signals(sigset_t* set) {
  for (int signal_number : ENDING_SIGNALS) sigaddset(set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(set, signal_number);
}

// Blocks the signals whose handlers change the mode, so that the main line's
// change of mode and of key_mode cannot be split by one of them; SIGTTOU and
// SIGTTIN too, so that the terminal never stops us from the background.
void block_signals(sigset_t* before) {
  sigset_t block;
  sigemptyset(&block);
  add_ending_signals(&block);
  sigaddset(&block, SIGTSTP);
  sigaddset(&block, SIGCONT);
  sigaddset(&block, SIGTTOU);
  sigaddset(&block, SIGTTIN);
  sigprocmask(SIG_BLOCK, &block, before);
}

void unblock_signals(const sigset_t& before) { sigprocmask(SIG_SETMASK, &before, nullptr); }

// TCSANOW: waiting for output to drain could hang an ending signal behind a
// terminal stopped with Ctrl-S. Called with SIGTTOU blocked, so it works from
// the background too. Async-signal-safe.
void set_mode(const termios& mode) {
  while (tcsetattr(STDIN_FILENO, TCSANOW, &mode) < 0 && errno == EINTR) {
  }
}

// Both run either in a handler or with block_signals in force.
void leave_key_mode() {
  if (key_mode && saved) {
    set_mode(saved_mode);
    key_mode = 0;
  }
}

void enter_key_mode() {
  if (key_mode || !saved || !in_foreground()) return;
  termios mode = saved_mode;
  mode.c_lflag &= ~(ICANON | ECHO);
  // Ctrl-S would stop the terminal's output, and with it every write to it:
  // while keys are read it is a key like any other.
  mode.c_iflag &= ~IXON;
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  set_mode(mode);
  key_mode = 1;
}

// Set before the handlers can use them, by the main thread alone.
constexpr int REMOVED_MOST = 4;
char removed_at_ending[REMOVED_MOST][4096] = {};
volatile sig_atomic_t killed_at_ending[KILLED_AT_ENDING] = {};

void on_ending_signal(int signal_number) {
  sigset_t before;
  block_signals(&before);
  leave_key_mode();
  for (const char* path : removed_at_ending)
    if (path[0] != '\0') unlink(path);
  for (int slot = 0; slot < KILLED_AT_ENDING; ++slot) {
    if (killed_at_ending[slot] > 0) kill(-killed_at_ending[slot], SIGKILL);
  }
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered, with its default action, once the handler returns
  unblock_signals(before);
}

void on_stop(int);

void catch_signal(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = handler;
  sigaction(signal_number, &action, nullptr);
}

void on_stop(int) {
  int kept_errno = errno;
  sigset_t before;
  block_signals(&before);
  leave_key_mode();
  unblock_signals(before);
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  // Execution resumes here after SIGCONT; on_continue has taken the key mode again.
  catch_signal(SIGTSTP, on_stop);
  errno = kept_errno;
}

void on_continue(int) {
  int kept_errno = errno;
  sigset_t before;
  block_signals(&before);
  enter_key_mode();
  unblock_signals(before);
  errno = kept_errno;
}

bool left_as_default(int signal_number) {
  struct sigaction before {};
  sigaction(signal_number, nullptr, &before);
  return !(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_DFL;
}

void install_handlers() {
  handlers_installed = true;
  std::atexit(restore_terminal);
  // A signal the parent set to be ignored (nohup, a shell without job
  // control) stays ignored; one handled already (by the sanitizers' run
  // time) keeps its handler.
  sigset_t ending;
  sigemptyset(&ending);
  add_ending_signals(&ending);
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    if (sigismember(&ending, signal_number) == 1 && left_as_default(signal_number)) {
      catch_signal(signal_number, on_ending_signal);
    }
  }
  if (left_as_default(SIGTSTP)) catch_signal(SIGTSTP, on_stop);
  catch_signal(SIGCONT, on_continue);
}

// Takes the key mode when we may; false when keys cannot come now.
bool keyboard_ready() {
  if (!in_foreground()) return false;
  if (!saved) {
    if (tcgetattr(STDIN_FILENO, &saved_mode) < 0) return false;
    saved = 1;
  }
  if (!handlers_installed) install_handlers();
  sigset_t before;
  block_signals(&before);
  enter_key_mode();
  bool ready = key_mode;
  unblock_signals(before);
  return ready;
}

bool byte_waiting() {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN);
}

// How many bytes follow a UTF-8 lead byte.
int continuation_count(unsigned char lead) {
  if (lead >= 0xF0) return 3;
  if (lead >= 0xE0) return 2;
  if (lead >= 0xC0) return 1;
  return 0;
}

}  // namespace

int sleep_or_wake(int ms, bool* woken) {
  *woken = false;
  if (ms <= 0) return 0;
  timespec until = deadline_after_ms(ms);
  if (key_mode || keyboard_ready()) {
    timespec left = time_left(until);
    if (left.tv_sec < 0) return 0;
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    int ready = ppoll(&entry, 1, &left, nullptr);
    if (ready == 0) return 0;
    if ((ready > 0 && (entry.revents & POLLIN)) || (ready < 0 && errno == EINTR)) {
      *woken = true;
      return 0;
    }
    // A terminal hung up or in error wakes nobody: the rest is slept.
  }
  int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  if (result == EINTR) {
    *woken = true;
    return 0;
  }
  return result;
}

bool key_waiting() {
  // In key mode one poll is the whole test; a stop or a move to the
  // background leaves key mode through the signal handlers.
  if (key_mode) return byte_waiting();
  if (!keyboard_ready()) return false;
  return byte_waiting();
}

int read_key() {
  if (!keyboard_ready()) return 0;
  // With SIGTTIN blocked a read from the background fails instead of stopping
  // the process, should the terminal change hands after the test.
  sigset_t before;
  block_signals(&before);
  unsigned char first = 0;
  if (read(STDIN_FILENO, &first, 1) != 1) first = 0;
  unsigned char rest[32];
  if (first == 27) {
    // The rest of an escape sequence arrives with its first byte: take it all.
    while (byte_waiting() && read(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
  } else if (int more = continuation_count(first); more > 0) {
    // One character of several bytes is one key.
    while (more > 0 && byte_waiting() && read(STDIN_FILENO, rest, 1) == 1) --more;
  }
  unblock_signals(before);
  return first;
}

void restore_terminal() {
  sigset_t before;
  block_signals(&before);
  leave_key_mode();
  unblock_signals(before);
}

void remove_at_ending_signal(const std::string& path) {
  // Without a terminal the handlers are not there yet: an ending signal
  // would end the process before the file could go.
  if (!handlers_installed) install_handlers();
  sigset_t before;
  block_signals(&before);
  for (char* slot : removed_at_ending) {
    if (slot[0] != '\0' || path.empty() || path.size() >= sizeof removed_at_ending[0]) continue;
    std::memcpy(slot, path.c_str(), path.size() + 1);
    break;
  }
  unblock_signals(before);
}

void kill_at_ending_signal(int slot, int group) {
  if (slot < 0 || slot >= KILLED_AT_ENDING) return;
  if (!handlers_installed) install_handlers();
  killed_at_ending[slot] = group;
}
