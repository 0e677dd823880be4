// The platform services on Linux: the clock, sleep and the thread's priority.
#include "platform/platform.h"
#include "platform/deadline.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A modest real-time level: high enough to pace ahead of ordinary work,
// well below the top levels that belong to the kernel's own threads.
constexpr int REALTIME_PRIORITY = 10;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void raise_thread_priority() {
  sched_param param{};
  param.sched_priority = REALTIME_PRIORITY;
  if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return;
  // Without the privilege a lower real-time level may still be allowed.
  rlimit allowed{};
  if (getrlimit(RLIMIT_RTPRIO, &allowed) == 0 && allowed.rlim_cur > 0 &&
      allowed.rlim_cur < static_cast<rlim_t>(REALTIME_PRIORITY)) {
    param.sched_priority = static_cast<int>(allowed.rlim_cur);
    if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return;
  }
  // Not permitted: the best nice level that is, if better than the present one.
  errno = 0;
  int present = getpriority(PRIO_PROCESS, 0);
  if (present == -1 && errno != 0) present = 20;
  for (int nice_level = -20; nice_level < present; ++nice_level) {
    if (setpriority(PRIO_PROCESS, 0, nice_level) == 0) return;
  }
}

// A core file, as a watchdog's kill writes one, would hold the password.
void keep_out_of_core_dumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

MsCount ms_count() {
  return static_cast<MsCount>(static_cast<std::uint64_t>(monotonic_ns() / 1000000));
}

std::int64_t us_count() { return monotonic_ns() / 1000; }

timespec deadline_after_ms(int ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  return until;
}

timespec time_left(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += 1000000000;
  }
  return left;
}

int sleep_ms(int ms) {
  if (ms <= 0) return 0;
  timespec until = deadline_after_ms(ms);
  // An absolute deadline: a signal cannot make the sleep shorter or longer.
  int result = 0;
  while ((result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr)) == EINTR) {
  }
  return result;
}

long descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(limit.rlim_cur);
}

std::int64_t calendar_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) + (now.tv_nsec >= 500000000 ? 1 : 0);
}

std::int64_t calendar_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void use_normal_priority() {
  sched_param param{};
  sched_setscheduler(0, SCHED_OTHER, &param);
  setpriority(PRIO_PROCESS, 0, 0);
}

std::uint32_t random_seed() {
  std::uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
  // No entropy yet (early boot): the process and the instant still differ between sources.
  return static_cast<std::uint32_t>(monotonic_ns()) ^ (static_cast<std::uint32_t>(getpid()) << 16);
}
