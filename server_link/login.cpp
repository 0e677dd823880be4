// The source login: the connection to the server's source port, the
// password line, the server's reply and the header lines of the stream.
#include "server_link/server_link.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

Connection server_connection;

namespace {

constexpr int STREAM_BITRATE = 128000;

// Only the reply's first byte counts; the rest of a longer reply stays unread.
constexpr std::size_t REPLY_CAPACITY = 100;

// One line per send. A fresh connection takes these few bytes at once, so
// the time-out only guards against a server that stopped reading; a failed
// send shows up in the reply or in the first block of audio.
void send_line(const Connection& connection, const std::string& line) {
  send_bytes(connection, line.data(), line.size(), REPLY_TIMEOUT_MS);
}

bool accepts(const char* reply, long length) {
  return length > 0 && (reply[0] == 'O' || reply[0] == 'o');
}

// Closes the half-made connection so that a source retrying for ever does
// not leak a descriptor (or a TLS session) per attempt.
Connection fail(Connection* connection, int code) {
  close_connection(connection);
  connection->socket = code;
  return *connection;
}

}  // namespace

int open_server_connection(const Target& target, bool show_progress, Connection* connection) {
  *connection = Connection{};
  const char* host = target.host.c_str();
  int port = target.port;
  std::vector<NetAddress> addresses;
  if (!resolve_host(host, static_cast<std::uint16_t>(port & 0xFFFF), &addresses)) {
    print_event("unknown host: %s.\n", host);
    return -2;
  }

  if (show_progress) print_event("Creating socket...\n");
  bool socket_made = false;
  for (const NetAddress& address : addresses) {
    int handle = open_stream_socket(address);
    if (handle < 0) continue;  // this family may be missing here; the next may do
    socket_made = true;
    if (show_progress) {
      print_event("Connecting to server %s on port %d by socket %d\n", host, port, handle);
    }
    if (connect_socket(handle, address, CONNECT_TIMEOUT_MS) == 0) {
      connection->socket = handle;
      break;
    }
    close_socket(handle);
  }
  if (connection->socket < 0) {
    if (!socket_made) {
      print_event("Could not create socket, exiting.\n");
      return -3;
    }
    print_event("Could not connect to %s.\n", host);
    return -4;
  }
  set_stream_options(connection->socket);

  if (target.tls) {
    std::string reason;
    if (start_tls(connection, host, target.ca_file.c_str(), TLS_HANDSHAKE_TIMEOUT_MS, &reason) < 0) {
      print_event("%s\n", reason.c_str());
      close_connection(connection);
      return -4;
    }
  }
  return 0;
}

Connection connect_to_server(const Target& target, const std::string& password,
                             const StreamIdentity& identity) {
  Connection connection;
  int opened = open_server_connection(target, true, &connection);
  if (opened < 0) return fail(&connection, opened);

  print_event("Logging in...\n");
  send_line(connection, password + "\n");

  char reply[REPLY_CAPACITY];
  long length = receive_bytes(connection, reply, sizeof reply, REPLY_TIMEOUT_MS);
  if (length < 0) {
    print_event("Error in read, exiting\n");
    return fail(&connection, -5);
  }
  if (!accepts(reply, length)) {
    print_event("Server says your password is invalid, damn.\n");
    return fail(&connection, -6);
  }

  send_line(connection, "icy-name:" + identity.name + "\n");
  send_line(connection, "icy-genre:" + identity.genre + "\n");
  send_line(connection, "icy-url:" + identity.url + "\n");
  if (!identity.description.empty()) {
    send_line(connection, "icy-description:" + identity.description + "\n");
  }
  send_line(connection, std::string("icy-pub:") + (identity.is_public ? "1" : "0") + "\n");
  // The second LF is the empty line that ends the header block.
  send_line(connection, "icy-br:" + std::to_string(STREAM_BITRATE) + "\n\n");
  return connection;
}
