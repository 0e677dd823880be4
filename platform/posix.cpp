// The platform services on Linux: clock, sleep, priority and sockets.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// Waits until handle is ready for events or until deadline_ns; false on time-out.
bool wait_ready(int handle, short events, std::int64_t deadline_ns) {
  for (;;) {
    std::int64_t left_ns = deadline_ns - monotonic_ns();
    if (left_ns <= 0) return false;
    pollfd entry{handle, events, 0};
    int wait_ms = static_cast<int>((left_ns + 999999) / 1000000);
    int ready = poll(&entry, 1, wait_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the call itself report the error
  }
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

MsCount ms_count() {
  return static_cast<MsCount>(static_cast<std::uint64_t>(monotonic_ns() / 1000000));
}

void sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  // An absolute deadline: a signal cannot make the sleep shorter or longer.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

std::int64_t calendar_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) + (now.tv_nsec >= 500000000 ? 1 : 0);
}

bool resolve_ipv4(const char* host, std::uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

int open_stream_socket() {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int connect_socket(int handle, std::uint32_t address, std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  if (connect(handle, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  if (errno != EINTR) return -1;
  // An interrupted connect goes on by itself (calling it again would fail
  // with EALREADY): wait for it to finish and take its outcome.
  for (;;) {
    pollfd entry{handle, POLLOUT, 0};
    int ready = poll(&entry, 1, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return -1;
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &size) < 0 || failure != 0) return -1;
  return 0;
}

void set_stream_options(int handle) {
  int on = 1;
  setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int send_buffer = 100000;
  setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  // Each send is a whole line or a whole block: hold none of it back waiting
  // for an acknowledgement, or the login's lines arrive together with the
  // first block, and every block late by the peer's delayed acknowledgement.
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long send_bytes(int handle, const void* data, std::size_t length, int timeout_ms) {
  if (handle < 0) return -1;
  const char* next = static_cast<const char*>(data);
  std::size_t left = length;
  std::int64_t deadline_ns = monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  while (left > 0) {
    ssize_t sent = send(handle, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      next += sent;
      left -= static_cast<std::size_t>(sent);
      // Progress restarts the time-out: only a peer that stops reading trips it.
      deadline_ns = monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(handle, POLLOUT, deadline_ns)) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<long>(length);
}

long receive_bytes(int handle, void* buffer, std::size_t capacity, int timeout_ms) {
  if (handle < 0) return -1;
  std::int64_t deadline_ns = monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  for (;;) {
    if (!wait_ready(handle, POLLIN, deadline_ns)) return -1;
    ssize_t got = recv(handle, buffer, capacity, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

void close_socket(int handle) {
  if (handle >= 0) close(handle);
}
