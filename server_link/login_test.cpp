// The source login over real loopback connections: against a recording
// server that captures the exact bytes and answers as each case tells it,
// and against a real Icecast server started by the test.
#include "server_link/server_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/test_namespace.h"
#include "platform/test_tools.h"

namespace {

const std::string HEADER_LINES =
    "icy-name:Torvane\n"
    "icy-genre:Torvane\n"
    "icy-url:http://localhost:8000\n"
    "icy-pub:1\n"
    "icy-br:128\n"
    "\n";

const char* const LOOPBACK = "127.0.0.1";

// A name no resolver is ever asked about: its first label is over the
// 63-byte limit, so the look-up fails on this machine without a query.
const std::string UNRESOLVABLE = std::string(64, 'u') + ".invalid";

using test_tools::now_ms;

int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to a free loopback port; listening when listen_too.
int bound_socket(int* port, bool listen_too) {
  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(*port);
  if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen_too && listen(handle, 4) != 0)) {
    close(handle);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return handle;
}

// Waits up to timeout_ms for handle to become readable.
bool readable(int handle, int timeout_ms) {
  pollfd entry{handle, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0;
}

// Reads what arrives until the peer closes (true) or nothing comes for
// timeout_ms (false).
bool read_until_closed(int handle, std::string* into, int timeout_ms) {
  char chunk[4096];
  while (readable(handle, timeout_ms)) {
    ssize_t got = recv(handle, chunk, sizeof chunk, 0);
    if (got <= 0) return true;  // a close, or a reset from a close with bytes unread
    into->append(chunk, static_cast<std::size_t>(got));
  }
  return false;
}

struct Attempt {
  int code;
  std::string output;
};

Attempt attempt_login(const char* host, int port, const std::string& password,
                      const StreamIdentity& identity = StreamIdentity{}) {
  testing::internal::CaptureStdout();
  reset_output();  // print into the capture, whatever standard output was before
  Target target;
  target.host = host;
  target.port = port;
  int code = connect_to_server(target, password, identity).socket;
  reset_output();
  return {code, testing::internal::GetCapturedStdout()};
}

// The progress lines up to the connection, with the socket number the output
// itself names (-1 when the line is missing, so the comparison fails).
std::string progress_lines(const std::string& output, const std::string& host, long port) {
  std::string socket = "-1";
  std::size_t at = output.find(" by socket ");
  if (at != std::string::npos) {
    at += std::strlen(" by socket ");
    socket = output.substr(at, output.find('\n', at) - at);
  }
  return "Creating socket...\nConnecting to server " + host + " on port " + std::to_string(port) +
         " by socket " + socket + "\n";
}

// How the recording server answers the password line.
enum class Answer { Reply, Close, Reset, Silence };

// A one-connection TCP server on a loopback port of its own. It reads up to
// the end of the password line, waits a little to catch anything sent ahead
// of the reply, answers, and then records everything up to the client's close.
class RecordingServer {
 public:
  RecordingServer(Answer answer, std::string reply, int wait_for_close_ms = 5000)
      : answer_(answer), reply_(std::move(reply)), wait_for_close_ms_(wait_for_close_ms) {
    listener_ = bound_socket(&port_, true);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() { finish(); }

  int port() const { return port_; }

  // Waits for the connection to end; after this the results below hold.
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  std::string before_reply;  // the bytes up to the reply
  std::string after_reply;   // the bytes after it, up to the close
  bool client_closed = false;

 private:
  void serve() {
    if (!readable(listener_, 10000)) return;
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char chunk[4096];
    while (before_reply.find('\n') == std::string::npos && readable(connection, 5000)) {
      ssize_t got = recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      before_reply.append(chunk, static_cast<std::size_t>(got));
    }
    // Anything sent ahead of the reply lands here too.
    while (readable(connection, 50)) {
      ssize_t got = recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      before_reply.append(chunk, static_cast<std::size_t>(got));
    }
    switch (answer_) {
      case Answer::Reply:
        send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        break;
      case Answer::Close:
        break;
      case Answer::Reset: {
        linger abort_on_close{1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        break;
      }
      case Answer::Silence:
        break;
    }
    if (answer_ == Answer::Reply || answer_ == Answer::Silence) {
      client_closed = read_until_closed(connection, &after_reply, wait_for_close_ms_);
    }
    close(connection);
  }

  Answer answer_;
  std::string reply_;
  int wait_for_close_ms_;
  int port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

// Ends an accepted session with a half-close first, so that the server reads
// every byte before the close (a close with reply bytes unread resets).
void end_session(int handle, RecordingServer& server) {
  shutdown(handle, SHUT_WR);
  server.finish();
  close(handle);
}

TEST(SourceLogin, RepliesDecideByTheirFirstByteAlone) {
  struct Row {
    const char* name;
    Answer answer;
    std::string reply;
    int code;  // 0: accepted, a handle is returned
    const char* message;
  };
  const Row rows[] = {
      {"OK", Answer::Reply, "OK\n", 0, ""},
      {"lower-case ok", Answer::Reply, "ok\n", 0, ""},
      {"Okay", Answer::Reply, "Okay", 0, ""},
      {"OK2 with a capabilities line", Answer::Reply, "OK2\r\nicy-caps:11\r\n\r\n", 0, ""},
      {"longer than one read", Answer::Reply, "OK2\r\n" + std::string(300, 'x'), 0, ""},
      {"ERROR", Answer::Reply, "ERROR - Bad Password\r\n", -6,
       "Server says your password is invalid, damn.\n"},
      {"OK not at the start", Answer::Reply, " OK\n", -6,
       "Server says your password is invalid, damn.\n"},
      {"closed without a reply", Answer::Close, "", -6,
       "Server says your password is invalid, damn.\n"},
      {"reset without a reply", Answer::Reset, "", -5, "Error in read, exiting\n"},
  };
  const std::string password = "hack me: 100%";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingServer server(row.answer, row.reply);
    Attempt login = attempt_login(LOOPBACK, server.port(), password);
    if (row.code == 0) {
      EXPECT_GE(login.code, 0);
      end_session(login.code, server);
    } else {
      EXPECT_EQ(login.code, row.code);
      server.finish();
    }

    EXPECT_EQ(login.output, progress_lines(login.output, LOOPBACK, server.port()) +
                                "Logging in...\n" + row.message);
    EXPECT_EQ(server.before_reply, password + "\n");
    if (row.answer == Answer::Reply) {
      EXPECT_EQ(server.after_reply, row.code == 0 ? HEADER_LINES : "");
      // A refused login closes its socket before it returns.
      EXPECT_TRUE(server.client_closed);
    }
  }
}

TEST(SourceLogin, AcceptedConnectionKeepsAliveWithLargeSendBufferAndNoDelay) {
  RecordingServer server(Answer::Reply, "OK2\r\n");
  Attempt login = attempt_login(LOOPBACK, server.port(), "secret");
  ASSERT_GE(login.code, 0);
  int keepalive = 0;
  int send_buffer = 0;
  int no_delay = 0;
  socklen_t length = sizeof keepalive;
  getsockopt(login.code, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
  length = sizeof send_buffer;
  getsockopt(login.code, SOL_SOCKET, SO_SNDBUF, &send_buffer, &length);
  // Without it each block waits for the server's delayed acknowledgement.
  length = sizeof no_delay;
  getsockopt(login.code, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
  close(login.code);
  EXPECT_EQ(keepalive, 1);
  EXPECT_GE(send_buffer, 100000);
  EXPECT_NE(no_delay, 0);
}

// The identity options change the values of the legacy header lines, and
// a description adds its own line; the bitrate goes in kbit/s.
TEST(SourceLogin, HeaderLinesCarryTheStreamsIdentity) {
  StreamIdentity identity;
  identity.name = "Night Jazz";
  identity.genre = "Jazz";
  identity.url = "http://jazz.example/";
  identity.description = "All night long";
  identity.is_public = false;
  identity.bitrate_kbps = 64;
  RecordingServer server(Answer::Reply, "OK2\r\nicy-caps:11\r\n\r\n");
  Attempt login = attempt_login(LOOPBACK, server.port(), "secret", identity);
  ASSERT_GE(login.code, 0);
  end_session(login.code, server);
  EXPECT_EQ(server.after_reply,
            "icy-name:Night Jazz\n"
            "icy-genre:Jazz\n"
            "icy-url:http://jazz.example/\n"
            "icy-description:All night long\n"
            "icy-pub:0\n"
            "icy-br:64\n"
            "\n");
}

// An MP3 stream's header lines are what they always were; another format
// goes with a content-type line before them, which Icecast 2.4's legacy
// port reads.
TEST(SourceLogin, OtherFormatsThanMp3NameTheirType) {
  for (const char* type : {"audio/mpeg", "audio/aac", "audio/ogg"}) {
    SCOPED_TRACE(type);
    StreamIdentity identity;
    identity.content_type = type;
    identity.bitrate_kbps = 96;
    RecordingServer server(Answer::Reply, "OK2\r\nicy-caps:11\r\n\r\n");
    Attempt login = attempt_login(LOOPBACK, server.port(), "secret", identity);
    ASSERT_GE(login.code, 0);
    end_session(login.code, server);
    std::string lines = "icy-name:Torvane\nicy-genre:Torvane\nicy-url:http://localhost:8000\nicy-pub:1\nicy-br:96\n\n";
    if (std::string(type) != "audio/mpeg") lines = "content-type:" + std::string(type) + "\n" + lines;
    EXPECT_EQ(server.after_reply, lines);
  }
}

TEST(SourceLogin, PasswordOfAnyLengthIsSentWhole) {
  const std::size_t lengths[] = {250, 251, 100000};
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string password(length, 'p');
    password.back() = 'q';  // a cut-off password would lose this
    RecordingServer server(Answer::Reply, "OK2\r\n");
    Attempt login = attempt_login(LOOPBACK, server.port(), password);
    ASSERT_GE(login.code, 0);
    end_session(login.code, server);
    EXPECT_EQ(server.before_reply, password + "\n");
    EXPECT_EQ(server.after_reply, HEADER_LINES);
    EXPECT_EQ(login.output.find(password), std::string::npos);
  }
}

TEST(SourceLogin, PortIsPrintedWholeAndConnectsByItsLow16Bits) {
  RecordingServer server(Answer::Reply, "OK\n");
  long given = server.port() + 65536;
  Attempt login = attempt_login(LOOPBACK, static_cast<int>(given), "secret");
  ASSERT_GE(login.code, 0);
  end_session(login.code, server);
  EXPECT_EQ(login.output, "Creating socket...\nConnecting to server 127.0.0.1 on port " +
                              std::to_string(given) + " by socket " + std::to_string(login.code) +
                              "\nLogging in...\n");
  EXPECT_EQ(server.before_reply, "secret\n");
  EXPECT_EQ(server.after_reply, HEADER_LINES);
}

TEST(SourceLogin, NothingListeningIsNoConnection) {
  // Bound but not listening: the port stays ours and every connect is refused.
  int port = 0;
  int holder = bound_socket(&port, false);
  ASSERT_GE(holder, 0);
  Attempt login = attempt_login(LOOPBACK, port, "secret");
  close(holder);
  EXPECT_EQ(login.code, -4);
  EXPECT_EQ(login.output,
            progress_lines(login.output, LOOPBACK, port) + "Could not connect to 127.0.0.1.\n");
}

TEST(SourceLogin, UnknownHostCreatesNoSocket) {
  int before = open_descriptor_count();
  Attempt login = attempt_login(UNRESOLVABLE.c_str(), 8001, "secret");
  EXPECT_EQ(login.code, -2);
  EXPECT_EQ(login.output, "unknown host: " + UNRESOLVABLE + ".\n");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(SourceLogin, FailedAttemptsLeaveNoDescriptorsBehind) {
  int refused_port = 0;
  int holder = bound_socket(&refused_port, false);
  ASSERT_GE(holder, 0);
  int before = open_descriptor_count();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(attempt_login(LOOPBACK, refused_port, "secret").code, -4);
    EXPECT_EQ(attempt_login(UNRESOLVABLE.c_str(), 8001, "secret").code, -2);
    {
      RecordingServer server(Answer::Reply, "ERROR\n");
      EXPECT_EQ(attempt_login(LOOPBACK, server.port(), "secret").code, -6);
    }
    {
      RecordingServer server(Answer::Close, "");
      EXPECT_EQ(attempt_login(LOOPBACK, server.port(), "secret").code, -6);
    }
    {
      RecordingServer server(Answer::Reset, "");
      EXPECT_EQ(attempt_login(LOOPBACK, server.port(), "secret").code, -5);
    }
  }
  EXPECT_EQ(open_descriptor_count(), before);
  close(holder);
}

// localhost is ::1 then 127.0.0.1 in a namespace of the test's own, and only
// 127.0.0.1 listens: the login goes on at the second address, after a
// refusal at once, or after CONNECT_TIMEOUT_MS when ::1 drops every packet.
TEST(SourceLogin, EachAddressOfTheHostIsTriedInTurn) {
  struct Row {
    const char* name;
    const char* rules;
    std::int64_t least_ms;
    std::int64_t most_ms;
  };
  const Row rows[] = {
      {"the first refuses", "", 0, 2000},
      {"the first drops every packet", test_namespace::DROP_IPV6_SYN, CONNECT_TIMEOUT_MS - 10,
       CONNECT_TIMEOUT_MS + 3000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string said = test_namespace::in_namespace(row.rules, [&row] {
      RecordingServer server(Answer::Reply, "OK2\r\n");
      std::int64_t start = now_ms();
      Attempt login = attempt_login("localhost", server.port(), "secret");
      std::int64_t waited = now_ms() - start;
      if (login.code < 0) return "no login: " + login.output;
      end_session(login.code, server);
      std::string failures;
      std::string connecting = "Connecting to server localhost on port " + std::to_string(server.port());
      std::size_t first = login.output.find(connecting);
      std::size_t second = login.output.find(connecting, first + 1);
      if (login.output.rfind("Creating socket...\n" + connecting, 0) != 0 || second == std::string::npos ||
          login.output.substr(login.output.find('\n', second) + 1) != "Logging in...\n") {
        failures += "output: " + login.output;
      }
      if (server.before_reply != "secret\n") failures += "the password line did not arrive; ";
      if (waited < row.least_ms || waited > row.most_ms) {
        failures += "logged in after " + std::to_string(waited) + " ms; ";
      }
      return failures;
    });
    if (said.rfind("skip:", 0) == 0) GTEST_SKIP() << said;
    EXPECT_EQ(said, "");
  }
}

// Takes REPLY_TIMEOUT_MS of real time.
TEST(SourceLogin, ServerThatNeverRepliesTimesOutAsReadError) {
  RecordingServer server(Answer::Silence, "", REPLY_TIMEOUT_MS + 10000);
  std::int64_t start = now_ms();
  Attempt login = attempt_login(LOOPBACK, server.port(), "secret");
  std::int64_t waited = now_ms() - start;
  server.finish();
  EXPECT_EQ(login.code, -5);
  EXPECT_EQ(login.output, progress_lines(login.output, LOOPBACK, server.port()) +
                              "Logging in...\nError in read, exiting\n");
  // Icecast itself waits this long for a source's header lines; giving up
  // sooner would drop slow but working servers.
  EXPECT_GE(waited, REPLY_TIMEOUT_MS - 50);
  EXPECT_EQ(server.before_reply, "secret\n");
  EXPECT_EQ(server.after_reply, "");
  EXPECT_TRUE(server.client_closed);
}

// ---- The HTTP login ----

// One step of a scripted answer to one connection.
struct Piece {
  std::string bytes;
  int delay_ms = 0;  // before sending these bytes
};

// How one connection is answered once the request's head is in: the pieces
// in order, then either silence up to the client's close or a close.
struct Script {
  std::vector<Piece> pieces;
  bool close_after = false;
};

// A listening socket on ::1 at a free port; -1 where there is no IPv6.
int bound_ipv6_listener(int* port) {
  int handle = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (handle < 0 || bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(handle, 4) != 0) {
    if (handle >= 0) close(handle);
    return -1;
  }
  socklen_t length = sizeof address;
  getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin6_port);
  return handle;
}

// A loopback HTTP server that takes one connection per script, records each
// request (up to the end of its head, plus anything that came with it) and
// what followed the answer, up to the client's close.
class HttpRecordingServer {
 public:
  explicit HttpRecordingServer(std::vector<Script> scripts, int wait_for_close_ms = 5000,
                               bool on_ipv6 = false)
      : scripts_(std::move(scripts)), wait_for_close_ms_(wait_for_close_ms) {
    listener_ = on_ipv6 ? bound_ipv6_listener(&port_) : bound_socket(&port_, true);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpRecordingServer() { finish(); }

  int port() const { return port_; }

  void finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  struct Seen {
    std::string request;  // up to the answer
    std::string after;    // after it, up to the close
    bool client_closed = false;
  };
  std::vector<Seen> seen;

 private:
  void serve() {
    for (const Script& script : scripts_) {
      if (!readable(listener_, 10000)) return;
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      Seen record;
      char chunk[4096];
      while (record.request.find("\r\n\r\n") == std::string::npos && readable(connection, 5000)) {
        ssize_t got = recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        record.request.append(chunk, static_cast<std::size_t>(got));
      }
      // Audio sent ahead of the answer would land here, and show.
      while (readable(connection, 50)) {
        ssize_t got = recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        record.request.append(chunk, static_cast<std::size_t>(got));
      }
      for (const Piece& piece : script.pieces) {
        if (piece.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delay_ms));
        send(connection, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
      }
      if (script.close_after) {
        shutdown(connection, SHUT_WR);
        // Drain so the close is clean and the client's own close shows.
        record.client_closed = read_until_closed(connection, &record.after, wait_for_close_ms_);
      } else {
        record.client_closed = read_until_closed(connection, &record.after, wait_for_close_ms_);
      }
      close(connection);
      seen.push_back(record);
    }
  }

  std::vector<Script> scripts_;
  int wait_for_close_ms_;
  int port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

Attempt attempt_http_login(const Target& target, const std::string& password,
                           const StreamIdentity& identity = StreamIdentity{}) {
  testing::internal::CaptureStdout();
  reset_output();
  int code = connect_to_server(target, password, identity).socket;
  reset_output();
  return {code, testing::internal::GetCapturedStdout()};
}

Target http_target(int port, const std::string& mount = "/live") {
  Target target;
  target.host = LOOPBACK;
  target.port = port;
  target.mount = mount;
  return target;
}

// The request the login sends with the default identity to /live.
std::string default_request(const char* method, const char* version, int port) {
  return std::string(method) + " /live " + version + "\r\n" +
         "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"
         "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"  // source:hackme
         "User-Agent: Torvane/0.0.1\r\n"
         "Content-Type: audio/mpeg\r\n"
         "Ice-Public: 1\r\n"
         "Ice-Name: Torvane\r\n"
         "Ice-Genre: Torvane\r\n"
         "Ice-Url: http://localhost:8000\r\n"
         "Ice-Bitrate: 128\r\n"
         "Ice-Audio-Info: ice-bitrate=128\r\n"
         "Expect: 100-continue\r\n"
         "\r\n";
}

const std::string CONTINUE = "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n";
const std::string OK = "HTTP/1.0 200 OK\r\n\r\n";

std::string refusal(const std::string& status_line, const std::string& body,
                    const std::string& type = "text/plain; charset=utf-8") {
  return "HTTP/1.0 " + status_line + "\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
         "Content-Type: " + type + "\r\n\r\n" + body;
}

TEST(HttpLogin, RepliesDecideTheLogin) {
  struct Row {
    const char* name;
    std::vector<Script> scripts;
    int code;  // 0: accepted
    std::string message;
    std::vector<std::string> methods;  // the request line of each connection, in order
  };
  const std::string put = "PUT /live HTTP/1.1";
  const std::string source = "SOURCE /live HTTP/1.0";
  const std::string refused = "Server refused mount /live: ";
  const std::string long_head = "HTTP/1.0 200 OK\r\n" + std::string(20000, 'x') + "\r\n\r\n";
  const std::string long_refusal = "HTTP/1.0 403 Go away\r\nX-Pad: " + std::string(20000, 'y') + "\r\n\r\n";
  // 7000-byte interim heads without pause: the whole reply stays within 16 KiB.
  std::string endless_continues;
  for (int i = 0; i < 40; ++i)
    endless_continues += "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(6970, 'p') + "\r\n\r\n";
  const Row rows[] = {
      {"100 Continue, then 200, as Icecast 2.4.4 answers", {{{{CONTINUE + OK}}}}, 0, "", {put}},
      {"100 Continue alone", {{{{CONTINUE}}}}, 0, "", {put}},
      {"200 alone", {{{{OK}}}}, 0, "", {put}},
      {"lines ending in LF alone", {{{{"HTTP/1.0 200 OK\n\n"}}}}, 0, "", {put}},
      {"401", {{{{refusal("401 Authentication Required", "You need to authenticate\r\n")}}, true}},
       -6, "Server says your password is invalid for user source, damn. (a mount with its own user needs --user or user@)\n", {put}},
      {"403 with Icecast's reason", {{{{refusal("403 Forbidden", "Mountpoint in use")}}, true}},
       -7, refused + "403 Mountpoint in use\n", {put}},
      {"100 Continue, then 403", {{{{CONTINUE + refusal("403 Forbidden", "Mountpoint in use")}}, true}},
       -7, refused + "403 Mountpoint in use\n", {put}},
      {"404 is no reason to retry", {{{{refusal("404 Not Found", "<html>no</html>", "text/html")}}, true}},
       -7, refused + "404 Not Found\n", {put}},
      {"405, then SOURCE accepted", {{{{refusal("405 Method Not Allowed", "")}}, true}, {{{OK}}}},
       0, "", {put, source}},
      {"501, then SOURCE accepted", {{{{refusal("501 Not Implemented", "")}}, true}, {{{OK}}}},
       0, "", {put, source}},
      {"400 twice: SOURCE is tried once", {{{{refusal("400 Bad Request", "")}}, true},
                                          {{{refusal("400 Bad Request", "")}}, true}},
       -7, refused + "400 Bad Request\n", {put, source}},
      {"500", {{{{refusal("500 Internal Server Error", "")}}, true}}, -7,
       refused + "500 Internal Server Error\n", {put}},
      {"split over several reads", {{{{"HTT"}, {"P/1.0 40", 30}, {"3 Forbidden\r\nContent-Ty", 30},
                                       {"pe: text/plain\r\n", 30}, {"\r\n", 30}, {"Mountpoint", 30},
                                       {" in use", 30}}, true}},
       -7, refused + "403 Mountpoint in use\n", {put}},
      {"200 with a head longer than any buffer", {{{{long_head}}}}, 0, "", {put}},
      {"403 with a head longer than any buffer", {{{{long_refusal}}, true}}, -7, refused + "403 Go away\n", {put}},
      {"a first line longer than any buffer", {{{{std::string("HTTP/1.0 200 ") + std::string(20000, 'z')}}, true}},
       -7, refused + "the reply's first line is too long\n", {put}},
      {"garbage", {{{{"ERROR - Bad Password\r\n"}}, true}}, -7,
       refused + "not an HTTP reply: ERROR - Bad Password\n", {put}},
      {"control characters in the reason", {{{{refusal("403 Forbidden", "a\x1b[2Jb\tc\r\nd")}}, true}},
       -7, refused + "403 a[2Jbc\n", {put}},
      // Icecast's legacy source port closes on an HTTP login without a word.
      {"closed without a reply", {{{}, true}}, -5,
       " failed: the server closed the connection without an answer, as the legacy source port does: give it as host:port, without a mount\n", {put}},
      {"100 Continue heads without end", {{{{endless_continues}}, true}}, -7,
       refused + "the reply's heads run past 16 KiB\n", {put}},
      {"100 Continue, then a final reply cut in its status line", {{{{CONTINUE + "HTTP/1.0 2"}}, true}}, -7,
       refused + "the reply ended early: HTTP/1.0 2\n", {put}},
      {"100 Continue, then a final head cut off", {{{{CONTINUE + "HTTP/1.0 200 OK\r\nServ"}}, true}}, -7,
       refused + "200 OK\n", {put}},
      {"closed inside the head", {{{{"HTTP/1.0 403 Forbidden\r\nServ"}}, true}}, -7,
       refused + "403 Forbidden\n", {put}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRecordingServer server(row.scripts);
    Attempt login = attempt_http_login(http_target(server.port()), "hackme");
    if (row.code == 0) {
      ASSERT_GE(login.code, 0) << login.output;
      send(login.code, "AUDIO", 5, MSG_NOSIGNAL);
      shutdown(login.code, SHUT_WR);
      server.finish();
      close(login.code);
    } else {
      EXPECT_EQ(login.code, row.code);
      server.finish();
    }
    std::string progress = progress_lines(login.output, LOOPBACK, server.port()) + "Logging in...\n";
    // Each attempt prints its own socket number: the first attempt's lines,
    // the count of lines and the closing message tell the output.
    EXPECT_EQ(login.output.rfind(progress, 0), 0u) << login.output;
    EXPECT_EQ(login.output.size() >= row.message.size() &&
                  login.output.compare(login.output.size() - row.message.size(), row.message.size(),
                                       row.message) == 0,
              true)
        << login.output;
    EXPECT_EQ(static_cast<std::size_t>(std::count(login.output.begin(), login.output.end(), '\n')),
              3 * row.methods.size() + (row.message.empty() ? 0 : 1))
        << login.output;
    ASSERT_EQ(server.seen.size(), row.methods.size());
    for (std::size_t i = 0; i < row.methods.size(); ++i) {
      const char* version = row.methods[i] == put ? "HTTP/1.1" : "HTTP/1.0";
      const char* method = row.methods[i] == put ? "PUT" : "SOURCE";
      EXPECT_EQ(server.seen[i].request, default_request(method, version, server.port()));
      // Every refused attempt closed its socket; the accepted one carried the audio.
      EXPECT_TRUE(server.seen[i].client_closed);
      bool last = i + 1 == row.methods.size();
      EXPECT_EQ(server.seen[i].after, last && row.code == 0 ? "AUDIO" : "");
    }
  }
}

TEST(HttpLogin, RequestCarriesTheIdentityTheUserAndAnEscapedMount) {
  HttpRecordingServer server({{{{CONTINUE + OK}}}});
  Target target = http_target(server.port(), "/caf\xC3\xA9 %41?#%zz");
  target.user = "dj-\xC3\xA9";
  StreamIdentity identity;
  identity.name = "Jazz \xC3\x9C FM";
  identity.genre = "Jazz";
  identity.url = "http://jazz.example/";
  identity.description = "All night: jazz";
  identity.is_public = false;
  identity.bitrate_kbps = 64;
  identity.sample_rate_hz = 22050;
  identity.channels = 1;
  const std::string password = "p:w\xC3\xB6rd:1";
  Attempt login = attempt_http_login(target, password, identity);
  ASSERT_GE(login.code, 0) << login.output;
  shutdown(login.code, SHUT_WR);
  server.finish();
  close(login.code);
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(server.seen[0].request,
            "PUT /caf%C3%A9%20%41%3F%23%25zz HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
            "Authorization: Basic ZGotw6k6cDp3w7ZyZDox\r\n"  // base64 of user ':' password
            "User-Agent: Torvane/0.0.1\r\n"
            "Content-Type: audio/mpeg\r\n"
            "Ice-Public: 0\r\n"
            "Ice-Name: Jazz \xC3\x9C FM\r\n"
            "Ice-Genre: Jazz\r\n"
            "Ice-Url: http://jazz.example/\r\n"
            "Ice-Description: All night: jazz\r\n"
            "Ice-Bitrate: 64\r\n"
            "Ice-Audio-Info: ice-bitrate=64;ice-samplerate=22050;ice-channels=1\r\n"
            "Expect: 100-continue\r\n"
            "\r\n");
  EXPECT_EQ(login.output.find(password), std::string::npos);
  EXPECT_EQ(login.output.find("ZGotw6k6cDp3w7ZyZDox"), std::string::npos);
  EXPECT_EQ(login.output.find("Authorization"), std::string::npos);
}

// Icecast links the stream's page to Ice-Url: without a web site, none.
TEST(HttpLogin, RequestWithoutAWebSiteHasNoIceUrl) {
  HttpRecordingServer server({{{{CONTINUE + OK}}}});
  StreamIdentity identity;
  identity.url = "";
  Attempt login = attempt_http_login(http_target(server.port(), "/live"), "hackme", identity);
  ASSERT_GE(login.code, 0) << login.output;
  shutdown(login.code, SHUT_WR);
  server.finish();
  close(login.code);
  ASSERT_EQ(server.seen.size(), 1u);
  std::string expected = default_request("PUT", "HTTP/1.1", server.port());
  expected.erase(expected.find("Ice-Url: http://localhost:8000\r\n"), std::strlen("Ice-Url: http://localhost:8000\r\n"));
  EXPECT_EQ(server.seen[0].request, expected);
}

// An IPv6 literal goes into the Host header in brackets, as in a URL.
TEST(HttpLogin, HostHeaderBracketsAnIpv6Literal) {
  HttpRecordingServer server({{{{OK}}}}, 5000, true);
  if (server.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  Target target = http_target(server.port());
  target.host = "::1";
  Attempt login = attempt_http_login(target, "hackme");
  ASSERT_GE(login.code, 0) << login.output;
  shutdown(login.code, SHUT_WR);
  server.finish();
  close(login.code);
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(server.seen[0].request.substr(0, server.seen[0].request.find("Authorization")),
            "PUT /live HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n");
}

TEST(HttpLogin, FailedAttemptsLeaveNoDescriptorsBehind) {
  int before = open_descriptor_count();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      HttpRecordingServer server({{{{refusal("403 Forbidden", "Mountpoint in use")}}, true}});
      EXPECT_EQ(attempt_http_login(http_target(server.port()), "pw").code, -7);
    }
    {
      HttpRecordingServer server({{{{refusal("405 Method Not Allowed", "")}}, true},
                                  {{{refusal("401 Authentication Required", "")}}, true}});
      EXPECT_EQ(attempt_http_login(http_target(server.port()), "pw").code, -6);
    }
    {
      HttpRecordingServer server({{{}, true}});
      EXPECT_EQ(attempt_http_login(http_target(server.port()), "pw").code, -5);
    }
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// A port that accepts and never answers is said to be so within a few
// seconds, not after the whole reply's time. Takes NO_ANSWER_MS of real time.
TEST(HttpLogin, ServerThatNeverRepliesIsNoAnswerWithinAFewSeconds) {
  HttpRecordingServer server({{{}, false}}, REPLY_TIMEOUT_MS + 10000);
  std::int64_t start = now_ms();
  Attempt login = attempt_http_login(http_target(server.port()), "hackme");
  std::int64_t waited = now_ms() - start;
  server.finish();
  EXPECT_EQ(login.code, -5);
  EXPECT_EQ(login.output, progress_lines(login.output, LOOPBACK, server.port()) + "Logging in...\nLogin to " +
                              LOOPBACK + " port " + std::to_string(server.port()) +
                              " failed: no answer from the server in 5 s\n");
  EXPECT_GE(waited, NO_ANSWER_MS - 50);
  EXPECT_LE(waited, NO_ANSWER_MS + 2000);
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_TRUE(server.seen[0].client_closed);
}

// ---- A real Icecast server ----

std::string find_icecast() {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/bin:/usr/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/icecast2";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Cases side by side pick ports at random: a lock file per port (the same
// ones tests/harness.py takes), held until the case ends, keeps two of them
// from starting servers on the same port between one's check and its
// server's bind. The lock's descriptor, or -1 when another holds it.
int lock_port(int port) {
  const char* folder = "/tmp/torvane-port-locks";
  mkdir(folder, 01777);
  chmod(folder, 01777);
  std::string path = std::string(folder) + "/" + std::to_string(port);
  int handle = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (handle < 0) return -1;
  if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    close(handle);
    return -1;
  }
  return handle;
}

// Takes the locks of port and port + 1 into *locks when both are free and
// unlocked; otherwise leaves *locks empty.
bool reserve_port_pair(int port, std::vector<int>* locks) {
  for (int each : {port, port + 1}) {
    int lock = lock_port(each);
    if (lock >= 0) locks->push_back(lock);
    int handle = lock >= 0 ? bound_socket(&each, true) : -1;
    if (handle < 0) {
      for (int held : *locks) close(held);
      locks->clear();
      return false;
    }
    close(handle);
  }
  return true;
}

bool connects(int port) {
  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  bool ok = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(handle);
  return ok;
}

// One HTTP GET over a socket of the test's own; the whole response.
std::string http_get(int port, const std::string& path) {
  int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  std::string response;
  if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(handle, request.data(), request.size(), MSG_NOSIGNAL);
    read_until_closed(handle, &response, 5000);
  }
  close(handle);
  return response;
}

// Silent MPEG-1 Layer III frames, 128 kbit/s at 44.1 kHz: 417 bytes each.
std::string silent_mp3(int frames) {
  std::string frame(417, '\0');
  frame[0] = '\xFF';
  frame[1] = '\xFB';
  frame[2] = '\x90';
  frame[3] = '\x00';
  std::string data;
  for (int i = 0; i < frames; ++i) data += frame;
  return data;
}

// An icecast2 of the test's own: its own ports, configuration, log and pid
// files in a temporary folder, run as the icecast2 user when we are root.
// The legacy source login goes to port() + 1, the stream to /radio.
class LoginToIcecast : public testing::Test {
 protected:
  static constexpr const char* SOURCE_PASSWORD = "torvane-source";

  void SetUp() override {
    std::string icecast = find_icecast();
    ASSERT_FALSE(icecast.empty()) << "icecast2 is not installed";
    char folder_template[] = "/tmp/torvane-login-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    folder_ = folder_template;
    if (geteuid() == 0) {
      passwd* user = getpwnam("icecast2");
      ASSERT_NE(user, nullptr) << "no icecast2 user";
      ASSERT_EQ(chown(folder_.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 10 && port_ == 0; ++tries) {
      int candidate = 20000 + static_cast<int>(pick() % 10000);
      if (!reserve_port_pair(candidate, &port_locks_)) continue;
      if (start(icecast, candidate)) {
        port_ = candidate;
      } else {
        release_ports();
      }
    }
    ASSERT_NE(port_, 0) << "icecast2 did not start; its log:\n" << error_log();
  }

  void TearDown() override {
    stop();
    release_ports();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  int port() const { return port_; }

  std::string error_log() const {
    std::ifstream log(folder_ + "/error.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

 private:
  bool start(const std::string& icecast, int port) {
    std::string config = folder_ + "/icecast.xml";
    std::ofstream(config) << "<icecast>\n"
                          << "  <limits><sources>2</sources></limits>\n"
                          << "  <authentication>\n"
                          << "    <source-password>" << SOURCE_PASSWORD << "</source-password>\n"
                          << "    <admin-user>admin</admin-user>\n"
                          << "    <admin-password>torvane-admin</admin-password>\n"
                          << "  </authentication>\n"
                          << "  <hostname>127.0.0.1</hostname>\n"
                          << "  <listen-socket>\n"
                          << "    <port>" << port << "</port>\n"
                          << "    <bind-address>127.0.0.1</bind-address>\n"
                          << "    <shoutcast-mount>/radio</shoutcast-mount>\n"
                          << "  </listen-socket>\n"
                          << "  <paths>\n"
                          << "    <basedir>" << folder_ << "</basedir>\n"
                          << "    <logdir>" << folder_ << "</logdir>\n"
                          << "    <pidfile>" << folder_ << "/icecast.pid</pidfile>\n"
                          << "    <webroot>/usr/share/icecast2/web</webroot>\n"
                          << "    <adminroot>/usr/share/icecast2/admin</adminroot>\n"
                          << "  </paths>\n"
                          << "  <logging>\n"
                          << "    <accesslog>access.log</accesslog>\n"
                          << "    <errorlog>error.log</errorlog>\n"
                          << "    <loglevel>3</loglevel>\n"
                          << "  </logging>\n"
                          << "  <security><chroot>0</chroot></security>\n"
                          << "</icecast>\n";
    chmod(config.c_str(), 0644);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (geteuid() == 0) {
        execlp("runuser", "runuser", "-u", "icecast2", "--", icecast.c_str(), "-c",
               config.c_str(), static_cast<char*>(nullptr));
      } else {
        execl(icecast.c_str(), icecast.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    if (pid_ < 0) return false;
    setpgid(pid_, pid_);
    for (int waited = 0; waited < 10000; waited += 50) {
      if (connects(port)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // e.g. a port taken meanwhile
      usleep(50 * 1000);
    }
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int waited = 0; waited < 5000; waited += 20) {
      if (waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      usleep(20 * 1000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void release_ports() {
    for (int lock : port_locks_) close(lock);
    port_locks_.clear();
  }

  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<int> port_locks_;
};

TEST_F(LoginToIcecast, SourceIsListedWithTheAnnouncedNameAndBitrate) {
  Attempt login = attempt_login(LOOPBACK, port() + 1, SOURCE_PASSWORD);
  ASSERT_GE(login.code, 0) << login.output;
  EXPECT_EQ(login.output, progress_lines(login.output, LOOPBACK, port() + 1) + "Logging in...\n");

  // A source stays listed only while it sends: keep sending, as a source
  // does (audio that arrives together with the header lines is dropped).
  std::string audio = silent_mp3(4);
  const std::string listed = "\"listenurl\":\"http://127.0.0.1:" + std::to_string(port()) + "/radio\"";
  std::string status;
  for (int waited = 0; waited < 5000 && status.find(listed) == std::string::npos; waited += 100) {
    send(login.code, audio.data(), audio.size(), MSG_NOSIGNAL);
    usleep(100 * 1000);
    status = http_get(port(), "/status-json.xsl");
  }
  close(login.code);
  ASSERT_NE(status.find(listed), std::string::npos) << status << "\n" << error_log();
  EXPECT_NE(status.find("\"server_name\":\"Torvane\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"genre\":\"Torvane\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"bitrate\":128,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"server_url\":\"http://localhost:8000\""), std::string::npos) << status;
}

TEST_F(LoginToIcecast, WrongPasswordIsRefused) {
  Attempt login = attempt_login(LOOPBACK, port() + 1, "not-the-password");
  EXPECT_EQ(login.code, -6);
  EXPECT_EQ(login.output, progress_lines(login.output, LOOPBACK, port() + 1) +
                              "Logging in...\nServer says your password is invalid, damn.\n");
  EXPECT_EQ(http_get(port(), "/status-json.xsl").find("/radio"), std::string::npos);
}

}  // namespace
