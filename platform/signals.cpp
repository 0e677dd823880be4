// The signals of a service: SIGUSR1 asks for a skip, SIGUSR2 for the title
// to be sent again, SIGHUP (with no terminal on standard input) for a
// playlist reload. The handlers only set
// flags, which the pacing and the pass loop read between blocks and tracks.
#include "platform/platform.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unistd.h>

namespace {

constexpr int SERVICE_SIGNALS[] = {SIGHUP, SIGUSR1, SIGUSR2};
// Which of SERVICE_SIGNALS start-up holds back (bit i for the i-th), carried
// over a start again in the environment: the new start finds them all blocked.
constexpr const char* HELD = "TORVANE_HELD_SIGNALS";
sigset_t held;
bool holding = false;

// Lock-free atomics: set by a handler or by another thread (the control
// socket's), taken by the streaming thread.
std::atomic<bool> skip_requested{false};
std::atomic<bool> reload_requested{false};
std::atomic<bool> title_again_requested{false};

void on_skip(int) { skip_requested = true; }
void on_reload(int) { reload_requested = true; }
void on_title_again(int) { title_again_requested = true; }

bool ignored(int signal_number) {
  struct sigaction before {};
  sigaction(signal_number, nullptr, &before);
  return before.sa_handler == SIG_IGN;
}

// SA_RESTART: a sleep or a send goes on after the flag is set; the flag is
// looked at after the block's sleep, as a key is.
void catch_signal(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = handler;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void hold_service_signals() {
  sigset_t all;
  sigemptyset(&all);
  for (int number : SERVICE_SIGNALS) sigaddset(&all, number);
  sigset_t before;
  if (sigprocmask(SIG_BLOCK, &all, &before) != 0) return;
  const char* carried = std::getenv(HELD);
  unsigned bits = 0;
  if (carried != nullptr) {
    bits = static_cast<unsigned>(std::strtoul(carried, nullptr, 10));
  } else {
    for (unsigned i = 0; i < std::size(SERVICE_SIGNALS); ++i) {
      if (!sigismember(&before, SERVICE_SIGNALS[i])) bits |= 1u << i;
    }
  }
  sigemptyset(&held);
  for (unsigned i = 0; i < std::size(SERVICE_SIGNALS); ++i) {
    if (bits & (1u << i)) sigaddset(&held, SERVICE_SIGNALS[i]);
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u", bits);
  setenv(HELD, text, 1);
  holding = true;
}

void watch_service_signals() {
  if (!ignored(SIGUSR1)) catch_signal(SIGUSR1, on_skip);
  if (!ignored(SIGUSR2)) catch_signal(SIGUSR2, on_title_again);
  // On a terminal a hang-up means the terminal is gone: the program ends,
  // and the keyboard code puts the terminal back first.
  if (!isatty(STDIN_FILENO) && !ignored(SIGHUP)) catch_signal(SIGHUP, on_reload);
  if (!holding) return;
  // What came meanwhile is taken now, by the handlers just set.
  unsetenv(HELD);
  holding = false;
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

bool take_skip_request() { return skip_requested.exchange(false); }

bool reload_waiting() { return reload_requested.load(); }

bool take_reload_request() { return reload_requested.exchange(false); }

bool take_title_again_request() { return title_again_requested.exchange(false); }

void ask_skip() { skip_requested = true; }

void ask_reload() { reload_requested = true; }
