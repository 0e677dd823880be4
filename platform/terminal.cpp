// The keyboard on Linux: a terminal on standard input, read without waiting.
//
// The terminal is switched to non-canonical, no-echo mode the first time a key
// is looked for while the process owns the terminal's foreground, and put back
// on every way out. Signals that end the process restore it and then end the
// process as the signal would have; a stop (Ctrl-Z) restores it first and
// takes the key mode again on continuing in the foreground.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_mode{};
volatile sig_atomic_t saved = 0;     // saved_mode holds the terminal's own settings
volatile sig_atomic_t key_mode = 0;  // the terminal is in our key mode now
bool handlers_installed = false;

bool in_foreground() {
  if (!isatty(STDIN_FILENO)) return false;
  pid_t owner = tcgetpgrp(STDIN_FILENO);
  return owner != -1 && owner == getpgrp();
}

// tcsetattr from the background would stop the process with SIGTTOU unless
// that signal is blocked; block it for the call. Async-signal-safe.
void set_mode(const termios& mode) {
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  sigprocmask(SIG_BLOCK, &block, &before);
  while (tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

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
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  set_mode(mode);
  key_mode = 1;
}

void on_ending_signal(int signal_number) {
  int kept_errno = errno;
  leave_key_mode();
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
  errno = kept_errno;
}

void on_stop(int) {
  int kept_errno = errno;
  leave_key_mode();
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  // Execution resumes here after SIGCONT; on_continue has taken the key mode again.
  ::signal(SIGTSTP, on_stop);
  errno = kept_errno;
}

void on_continue(int) {
  int kept_errno = errno;
  enter_key_mode();
  errno = kept_errno;
}

void install_handlers() {
  handlers_installed = true;
  std::atexit(restore_terminal);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = on_ending_signal;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction before {};
    sigaction(signal_number, nullptr, &before);
    if (before.sa_handler == SIG_IGN) continue;  // keep what the parent chose (nohup)
    sigaction(signal_number, &action, nullptr);
  }
  action.sa_handler = on_stop;
  sigaction(SIGTSTP, &action, nullptr);
  action.sa_handler = on_continue;
  sigaction(SIGCONT, &action, nullptr);
}

// Takes the key mode when we may; false when keys cannot come now.
bool keyboard_ready() {
  if (!in_foreground()) return false;
  if (!saved) {
    if (tcgetattr(STDIN_FILENO, &saved_mode) < 0) return false;
    saved = 1;
  }
  if (!handlers_installed) install_handlers();
  enter_key_mode();
  return key_mode;
}

}  // namespace

bool key_waiting() {
  if (!keyboard_ready()) return false;
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN);
}

int read_key() {
  unsigned char first = 0;
  if (!keyboard_ready() || read(STDIN_FILENO, &first, 1) != 1) return 0;
  if (first == 27) {
    // The rest of an escape sequence arrives with its first byte: take it all.
    unsigned char rest[32];
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    while (poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) &&
           read(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
  }
  return first;
}

void restore_terminal() {
  leave_key_mode();
}
