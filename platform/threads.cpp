// Threads beside the main one, on Linux: they begin with the signals the
// main thread handles blocked, and keep them so.
#include "platform/platform.h"

#include <csignal>

namespace {

// The mask the starting thread had before, put back once the new thread has
// it: each thread that starts threads keeps its own.
thread_local sigset_t mask_before;

}  // namespace

void hold_signals_for_new_thread() {
  sigset_t held;
  sigfillset(&held);
  // Faults are raised by the thread that makes them, blocked or not: leave
  // them to their usual course.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&held, fault);
  pthread_sigmask(SIG_BLOCK, &held, &mask_before);
}

void release_signals_after_new_thread() { pthread_sigmask(SIG_SETMASK, &mask_before, nullptr); }
