// The source login: the connection to the server's source port, the
// password line, the server's reply and the header lines of the stream.
#include "server_link/server_link.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

int server_socket = -1;

namespace {

constexpr int STREAM_BITRATE = 128000;

// Only the reply's first byte counts; the rest of a longer reply stays unread.
constexpr std::size_t REPLY_CAPACITY = 100;

// One line per send. A fresh connection takes these few bytes at once, so
// the time-out only guards against a server that stopped reading; a failed
// send shows up in the reply or in the first block of audio.
void send_line(int handle, const std::string& line) {
  send_bytes(handle, line.data(), line.size(), REPLY_TIMEOUT_MS);
}

bool accepts(const char* reply, long length) {
  return length > 0 && (reply[0] == 'O' || reply[0] == 'o');
}

// Closes the half-made connection so that a source retrying for ever does
// not leak a descriptor per attempt.
int fail(int handle, int code) {
  close_socket(handle);
  return code;
}

}  // namespace

int connect_to_server(const Target& target, const std::string& password,
                      const StreamIdentity& identity) {
  const char* host = target.host.c_str();
  int port = target.port;
  std::uint32_t address = 0;
  if (!resolve_ipv4(host, &address)) {
    std::printf("unknown host: %s.\n", host);
    return -2;
  }

  std::printf("Creating socket...\n");
  int handle = open_stream_socket();
  if (handle < 0) {
    std::printf("Could not create socket, exiting.\n");
    return -3;
  }

  std::printf("Connecting to server %s on port %d by socket %d\n", host, port, handle);
  if (connect_socket(handle, address, static_cast<std::uint16_t>(port & 0xFFFF)) < 0) {
    std::printf("Could not connect to %s.\n", host);
    return fail(handle, -4);
  }
  set_stream_options(handle);

  std::printf("Logging in...\n");
  send_line(handle, password + "\n");

  char reply[REPLY_CAPACITY];
  long length = receive_bytes(handle, reply, sizeof reply, REPLY_TIMEOUT_MS);
  if (length < 0) {
    std::printf("Error in read, exiting\n");
    return fail(handle, -5);
  }
  if (!accepts(reply, length)) {
    std::printf("Server says your password is invalid, damn.\n");
    return fail(handle, -6);
  }

  send_line(handle, "icy-name:" + identity.name + "\n");
  send_line(handle, "icy-genre:" + identity.genre + "\n");
  send_line(handle, "icy-url:" + identity.url + "\n");
  if (!identity.description.empty()) send_line(handle, "icy-description:" + identity.description + "\n");
  send_line(handle, std::string("icy-pub:") + (identity.is_public ? "1" : "0") + "\n");
  // The second LF is the empty line that ends the header block.
  send_line(handle, "icy-br:" + std::to_string(STREAM_BITRATE) + "\n\n");
  return handle;
}
