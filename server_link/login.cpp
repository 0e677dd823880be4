// The source login: the connection to the server, then either the legacy
// login (the password line, the server's reply and the icy- header lines) or
// Icecast's HTTP source login to a mount.
#include "server_link/server_link.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

Connection server_connection;

namespace {

constexpr const char* USER_AGENT = "Torvane/" TORVANE_VERSION;
constexpr int UNKNOWN_BITRATE_KBPS = 128;

// The legacy login: only the reply's first byte counts; the rest of a longer
// reply stays unread.
constexpr std::size_t LEGACY_REPLY_CAPACITY = 100;

// The HTTP login: the reply's head is gathered up to this much; a head that
// runs longer is judged by its status line. A refusal's text is read from at
// most this much of its body, for at most this long.
constexpr std::size_t HTTP_REPLY_CAPACITY = 8192;
// The whole reply, interim 100 Continue heads and all, is read up to this
// much: a server sending heads without end must not grow the memory.
constexpr std::size_t WHOLE_REPLY_CAPACITY = 16384;
constexpr std::size_t REFUSAL_TEXT_CAPACITY = 512;
constexpr int REFUSAL_TEXT_WAIT_MS = 1000;
// How long the look at whether a plain login went to a TLS port may take.
constexpr int TLS_PROBE_TIMEOUT_MS = 3000;
// A login the server closed at once without a word (Icecast's legacy port
// does so to an HTTP login) gets a shorter look: a TLS server answers the
// hello within a round trip, and the legacy port never does.
constexpr int TLS_PROBE_AFTER_SILENT_CLOSE_MS = 1000;
// How long the legacy login waits for the reply before it asks whether the
// port speaks HTTP, and how long that may take.
constexpr int HTTP_PORT_PROBE_AFTER_MS = 1000;
constexpr int HTTP_PORT_PROBE_TIMEOUT_MS = 1500;

// The codes of a failed login (see server_link.h).
constexpr int READ_FAILED = -5;
constexpr int PASSWORD_REFUSED = -6;
constexpr int MOUNT_REFUSED = -7;

int announced_kbps(const StreamIdentity& identity) {
  return identity.bitrate_kbps > 0 ? identity.bitrate_kbps : UNKNOWN_BITRATE_KBPS;
}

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

Connection legacy_login(Connection connection, const NetAddress& address, const Target& target,
                        const std::string& password, const StreamIdentity& identity) {
  print_event("Logging in...\n");
  send_line(connection, password + "\n");

  // The legacy port answers the password line at once; a port of the HTTP
  // login waits for the rest of a request that never comes, for as long as
  // its own time-out. Asked in HTTP on a connection of its own, it says so.
  char reply[LEGACY_REPLY_CAPACITY];
  MsCount asked = ms_count();
  long length = receive_bytes(connection, reply, sizeof reply, HTTP_PORT_PROBE_AFTER_MS);
  int waited = static_cast<std::int32_t>(ms_count() - asked);
  if (length < 0 && waited >= HTTP_PORT_PROBE_AFTER_MS) {
    if (answers_http(address, HTTP_PORT_PROBE_TIMEOUT_MS)) {
      print_event("Login to %s port %d failed: the server speaks HTTP on this port, not the legacy login: "
                  "give the mount, as %s:%d/live\n", target.host.c_str(), target.port, target.host.c_str(),
                  target.port);
      return fail(&connection, READ_FAILED);
    }
    waited = static_cast<std::int32_t>(ms_count() - asked);
    length = receive_bytes(connection, reply, sizeof reply, std::max(1, REPLY_TIMEOUT_MS - waited));
  }
  if (length < 0) {
    print_event("Error in read, exiting\n");
    return fail(&connection, READ_FAILED);
  }
  if (!accepts(reply, length)) {
    print_event("Server says your password is invalid, damn.\n");
    return fail(&connection, PASSWORD_REFUSED);
  }

  // MPEG audio is what the legacy port assumes; Icecast 2.4 takes another
  // format from this line (and MP3 streams have always gone without it).
  if (identity.content_type != "audio/mpeg")
    send_line(connection, "content-type:" + identity.content_type + "\n");
  send_line(connection, "icy-name:" + identity.name + "\n");
  send_line(connection, "icy-genre:" + identity.genre + "\n");
  send_line(connection, "icy-url:" + identity.url + "\n");
  if (!identity.description.empty()) send_line(connection, "icy-description:" + identity.description + "\n");
  send_line(connection, std::string("icy-pub:") + (identity.is_public ? "1" : "0") + "\n");
  // The second LF is the empty line that ends the header block.
  send_line(connection, "icy-br:" + std::to_string(announced_kbps(identity)) + "\n\n");
  return connection;
}

// ---- The HTTP login ----

std::string http_request(const char* method, const char* version, const Target& target,
                         const std::string& password, const StreamIdentity& identity) {
  int kbps = announced_kbps(identity);
  std::string audio_info = "ice-bitrate=" + std::to_string(kbps);
  if (identity.sample_rate_hz > 0) audio_info += ";ice-samplerate=" + std::to_string(identity.sample_rate_hz);
  if (identity.channels > 0) audio_info += ";ice-channels=" + std::to_string(identity.channels);
  if (!identity.codec.empty()) audio_info += ";codec=" + identity.codec;
  std::string request = std::string(method) + " " + request_path(target.mount) + " " + version + "\r\n";
  request += "Host: " + host_header(target.host, target.port, target.tls) + "\r\n";
  request += "Authorization: " + basic_credentials(target.user, password) + "\r\n";
  request += std::string("User-Agent: ") + USER_AGENT + "\r\n";
  request += "Content-Type: " + identity.content_type + "\r\n";
  request += std::string("Ice-Public: ") + (identity.is_public ? "1" : "0") + "\r\n";
  request += "Ice-Name: " + identity.name + "\r\n";
  request += "Ice-Genre: " + identity.genre + "\r\n";
  if (!identity.url.empty()) request += "Ice-Url: " + identity.url + "\r\n";
  if (!identity.description.empty()) request += "Ice-Description: " + identity.description + "\r\n";
  request += "Ice-Bitrate: " + std::to_string(kbps) + "\r\n";
  request += "Ice-Audio-Info: " + audio_info + "\r\n";
  request += "Expect: 100-continue\r\n";
  request += "\r\n";
  return request;
}

// What the server said to one request.
struct Verdict {
  int code = 0;      // 0: accepted; else READ_FAILED, PASSWORD_REFUSED or MOUNT_REFUSED
  int status = 0;    // the HTTP status of a refusal (0: none, or not HTTP)
  std::string text;  // why, for the refusal's line
  bool closed_unanswered = false;  // the server closed without a byte of answer
};

// A refusal's reason: the server's own words when it gave them as plain text
// (Icecast: "Mountpoint in use"), else the status line's phrase.
// The reply begins at start within received.
std::string refusal_text(const Connection& connection, const HttpReply& head, std::string& received, std::size_t start,
                         MsCount deadline) {
  if (head.content_type == "text/plain") {
    std::size_t body = start + head.length;
    std::size_t want = body + REFUSAL_TEXT_CAPACITY;
    MsCount body_deadline = ms_count() + REFUSAL_TEXT_WAIT_MS;
    if (static_cast<std::int32_t>(deadline - body_deadline) < 0) body_deadline = deadline;
    while (received.size() < want &&
           received.find('\n', body) == std::string::npos) {
      int left = static_cast<std::int32_t>(body_deadline - ms_count());
      if (left <= 0) break;
      char chunk[REFUSAL_TEXT_CAPACITY];
      long got = receive_bytes(connection, chunk, want - received.size(), left);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    std::string text = printable_text(received.data() + body, received.size() - body);
    if (!text.empty()) return text;
  }
  return head.reason;
}

// Reads the reply to the request, in as many pieces as it comes, until its
// head is whole (past a 100 Continue to a final answer already sent), the
// head fills the buffer, the heads together fill WHOLE_REPLY_CAPACITY, or
// REPLY_TIMEOUT_MS has passed.
// What read_verdict says of a reply of which not one byte came in NO_ANSWER_MS.
const char* const NO_ANSWER = "no answer";

Verdict read_verdict(const Connection& connection) {
  MsCount asked = ms_count();
  MsCount deadline = asked + REPLY_TIMEOUT_MS;
  std::string received;
  std::size_t start = 0;  // where the reply being read begins (after a 100 Continue)
  for (;;) {
    HttpReply head = read_http_reply(received.data() + start, received.size() - start);
    bool full = received.size() - start >= HTTP_REPLY_CAPACITY;
    bool all_full = received.size() >= WHOLE_REPLY_CAPACITY;
    if (!head.is_http) {
      if (start > 0) return {};  // a 100 Continue, then the audio's own business
      return {MOUNT_REFUSED, 0, "not an HTTP reply: " + printable_text(received.data(), received.size())};
    }
    if (head.complete && head.status == 100) {
      start += head.length;
      if (received.size() > start) continue;  // the final answer came with it
      return {};
    }
    if (all_full && !head.complete && (head.status == 0 || head.status == 100))
      return {MOUNT_REFUSED, 0, "the reply's heads run past " + std::to_string(WHOLE_REPLY_CAPACITY / 1024) + " KiB"};
    if (head.complete || ((full || all_full) && head.status != 0)) {
      if (head.status >= 200 && head.status < 300) return {};
      std::string why = std::to_string(head.status);
      std::string text = head.complete ? refusal_text(connection, head, received, start, deadline) : head.reason;
      if (!text.empty()) why += " " + text;
      return {head.status == 401 ? PASSWORD_REFUSED : MOUNT_REFUSED, head.status, why};
    }
    if (full) return {MOUNT_REFUSED, 0, "the reply's first line is too long"};
    int left = static_cast<std::int32_t>(deadline - ms_count());
    if (received.empty()) {
      int first_left = static_cast<std::int32_t>(asked + NO_ANSWER_MS - ms_count());
      if (first_left <= 0) return {READ_FAILED, 0, NO_ANSWER};
      left = std::min(left, first_left);
    }
    if (left <= 0) return {READ_FAILED, 0, ""};
    char chunk[HTTP_REPLY_CAPACITY];
    std::size_t room = std::min(HTTP_REPLY_CAPACITY - (received.size() - start),
                                WHOLE_REPLY_CAPACITY - received.size());
    long got = receive_bytes(connection, chunk, room, left);
    if (got <= 0) {
      // After a 100 Continue a final answer had begun: cut off, it is no login.
      if (got == 0 && head.status != 0) {
        std::string why = std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
        return {head.status == 401 ? PASSWORD_REFUSED : MOUNT_REFUSED, head.status, why};
      }
      if (got == 0 && received.size() > start) {
        return {MOUNT_REFUSED, 0,
                "the reply ended early: " + printable_text(received.data() + start, received.size() - start)};
      }
      if (got < 0 && received.empty() && static_cast<std::int32_t>(ms_count() - asked) >= NO_ANSWER_MS)
        return {READ_FAILED, 0, NO_ANSWER};
      return {READ_FAILED, 0, "", got == 0 && received.empty()};
    }
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

// 400, 405 and 501 are what a server that knows no PUT answers.
bool knows_no_put(int status) { return status == 400 || status == 405 || status == 501; }

Connection http_login(const Target& target, const std::string& password,
                      const StreamIdentity& identity, bool show_progress) {
  const char* method = "PUT";
  const char* version = "HTTP/1.1";
  for (;;) {
    Connection connection;
    NetAddress address;
    int opened = open_server_connection(target, show_progress, &connection, &address);
    if (opened < 0) return fail(&connection, opened);
    print_event("Logging in...\n");
    std::string request = http_request(method, version, target, password, identity);
    send_bytes(connection, request.data(), request.size(), REPLY_TIMEOUT_MS);
    MsCount asked = ms_count();
    Verdict verdict = read_verdict(connection);
    if (verdict.code == 0) return connection;
    // A TLS port resets a plain request at once, or answers it with an alert;
    // a server that said nothing for the whole wait is no TLS port.
    bool early = static_cast<std::int32_t>(ms_count() - asked) < REPLY_TIMEOUT_MS && verdict.text != NO_ANSWER;
    bool silent = !target.tls && early && verdict.closed_unanswered;
    bool tls_port = !target.tls && early &&
                    (verdict.code == READ_FAILED || (verdict.code == MOUNT_REFUSED && verdict.status == 0)) &&
                    speaks_tls(address, silent ? TLS_PROBE_AFTER_SILENT_CLOSE_MS : TLS_PROBE_TIMEOUT_MS);
    close_connection(&connection);
    if (verdict.code == MOUNT_REFUSED && knows_no_put(verdict.status) && method[0] == 'P') {
      method = "SOURCE";
      version = "HTTP/1.0";
      continue;
    }
    if (tls_port) {
      print_event("Login to %s port %d failed: the server speaks TLS on this port: use https://\n",
                  target.host.c_str(), target.port);
    } else if (verdict.code == READ_FAILED && verdict.text == NO_ANSWER) {
      if (show_progress)
        print_event("Login to %s port %d failed: no answer from the server in %d s\n", target.host.c_str(),
                    target.port, NO_ANSWER_MS / 1000);
    } else if (silent && show_progress) {
      print_event("Login to %s port %d failed: the server closed the connection without an answer, as the "
                  "legacy source port does: give it as host:port, without a mount\n",
                  target.host.c_str(), target.port);
    } else if (verdict.code == READ_FAILED && !silent) {
      if (show_progress) print_event("Error in read, exiting\n");
    } else if (verdict.code == PASSWORD_REFUSED) {
      // A mount with a user of its own takes that user's password alone.
      print_event("Server says your password is invalid for user %s, damn.%s\n", target.user.c_str(),
                  target.user == "source" ? " (a mount with its own user needs --user or user@)" : "");
    } else {
      print_event("Server refused mount %s: %s\n", target.mount.c_str(), verdict.text.c_str());
    }
    return fail(&connection, verdict.code);
  }
}

}  // namespace

int open_server_connection(const Target& target, bool show_progress, Connection* connection,
                           NetAddress* connected_to) {
  *connection = Connection{};
  const char* host = target.host.c_str();
  int port = target.port;
  std::vector<NetAddress> addresses;
  if (!resolve_host(host, static_cast<std::uint16_t>(port & 0xFFFF), &addresses)) {
    if (show_progress) print_event("unknown host: %s.\n", host);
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
    int reason = connect_socket(handle, address, CONNECT_TIMEOUT_MS);
    if (reason == 0) {
      connection->socket = handle;
      if (connected_to != nullptr) *connected_to = address;
      break;
    }
    close_socket(handle);
    // The HTTP login says why, for each address; the legacy login keeps its one line.
    if (!target.mount.empty() && show_progress) {
      std::string shown = address_text(address);
      std::string where = shown == target.host ? target.host : target.host + " (" + shown + ")";
      print_event("Could not connect to %s port %d: %s\n", where.c_str(), port, std::strerror(-reason));
    }
  }
  if (connection->socket < 0) {
    if (!socket_made) {
      if (show_progress) print_event("Could not create socket, exiting.\n");
      return -3;
    }
    if (target.mount.empty() && show_progress) print_event("Could not connect to %s.\n", host);
    return -4;
  }
  set_stream_options(connection->socket);

  if (target.tls) {
    std::string reason;
    if (start_tls(connection, host, target.ca_file.c_str(), TLS_HANDSHAKE_TIMEOUT_MS, &reason) < 0) {
      // A station's own server often has a certificate of its own making.
      bool untrusted = reason.rfind("Server certificate not trusted", 0) == 0 && target.ca_file.empty();
      print_event("%s%s\n", reason.c_str(), untrusted ? " (--ca-file names the certificate to trust)" : "");
      close_connection(connection);
      return -4;
    }
  }
  return 0;
}

Connection connect_to_server(const Target& target, const std::string& password,
                             const StreamIdentity& identity, bool show_progress) {
  if (!target.mount.empty()) return http_login(target, password, identity, show_progress);
  Connection connection;
  NetAddress address;
  int opened = open_server_connection(target, true, &connection, &address);
  if (opened < 0) return fail(&connection, opened);
  return legacy_login(connection, address, target, password, identity);
}
