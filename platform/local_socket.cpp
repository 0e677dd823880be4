// Local stream sockets: a station's control socket and the client that asks
// it. Every handle is non-blocking and closed on exec, so that a program the
// station runs never inherits one. Real on every build.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Makes, connects and polls AF_UNIX stream sockets named by a path, with failures told as an errno
// value in reason or as a small negative number. Listening and connecting both build their address
// here, then take a handle from new_socket; listening also connects to its own path as a probe
// before it binds. As no handle blocks, callers pair accepts, reads and writes with
// wait_for_handles, and a byte in the wake pipe ends that wait when the pipe's read end is among
// the watches.
bool socket_address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the memset has already put there: of
  // Linux's 108 bytes, 107 can be used.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

int new_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Connects handle to path, waiting at most timeout_ms. 0, or the errno value.
int connect_within(int handle, const sockaddr_un& address, int timeout_ms) {
  if (connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN) return errno;
  pollfd watch{handle, POLLOUT, 0};
  int ready = poll(&watch, 1, timeout_ms);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int fault = 0;
  socklen_t length = sizeof fault;
  getsockopt(handle, SOL_SOCKET, SO_ERROR, &fault, &length);
  return fault;
}

}  // namespace

int listen_local_socket(const std::string& path, unsigned mode, int* reason) {
  sockaddr_un address;
  if (!socket_address(path, &address)) {
    *reason = ENAMETOOLONG;
    return -1;
  }
  struct stat facts {};
  // lstat judges a symbolic link itself, not its target, so a link here is refused with EEXIST.
  if (lstat(path.c_str(), &facts) == 0) {
    if (!S_ISSOCK(facts.st_mode)) {
      *reason = EEXIST;
      return -1;
    }
    // A socket that answers belongs to a running station; one that does not
    // is left over from a station that was killed, and is replaced.
    int probe = new_socket();
    bool answered = probe >= 0 && connect_within(probe, address, 1000) == 0;
    // The running station sees the probe as a client that hangs up without a word.
    if (probe >= 0) close(probe);
    if (answered) {
      *reason = EADDRINUSE;
      return -1;
    }
    // bind fails on a name that exists, even one nobody listens on.
    unlink(path.c_str());
  }
  int handle = new_socket();
  if (handle < 0) {
    *reason = errno;
    return -1;
  }
  // The order matters: bind makes the file with a mode cut by the umask, and connects are refused
  // until listen, so no client gets in before chmod has set the mode.
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), mode) != 0 || listen(handle, 64) != 0) {
    *reason = errno;
    close(handle);
    return -1;
  }
  return handle;
}

int accept_local_client(int listener) {
  // On Linux an accepted socket does not inherit the listener's flags, so they are given again.
  int handle = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return handle >= 0 ? handle : -1;
}

int connect_local_socket(const std::string& path, int timeout_ms, int* reason) {
  sockaddr_un address;
  if (!socket_address(path, &address)) {
    *reason = ENAMETOOLONG;
    return -1;
  }
  int handle = new_socket();
  if (handle < 0) {
    *reason = errno;
    return -1;
  }
  *reason = connect_within(handle, address, timeout_ms);
  if (*reason != 0) {
    close(handle);
    return -1;
  }
  return handle;
}

// 0 is the peer's end, -1 means try again later, -2 a failure.
long read_local(int handle, void* buffer, std::size_t capacity) {
  ssize_t got = recv(handle, buffer, capacity, 0);
  if (got >= 0) return static_cast<long>(got);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

// May take fewer bytes than length; the caller goes on from the count returned.
long write_local(int handle, const void* data, std::size_t length) {
  ssize_t put = send(handle, data, length, MSG_NOSIGNAL);
  if (put >= 0) return static_cast<long>(put);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

void close_local(int handle) {
  if (handle >= 0) close(handle);
}

void remove_local_socket(const std::string& path) {
  struct stat facts {};
  if (lstat(path.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode)) unlink(path.c_str());
}

// Returns 0 for a time-out and for a failed poll (EINTR, say) alike, and clears every watch's
// answers then, so that none is left from an earlier wait.
int wait_for_handles(std::vector<HandleWatch>* watches, int timeout_ms) {
  std::vector<pollfd> polled;
  polled.reserve(watches->size());
  for (const HandleWatch& watch : *watches)
    polled.push_back({watch.handle, static_cast<short>((watch.want_read ? POLLIN : 0) | (watch.want_write ? POLLOUT : 0)), 0});
  int ready = poll(polled.data(), polled.size(), timeout_ms);
  for (std::size_t i = 0; i < polled.size(); ++i) {
    HandleWatch& watch = (*watches)[i];
    short events = ready > 0 ? polled[i].revents : 0;
    // A hang-up counts as readable, so that the caller reads and meets the end.
    watch.readable = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
    watch.writable = (events & (POLLOUT | POLLERR)) != 0;
  }
  return ready < 0 ? 0 : ready;
}

bool open_wake_pipe(int* read_end, int* write_end) {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  *read_end = ends[0];
  *write_end = ends[1];
  return true;
}

void wake_pipe(int write_end) {
  char byte = 1;
  ssize_t put = write(write_end, &byte, 1);
  (void)put;  // a full pipe already wakes the reader
}

void drain_wake_pipe(int read_end) {
  char bytes[64];
  // Ends only because the read end is non-blocking. Many wakes become one: 100 bytes go in reads
  // of 64 and 36, and the third finds none.
  while (read(read_end, bytes, sizeof bytes) > 0) {
  }
}
