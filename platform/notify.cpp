// Notes to the service manager: systemd's notification protocol, one
// datagram of NAME=VALUE lines to the AF_UNIX socket named by $NOTIFY_SOCKET
// (a path, or an abstract name written with a leading '@'). Written here
// rather than taken from libsystemd: sd_notify brings libsystemd and six
// libraries more (gcrypt, lzma, zstd, lz4, cap, gpg-error), measured at
// 0.7 to 0.9 MB more proportional and 0.4 to 0.9 MB more private memory in
// a streaming process that keeps under 4 MiB.
#include "platform/platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int note_socket = -1;
sockaddr_un note_address{};
socklen_t note_address_length = 0;

// $WATCHDOG_USEC in whole milliseconds, when it is meant for this process.
int watchdog_period_ms() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return 0;
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && *pid != '\0' && std::strtoll(pid, nullptr, 10) != getpid()) return 0;
  char* end = nullptr;
  long long value = std::strtoll(usec, &end, 10);
  if (*end != '\0' || value <= 0) return 0;
  long long ms = value / 1000;
  return ms > 0 && ms < (1LL << 30) ? static_cast<int>(ms) : 0;
}

}  // namespace

int open_service_notes() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || note_socket >= 0) return note_socket >= 0 ? watchdog_period_ms() : 0;
  std::size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length < 2 || length >= sizeof note_address.sun_path)
    return 0;
  note_address = {};
  note_address.sun_family = AF_UNIX;
  std::memcpy(note_address.sun_path, name, length);
  if (name[0] == '@') note_address.sun_path[0] = '\0';  // abstract: no terminating NUL counted
  note_address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  note_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return note_socket >= 0 ? watchdog_period_ms() : 0;
}

bool send_service_note(const std::string& text) {
  if (note_socket < 0) return false;
  for (;;) {
    ssize_t sent = sendto(note_socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&note_address), note_address_length);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}
