// Connections on the real platform: every address of a name, the connect
// time-out, and TLS against a server of the test's own with certificates
// made by openssl for the test (a CA and certificates signed by it, one
// expired, one for another name, one self-signed).
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_namespace.h"
#include "platform/test_tools.h"

namespace {

using test_tools::now_ms;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The certificates, made once for all the tests in a directory of their own.
class Certificates {
 public:
  static const Certificates& get() {
    static Certificates made;
    return made;
  }
  ~Certificates() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  bool ok = false;
  std::string dir;

 private:
  Certificates() {
    char pattern[] = "/tmp/torvane-certs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    std::ofstream(path("ca.cnf")) << "[ca]\ndefault_ca = test_ca\n"
                                     "[test_ca]\ndir = "
                                  << dir
                                  << "\ndatabase = $dir/index.txt\n"
                                     "new_certs_dir = $dir\nserial = $dir/serial\n"
                                     "default_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                                     "unique_subject = no\n[any]\ncommonName = supplied\n";
    std::ofstream(path("index.txt"));
    std::ofstream(path("serial")) << "01\n";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string local = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
    auto signed_by_ca = [&](const std::string& name, const std::string& names,
                            const std::string& dates) {
      return run("openssl req" + key + " -keyout " + path(name + ".key") + " -out " +
                 path(name + ".csr") + " -subj /CN=" + name + " -addext " + names) &&
             run("openssl ca -batch -config " + path("ca.cnf") + " -cert " + path("ca.pem") +
                 " -keyfile " + path("ca.key") + " -in " + path(name + ".csr") + " -out " +
                 path(name + ".pem") + " " + dates);
    };
    ok = run("openssl req -x509" + key + " -keyout " + path("ca.key") + " -out " + path("ca.pem") +
             " -days 30 -subj '/CN=Torvane Test CA'") &&
         signed_by_ca("good", local, "-days 30") &&
         signed_by_ca("expired", local, "-startdate 20200101000000Z -enddate 20200201000000Z") &&
         signed_by_ca("other", "subjectAltName=DNS:other.example", "-days 30") &&
         // Names that would write to the terminal, and more of them than a line should hold.
         signed_by_ca("hostile",
                      "'subjectAltName=DNS:a\x1b[2Jb,DNS:c\ad,DNS:n3.example,DNS:n4.example,"
                      "DNS:n5.example,DNS:n6.example'",
                      "-days 30") &&
         run("openssl req -x509" + key + " -keyout " + path("self.key") + " -out " +
             path("self.pem") + " -days 30 -subj /CN=localhost -addext " + local);
  }
};

// A listening socket on a free port of ::1 or 127.0.0.1.
int listen_on(int family, int* port) {
  int handle = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *four;
  }
  if (bind(handle, reinterpret_cast<sockaddr*>(&address), length) < 0 || listen(handle, 4) < 0) {
    close(handle);
    return -1;
  }
  getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return handle;
}

bool readable(int handle, int timeout_ms) {
  pollfd entry{handle, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0;
}

// What the test's server does once a client has connected.
enum class Serve {
  TlsEcho,       // TLS; answers "OK\n" to the first bytes, then records to the close
  TlsSilent,     // TLS; reads nothing and says nothing until the client goes
  TlsThenClose,  // TLS; closes right after the handshake
  PlainReply,    // no TLS; answers whatever comes with an HTTP error and closes
  PlainSilent,   // no TLS; reads and says nothing
  PlainGreeting, // no TLS; answers with an HTTP error at once, before anything comes
};

// A one-connection server on loopback, run on a thread of its own. After
// finish(), handshake_done says whether a TLS handshake completed and
// received holds every application byte that arrived.
class TestServer {
 public:
  TestServer(Serve serve, const std::string& certificate = "good", int family = AF_INET)
      : serve_(serve) {
    listener_ = listen_on(family, &port_);
    if (serve == Serve::TlsEcho || serve == Serve::TlsSilent || serve == Serve::TlsThenClose) {
      const Certificates& made = Certificates::get();
      context_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(context_, made.path(certificate + ".pem").c_str(),
                                   SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context_, made.path(certificate + ".key").c_str(),
                                  SSL_FILETYPE_PEM);
    }
    thread_ = std::thread([this] { run_server(); });
  }
  ~TestServer() {
    finish();
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  bool handshake_done = false;
  std::string server_name;  // the name the client asked for (SNI), or ""
  std::string received;     // application bytes (TLS) or every byte (plain)

 private:
  void run_server() {
    // The client's own SIGPIPE is what the cases watch for: the server's
    // writes to a client that has gone must not end the test binary instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    if (!readable(listener_, 10000)) return;
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (context_ == nullptr) {
      serve_plain(connection);
    } else {
      SSL* session = SSL_new(context_);
      SSL_set_fd(session, connection);
      handshake_done = SSL_accept(session) == 1;
      const char* asked = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
      server_name = asked != nullptr ? asked : "";
      if (handshake_done) serve_tls(session, connection);
      SSL_free(session);
    }
    close(connection);
  }

  void serve_tls(SSL* session, int connection) {
    if (serve_ == Serve::TlsThenClose) {
      SSL_shutdown(session);
      return;
    }
    if (serve_ == Serve::TlsSilent) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    char chunk[16384];
    bool answered = false;
    for (;;) {
      int got = SSL_read(session, chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
      if (!answered) SSL_write(session, "OK\n", 3);
      answered = true;
    }
    (void)connection;
  }

  void serve_plain(int connection) {
    char chunk[4096];
    if (serve_ == Serve::PlainSilent) {
      while (!stop_ && readable(connection, 5000)) {
        ssize_t got = recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
      }
      return;
    }
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    if (serve_ == Serve::PlainGreeting) send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ssize_t got = recv(connection, chunk, sizeof chunk, 0);
    if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
    if (serve_ != Serve::PlainGreeting) send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
  }

  Serve serve_;
  SSL_CTX* context_ = nullptr;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connected plain connection to host (a literal) at port, or socket -1.
Connection dial(const char* host, int port, int timeout_ms = 2000) {
  Connection connection;
  std::vector<NetAddress> addresses;
  if (!resolve_host(host, static_cast<std::uint16_t>(port), &addresses)) return connection;
  connection.socket = open_stream_socket(addresses[0]);
  if (connect_socket(connection.socket, addresses[0], timeout_ms) < 0)
    close_connection(&connection);
  return connection;
}

class Tls : public testing::Test {
 protected:
  void SetUp() override {
    if (!Certificates::get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
    signal(SIGPIPE, SIG_DFL);
  }
  std::string ca() const { return Certificates::get().path("ca.pem"); }
};

TEST_F(Tls, VerifiedServerCarriesBytesBothWaysByNameAndAddress) {
  struct Row {
    const char* host;
    int family;
    const char* server_name;  // asked for in the handshake: a name, never an address
  };
  const Row rows[] = {{"localhost", AF_INET, "localhost"}, {"127.0.0.1", AF_INET, ""}, {"::1", AF_INET6, ""}};
  // Large enough that sends go out in pieces and wait for room.
  std::string audio(3 << 20, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 + i / 4096);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    TestServer server(Serve::TlsEcho, "good", row.family);
    Connection connection = dial(row.family == AF_INET6 ? "::1" : "127.0.0.1", server.port());
    ASSERT_GE(connection.socket, 0);
    std::string reason;
    ASSERT_EQ(start_tls(&connection, row.host, ca().c_str(), 5000, &reason), 0) << reason;
    EXPECT_NE(connection.tls, nullptr);
    ASSERT_EQ(send_bytes(connection, "secret\n", 7, 5000), 7);
    char reply[100];
    long got = receive_bytes(connection, reply, sizeof reply, 5000);
    EXPECT_EQ(std::string(reply, got > 0 ? static_cast<std::size_t>(got) : 0), "OK\n");
    EXPECT_EQ(send_bytes(connection, audio.data(), audio.size(), 5000),
              static_cast<long>(audio.size()));
    close_connection(&connection);
    EXPECT_EQ(connection.socket, -1);
    EXPECT_EQ(connection.tls, nullptr);
    close_connection(&connection);  // again: harmless
    server.finish();
    EXPECT_TRUE(server.handshake_done);
    EXPECT_EQ(server.server_name, row.server_name) << "a virtual-hosted server would pick its certificate by it";
    EXPECT_TRUE(server.received == "secret\n" + audio)
        << "received " << server.received.size() << " bytes";
  }
}

TEST_F(Tls, UntrustedCertificatesFailWithTheirReasonBeforeAnyByteIsSent) {
  struct Row {
    const char* name;
    const char* certificate;
    const char* host;
    bool system_store;  // verify against the system's store instead of the test's CA
    const char* reason;
  };
  const Row rows[] = {
      {"expired", "expired", "localhost", false,
       "Server certificate not trusted: certificate has expired"},
      {"another name", "other", "localhost", false,
       "Server certificate for other.example does not match host localhost"},
      {"another address", "other", "127.0.0.1", false,
       "Server certificate for other.example does not match host 127.0.0.1"},
      {"self-signed", "self", "localhost", false,
       "Server certificate not trusted: self-signed certificate"},
      {"names with control bytes", "hostile", "localhost", false,
       "Server certificate for a?[2Jb, c?d, n3.example, n4.example and 2 more does not match host "
       "localhost"},
      {"unknown CA", "good", "localhost", true,
       "Server certificate not trusted: unable to get local issuer certificate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server(Serve::TlsEcho, row.certificate);
    Connection connection = dial("127.0.0.1", server.port());
    ASSERT_GE(connection.socket, 0);
    std::string reason;
    EXPECT_LT(
        start_tls(&connection, row.host, row.system_store ? nullptr : ca().c_str(), 5000, &reason),
        0);
    EXPECT_EQ(reason, row.reason);
    EXPECT_EQ(connection.tls, nullptr);
    // Whatever the caller does next goes nowhere near the server in clear.
    close_connection(&connection);
    server.finish();
    EXPECT_FALSE(server.handshake_done);
    EXPECT_EQ(server.received, "");
  }
}

TEST_F(Tls, UnreadableCaFileIsNamed) {
  TestServer server(Serve::TlsEcho);
  Connection connection = dial("127.0.0.1", server.port());
  std::string reason;
  EXPECT_LT(start_tls(&connection, "localhost", "/nonexistent/ca.pem", 5000, &reason), 0);
  EXPECT_EQ(reason, "No certificate could be read from CA file /nonexistent/ca.pem");
  close_connection(&connection);
  server.finish();
  EXPECT_EQ(server.received, "");
}

TEST_F(Tls, ServerWithoutTlsFailsClearlyAndInTime) {
  struct Row {
    const char* name;
    Serve serve;
    const char* reason;
  };
  const Row rows[] = {
      {"answers in clear", Serve::PlainReply,
       "TLS handshake with localhost failed: the server speaks plain HTTP on this port: use http://"},
      // The answer is in before the hello goes: OpenSSL's first read takes it.
      {"answers in clear at once", Serve::PlainGreeting,
       "TLS handshake with localhost failed: the server speaks plain HTTP on this port: use http://"},
      {"says nothing", Serve::PlainSilent,
       "TLS handshake with localhost failed: no answer in time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server(row.serve);
    Connection connection = dial("127.0.0.1", server.port());
    if (row.serve == Serve::PlainGreeting) {
      pollfd ready{connection.socket, POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 2000), 1);
    }
    std::string reason;
    std::int64_t start = now_ms();
    EXPECT_LT(start_tls(&connection, "localhost", ca().c_str(), 700, &reason), 0);
    EXPECT_LT(now_ms() - start, 3000);
    EXPECT_EQ(reason, row.reason);
    close_connection(&connection);
    server.finish();
    // Only the client's hello went out: no line of a login.
    EXPECT_EQ(server.received.find("secret"), std::string::npos);
  }
}

TEST_F(Tls, TimeOutsHoldOverTls) {
  // A server that never reads: the sends fill every buffer and stop making progress.
  {
    TestServer server(Serve::TlsSilent);
    Connection connection = dial("127.0.0.1", server.port());
    std::string reason;
    ASSERT_EQ(start_tls(&connection, "localhost", ca().c_str(), 5000, &reason), 0) << reason;
    char reply[100];
    std::int64_t start = now_ms();
    EXPECT_LT(receive_bytes(connection, reply, sizeof reply, 300), 0);
    std::int64_t waited = now_ms() - start;
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 2000);
    std::string block(1 << 20, 'a');
    long result = 0;
    start = now_ms();
    for (int i = 0; i < 200 && result >= 0; ++i)
      result = send_bytes(connection, block.data(), block.size(), 400);
    EXPECT_LT(result, 0) << "the sends never stalled";
    EXPECT_LT(now_ms() - start, 20000);
    close_connection(&connection);
  }
  // A server that closes: receive says so, and sends fail without SIGPIPE.
  {
    TestServer server(Serve::TlsThenClose);
    Connection connection = dial("127.0.0.1", server.port());
    std::string reason;
    ASSERT_EQ(start_tls(&connection, "localhost", ca().c_str(), 5000, &reason), 0) << reason;
    char reply[100];
    EXPECT_EQ(receive_bytes(connection, reply, sizeof reply, 3000), 0);
    server.finish();
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test binary
    std::string block(4096, 'a');
    long result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i) {
      result = send_bytes(connection, block.data(), block.size(), 1000);
      if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(result, 0);
    close_connection(&connection);
  }
}

TEST(Connect, ResolvesLiteralsOfBothFamiliesWithThePort) {
  std::vector<NetAddress> addresses;
  ASSERT_TRUE(resolve_host("::1", 8443, &addresses));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].family, AF_INET6);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(addresses[0].bytes)->sin6_port), 8443);
  ASSERT_TRUE(resolve_host("127.0.0.1", 8001, &addresses));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(addresses[0].bytes)->sin_port), 8001);
  EXPECT_FALSE(resolve_host("", 8001, &addresses));
  EXPECT_TRUE(addresses.empty());
  EXPECT_FALSE(resolve_host("[::1]", 8001, &addresses)) << "brackets belong to the command line";
}

// In the namespace: localhost resolves to ::1 then 127.0.0.1; nothing listens
// on ::1's port, 127.0.0.1 answers. The first attempt fails (refused, or with
// a rule that drops its packets, after the time-out) and the next connects.
std::string connect_each_address_in_turn(int timeout_ms, std::int64_t least_ms,
                                         std::int64_t most_ms) {
  int port = 0;
  int listener = listen_on(AF_INET, &port);
  if (listener < 0) return "no IPv4 listener";
  // Nothing listens on ::1 at that port: refused, unless the packets are dropped.
  std::vector<NetAddress> addresses;
  if (!resolve_host("localhost", static_cast<std::uint16_t>(port), &addresses))
    return "localhost unresolved";
  if (addresses.size() != 2 || addresses[0].family != AF_INET6 || addresses[1].family != AF_INET) {
    return "localhost did not resolve to ::1 then 127.0.0.1";
  }
  std::string failures;
  int first = open_stream_socket(addresses[0]);
  std::int64_t start = now_ms();
  if (connect_socket(first, addresses[0], timeout_ms) >= 0) failures += "::1 connected; ";
  std::int64_t waited = now_ms() - start;
  if (waited < least_ms || waited > most_ms) {
    failures += "::1 gave up after " + std::to_string(waited) + " ms; ";
  }
  close(first);
  int second = open_stream_socket(addresses[1]);
  if (connect_socket(second, addresses[1], timeout_ms) < 0)
    failures += "127.0.0.1 did not connect; ";
  close(second);
  close(listener);
  return failures;
}

TEST(Connect, NextAddressAfterARefusal) {
  std::string said =
      test_namespace::in_namespace("", [] { return connect_each_address_in_turn(3000, 0, 1000); });
  if (said.rfind("skip:", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "");
}

TEST(Connect, NextAddressAfterTheTimeOutWhenPacketsAreDropped) {
  std::string said = test_namespace::in_namespace(
      test_namespace::DROP_IPV6_SYN, [] { return connect_each_address_in_turn(800, 790, 3000); });
  if (said.rfind("skip:", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "");
}

TEST(Connect, SignalsDoNotCutTheTimeOutShort) {
  // A dropped connect under a rain of signals still waits its whole time-out.
  std::string said = test_namespace::in_namespace(
      "table inet torvane_test {\n chain input {\n type filter hook input priority 0;\n"
      " tcp dport 9 drop\n }\n}\n",
      [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);
        itimerval rain{{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &rain, nullptr);
        std::vector<NetAddress> addresses;
        resolve_host("127.0.0.1", 9, &addresses);
        int handle = open_stream_socket(addresses[0]);
        std::int64_t start = now_ms();
        int result = connect_socket(handle, addresses[0], 500);
        std::int64_t waited = now_ms() - start;
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        close(handle);
        if (result >= 0) return std::string("connected through a drop");
        if (waited < 490 || waited > 2500) return "gave up after " + std::to_string(waited) + " ms";
        return std::string();
      });
  if (said.rfind("skip:", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "");
}

}  // namespace
