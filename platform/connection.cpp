// Connections on Linux: TCP over IPv6 or IPv4, plain or TLS (OpenSSL), with
// the same time-out, partial-send and error rules for both.
#include "platform/platform.h"
#include "platform/openssl_library.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// OpenSSL's functions where a TLS session or method already exists, so that
// they were loaded.
const OpenSslCalls& ssl() { return *openssl_calls(nullptr); }

// The retry flags as the headers' BIO_clear_retry_flags and
// BIO_set_retry_read and _write set them, through the loaded functions.
void clear_retry(BIO* bio) { ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY); }
void set_retry(BIO* bio, int direction) {
  ssl().BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
}

// A stack's entries, as the headers' sk_TYPE_num and sk_TYPE_value give them.
template <typename Stack>
int stack_size(const Stack* stack) {
  return ssl().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(stack));
}
template <typename Entry, typename Stack>
Entry* stack_entry(const Stack* stack, int index) {
  return static_cast<Entry*>(ssl().OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(stack), index));
}

#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44  // <linux/tcp.h> of Linux 6.15; the C library's headers may lack it
#endif
// The kernel gives a connection up after 15 retransmissions (tcp_retries2),
// however long they take: with waits of at most 2 s that is about 27 s
// without an acknowledgement, near the 30 s a send may stall, and longer than
// a server's usual source time-out. A 1 s cap would give up after 15 s.
constexpr int RETRANSMIT_WAIT_MAX_MS = 2000;

// Caps the wait between two retransmissions (Linux 6.15 and later; older
// kernels refuse it and keep their 120 s). Once an outage ends, the next
// retransmission or connect attempt goes out within 2 s instead of after a
// back-off of up to minutes, so the source learns at once whether the server
// has dropped it, and a connect begun during the outage completes.
int cap_retransmit_wait(int handle) {
  if (handle >= 0) {
    int rto_max_ms = RETRANSMIT_WAIT_MAX_MS;
    setsockopt(handle, IPPROTO_TCP, TCP_RTO_MAX_MS, &rto_max_ms, sizeof rto_max_ms);
  }
  return handle;
}

// Waits until handle is ready for events or until deadline_us; false on time-out.
bool wait_ready(int handle, short events, std::int64_t deadline_us) {
  for (;;) {
    std::int64_t left_us = deadline_us - us_count();
    if (left_us <= 0) return false;
    pollfd entry{handle, events, 0};
    int wait_ms = static_cast<int>((left_us + 999) / 1000);
    int ready = poll(&entry, 1, wait_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the call itself report the error
  }
}

}  // namespace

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

void close_socket(int handle) {
  if (handle >= 0) close(handle);
}

namespace {

std::int64_t deadline_after(int timeout_ms) {
  return us_count() + static_cast<std::int64_t>(timeout_ms) * 1000;
}

bool set_blocking(int handle, bool blocking) {
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(handle, F_SETFL, flags) == 0;
}

long send_plain(int handle, const void* data, std::size_t length, int timeout_ms) {
  if (handle < 0) return -1;
  const char* next = static_cast<const char*>(data);
  std::size_t left = length;
  // The whole send has one deadline: a peer that takes a byte now and then
  // must not hold the sender for ever.
  std::int64_t deadline_us = us_count() + static_cast<std::int64_t>(timeout_ms) * 1000;
  while (left > 0) {
    ssize_t sent = send(handle, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      next += sent;
      left -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(handle, POLLOUT, deadline_us)) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<long>(length);
}

long receive_plain(int handle, void* buffer, std::size_t capacity, int timeout_ms) {
  if (handle < 0) return -1;
  std::int64_t deadline_us = us_count() + static_cast<std::int64_t>(timeout_ms) * 1000;
  for (;;) {
    if (!wait_ready(handle, POLLIN, deadline_us)) return -1;
    ssize_t got = recv(handle, buffer, capacity, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

// OpenSSL's own socket BIO writes with plain send(), which raises SIGPIPE on
// a peer that has gone. This one sends with MSG_NOSIGNAL and never blocks:
// the callers below wait for readiness themselves, with their time-outs.
int bio_write(BIO* bio, const char* data, int length) {
  clear_retry(bio);
  int handle = static_cast<int>(reinterpret_cast<std::intptr_t>(ssl().BIO_get_data(bio)));
  ssize_t sent = send(handle, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) set_retry(bio, BIO_FLAGS_WRITE);
  return -1;
}

// The first bytes a handshake on this thread received, kept until it ends: a
// plain HTTP answer that came with the first read is taken by OpenSSL before
// the handshake can look at it, and only these bytes still tell it apart.
thread_local char handshake_head[5];
thread_local std::size_t handshake_head_length = 0;

int bio_read(BIO* bio, char* buffer, int capacity) {
  clear_retry(bio);
  int handle = static_cast<int>(reinterpret_cast<std::intptr_t>(ssl().BIO_get_data(bio)));
  ssize_t got = recv(handle, buffer, static_cast<std::size_t>(capacity), MSG_DONTWAIT);
  if (got > 0 && handshake_head_length < sizeof handshake_head) {
    std::size_t take = std::min(sizeof handshake_head - handshake_head_length, static_cast<std::size_t>(got));
    std::memcpy(handshake_head + handshake_head_length, buffer, take);
    handshake_head_length += take;
  }
  if (got >= 0) return static_cast<int>(got);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) set_retry(bio, BIO_FLAGS_READ);
  return -1;
}

long bio_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  ssl().BIO_set_init(bio, 1);
  return 1;
}

BIO* socket_bio(int handle) {
  // Made once and kept for the life of the process.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = ssl().BIO_meth_new(ssl().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "torvane socket");
    if (made == nullptr) return made;
    ssl().BIO_meth_set_write(made, bio_write);
    ssl().BIO_meth_set_read(made, bio_read);
    ssl().BIO_meth_set_ctrl(made, bio_control);
    ssl().BIO_meth_set_create(made, bio_create);
    return made;
  }();
  if (method == nullptr) return nullptr;
  BIO* bio = ssl().BIO_new(method);
  if (bio != nullptr)
    ssl().BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(handle)));
  return bio;
}

// After an SSL call returned ret: waits for what the session needs next.
// Returns false when it cannot go on (an error, the peer gone, the deadline).
bool wait_for_tls(const Connection& connection, int ret, std::int64_t deadline_us) {
  int error = ssl().SSL_get_error(connection.tls, ret);
  if (error == SSL_ERROR_WANT_READ) return wait_ready(connection.socket, POLLIN, deadline_us);
  if (error == SSL_ERROR_WANT_WRITE) return wait_ready(connection.socket, POLLOUT, deadline_us);
  return false;
}

bool is_ip_literal(const char* host) {
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, bytes) == 1 || inet_pton(AF_INET6, host, bytes) == 1;
}

// At most this many of a certificate's names go into the mismatch message.
constexpr int NAMES_SHOWN = 4;

// The names a certificate is for, for the mismatch message: its DNS and IP
// subject alternative names, or its common name when it has none. They come
// from the server: a byte that is no printable ASCII shows as '?', so that no
// certificate can write control sequences or lines of its own to the output.
std::string certificate_names(X509* certificate) {
  if (certificate == nullptr) return "";
  std::string names;
  int count = 0;
  auto add = [&names, &count](std::string name) {
    for (char& c : name) {
      if (c < 0x20 || c > 0x7E) c = '?';
    }
    if (++count <= NAMES_SHOWN) names += (names.empty() ? "" : ", ") + name;
  };
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      ssl().X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alternatives != nullptr && i < stack_size(alternatives); ++i) {
    const GENERAL_NAME* entry = stack_entry<GENERAL_NAME>(alternatives, i);
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* text = entry->d.dNSName;
      add(std::string(reinterpret_cast<const char*>(ssl().ASN1_STRING_get0_data(text)),
                      static_cast<std::size_t>(ssl().ASN1_STRING_length(text))));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* raw = entry->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      int length = ssl().ASN1_STRING_length(raw);
      if (length == 4 || length == 16) {
        inet_ntop(length == 4 ? AF_INET : AF_INET6, ssl().ASN1_STRING_get0_data(raw), text, sizeof text);
        add(text);
      }
    }
  }
  ssl().GENERAL_NAMES_free(alternatives);
  if (count == 0) {
    char common[256] = "";
    if (ssl().X509_NAME_get_text_by_NID(ssl().X509_get_subject_name(certificate), NID_commonName, common,
                                  sizeof common) > 0) {
      add(common);
    }
  }
  if (count > NAMES_SHOWN) names += " and " + std::to_string(count - NAMES_SHOWN) + " more";
  return names;
}

// The one line that says why the handshake failed.
std::string handshake_failure(SSL* session, const char* host, int ret, bool timed_out) {
  long verdict = ssl().SSL_get_verify_result(session);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    // The handshake ended before the certificate became the session's peer:
    // it is still the first of the chain the server sent.
    STACK_OF(X509)* chain = ssl().SSL_get_peer_cert_chain(session);
    std::string names = certificate_names(
        chain != nullptr && stack_size(chain) > 0 ? stack_entry<X509>(chain, 0) : nullptr);
    return "Server certificate " + (names.empty() ? std::string() : "for " + names + " ") +
           "does not match host " + host;
  }
  if (verdict != X509_V_OK) {
    return std::string("Server certificate not trusted: ") + ssl().X509_verify_cert_error_string(verdict);
  }
  std::string prefix = std::string("TLS handshake with ") + host + " failed: ";
  if (timed_out) return prefix + "no answer in time";
  unsigned long error = ssl().ERR_peek_last_error();
  if (ERR_GET_REASON(error) == SSL_R_WRONG_VERSION_NUMBER ||
      ERR_GET_REASON(error) == SSL_R_PACKET_LENGTH_TOO_LONG) {
    if (handshake_head_length == sizeof handshake_head &&
        std::memcmp(handshake_head, "HTTP/", sizeof handshake_head) == 0)
      return prefix + "the server speaks plain HTTP on this port: use http://";
    return prefix + "the server does not speak TLS on this port";
  }
  if (error != 0) {
    const char* text = ssl().ERR_reason_error_string(error);
    return prefix + (text != nullptr ? text : "protocol error");
  }
  if (ssl().SSL_get_error(session, ret) == SSL_ERROR_ZERO_RETURN || ret == 0) {
    return prefix + "the server closed the connection";
  }
  return prefix + "the connection failed";
}

// How long a TLS server may take to answer the hello before the port is
// asked whether it speaks plain HTTP; a TLS server answers within a round trip.
constexpr int PLAIN_PROBE_AFTER_MS = 1000;

// Whether the bytes waiting on handle begin an HTTP reply; they stay unread.
bool answer_is_http(int handle) {
  char head[5];
  ssize_t got = recv(handle, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  return got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, "HTTP/", sizeof head) == 0;
}

// A TLS ClientHello of the program's own, made without OpenSSL so that a
// plain station asking whether a port speaks TLS does not load it: TLS 1.3
// and 1.2, AES-GCM suites, x25519 and P-256, no key share. A TLS server
// answers it with a handshake record (a hello, or a request for a key share)
// or an alert; no session follows and nothing in it is secret.
std::vector<unsigned char> probe_hello() {
  std::vector<unsigned char> body = {0x03, 0x03};  // the version field of every TLS 1.2 and 1.3 hello
  body.insert(body.end(), 32, 0x5A);              // its random: no keys are made from it
  const unsigned char rest[] = {
      0x00,                                                        // no session id
      0x00, 0x0A, 0x13, 0x01, 0x13, 0x02, 0xC0, 0x2B, 0xC0, 0x2F, 0xC0, 0x30,  // five suites
      0x01, 0x00,                                                  // no compression
      0x00, 0x27,                                                  // the extensions' length
      0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x1D, 0x00, 0x17,  // groups: x25519, P-256
      0x00, 0x0B, 0x00, 0x02, 0x01, 0x00,                          // uncompressed points
      0x00, 0x0D, 0x00, 0x0A, 0x00, 0x08, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03,  // signatures
      0x00, 0x2B, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03,        // versions: TLS 1.3, 1.2
  };
  body.insert(body.end(), rest, rest + sizeof rest);
  std::size_t handshake = body.size() + 4;
  std::vector<unsigned char> record = {
      0x16, 0x03, 0x01, static_cast<unsigned char>(handshake >> 8), static_cast<unsigned char>(handshake),
      0x01, 0x00, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// A connection of its own to a peer, within deadline_us: the descriptor, or -1.
int connect_to(const sockaddr_storage& peer, socklen_t size, std::int64_t deadline_us) {
  int handle = socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (handle < 0) return -1;
  int result = connect(handle, reinterpret_cast<const sockaddr*>(&peer), size);
  if (result < 0 && errno != EINPROGRESS) {
    close(handle);
    return -1;
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (result < 0 && (!wait_ready(handle, POLLOUT, deadline_us) ||
                     getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0)) {
    close(handle);
    return -1;
  }
  return handle;
}

// Whether the server at peer, asked in plain HTTP on a connection of its
// own, begins an HTTP reply within deadline_us. Sends nothing secret.
bool asked_answers_http(const sockaddr_storage& peer, socklen_t size, std::int64_t deadline_us) {
  int handle = connect_to(peer, size, deadline_us);
  if (handle < 0) return false;
  static const char REQUEST[] = "HEAD / HTTP/1.0\r\n\r\n";
  bool http = send(handle, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0 &&
              wait_ready(handle, POLLIN, deadline_us) && answer_is_http(handle);
  close(handle);
  return http;
}

// The same for the peer of connected.
bool peer_answers_http(int connected, std::int64_t deadline_us) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  return asked_answers_http(peer, size, deadline_us);
}

}  // namespace

bool resolve_host(const char* host, std::uint16_t port, std::vector<NetAddress>* addresses) {
  addresses->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    NetAddress address;
    if (entry->ai_family == AF_INET6 && entry->ai_addrlen == sizeof(sockaddr_in6)) {
      sockaddr_in6 socket_address{};
      std::memcpy(&socket_address, entry->ai_addr, sizeof socket_address);
      socket_address.sin6_port = htons(port);
      std::memcpy(address.bytes, &socket_address, sizeof socket_address);
      address.length = sizeof socket_address;
    } else if (entry->ai_family == AF_INET && entry->ai_addrlen == sizeof(sockaddr_in)) {
      sockaddr_in socket_address{};
      std::memcpy(&socket_address, entry->ai_addr, sizeof socket_address);
      socket_address.sin_port = htons(port);
      std::memcpy(address.bytes, &socket_address, sizeof socket_address);
      address.length = sizeof socket_address;
    } else {
      continue;
    }
    address.family = entry->ai_family;
    addresses->push_back(address);
  }
  freeaddrinfo(found);
  return !addresses->empty();
}

int open_stream_socket(const NetAddress& address) {
  return cap_retransmit_wait(socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

int connect_socket(int handle, const NetAddress& address, int timeout_ms) {
  if (!set_blocking(handle, false)) return -errno;
  std::int64_t deadline_us = deadline_after(timeout_ms);
  int result = connect(handle, reinterpret_cast<const sockaddr*>(address.bytes), address.length);
  int reason = result < 0 ? errno : 0;
  if (result < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    // Under way (an interrupted connect goes on by itself too): wait for its outcome.
    result = -1;
    reason = ETIMEDOUT;
    if (wait_ready(handle, POLLOUT, deadline_us)) {
      int failure = 0;
      socklen_t size = sizeof failure;
      pollfd entry{handle, POLLOUT, 0};
      if (poll(&entry, 1, 0) > 0 && getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &size) == 0) {
        if (failure == 0) result = 0;
        reason = failure;
      }
    }
  }
  if (!set_blocking(handle, true)) return -errno;
  return result == 0 ? 0 : -(reason != 0 ? reason : EIO);
}

std::string address_text(const NetAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.family == AF_INET6) {
    sockaddr_in6 socket_address{};
    std::memcpy(&socket_address, address.bytes, sizeof socket_address);
    inet_ntop(AF_INET6, &socket_address.sin6_addr, text, sizeof text);
  } else if (address.family == AF_INET) {
    sockaddr_in socket_address{};
    std::memcpy(&socket_address, address.bytes, sizeof socket_address);
    inet_ntop(AF_INET, &socket_address.sin_addr, text, sizeof text);
  }
  return text;
}

int start_tls(Connection* connection, const char* host, const char* ca_file, int timeout_ms,
              std::string* reason) {
  // OpenSSL is loaded here, by a station's first TLS connection.
  if (openssl_calls(reason) == nullptr) return -1;
  auto fail = [&](const std::string& why) {
    *reason = why;
    ssl().ERR_clear_error();
    return -1;
  };
  if (connection->socket < 0) return fail("TLS needs a connection");
  SSL_CTX* context = ssl().SSL_CTX_new(ssl().TLS_client_method());
  if (context == nullptr) return fail("TLS could not be set up");
  ssl().SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  ssl().SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A server that closes without a close_notify has simply closed.
  ssl().SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  ssl().SSL_CTX_ctrl(context, SSL_CTRL_MODE,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  bool have_trust = (ca_file != nullptr && ca_file[0] != '\0')
                        ? ssl().SSL_CTX_load_verify_locations(context, ca_file, nullptr) == 1
                        : ssl().SSL_CTX_set_default_verify_paths(context) == 1;
  if (!have_trust) {
    ssl().SSL_CTX_free(context);
    return fail(ca_file != nullptr && ca_file[0] != '\0'
                    ? std::string("No certificate could be read from CA file ") + ca_file
                    : std::string("The system's trusted certificates could not be read"));
  }
  SSL* session = ssl().SSL_new(context);
  ssl().SSL_CTX_free(context);  // the session holds its own reference
  BIO* bio = session != nullptr ? socket_bio(connection->socket) : nullptr;
  if (bio == nullptr) {
    ssl().SSL_free(session);
    return fail("TLS could not be set up");
  }
  ssl().SSL_set_bio(session, bio, bio);
  bool literal = is_ip_literal(host);
  bool checks_set =
      literal ? ssl().X509_VERIFY_PARAM_set1_ip_asc(ssl().SSL_get0_param(session), host) == 1
              : (ssl().SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                 const_cast<char*>(host)) == 1 && ssl().SSL_set1_host(session, host) == 1);
  if (!checks_set) {
    ssl().SSL_free(session);
    return fail(std::string("TLS cannot check the name ") + host);
  }

  Connection trying{connection->socket, session};
  handshake_head_length = 0;
  std::int64_t deadline_us = deadline_after(timeout_ms);
  bool awaiting_first = true;
  for (;;) {
    ssl().ERR_clear_error();
    int ret = ssl().SSL_connect(session);
    if (ret == 1) break;
    // The server's first answer, before OpenSSL takes it: a plain HTTP
    // server answers a TLS hello with HTTP, or (Icecast) waits for a request
    // that never comes; a second connection asks it in plain HTTP then.
    if (awaiting_first && ssl().SSL_get_error(session, ret) == SSL_ERROR_WANT_READ) {
      awaiting_first = false;
      std::int64_t probe_us = std::min(deadline_us, deadline_after(PLAIN_PROBE_AFTER_MS));
      bool answered = wait_ready(connection->socket, POLLIN, probe_us);
      if ((answered && answer_is_http(connection->socket)) ||
          (!answered && peer_answers_http(connection->socket, deadline_us))) {
        ssl().SSL_free(session);
        return fail(std::string("TLS handshake with ") + host +
                    " failed: the server speaks plain HTTP on this port: use http://");
      }
      continue;
    }
    if (!wait_for_tls(trying, ret, deadline_us)) {
      bool timed_out = us_count() >= deadline_us;
      std::string why = handshake_failure(session, host, ret, timed_out);
      ssl().SSL_free(session);
      return fail(why);
    }
  }
  // SSL_VERIFY_PEER already fails the handshake on a bad certificate; this
  // guards the promise that nothing is sent to an unverified server.
  if (ssl().SSL_get_verify_result(session) != X509_V_OK ||
      ssl().SSL_get0_peer_certificate(session) == nullptr) {
    std::string why = handshake_failure(session, host, 0, false);
    ssl().SSL_free(session);
    return fail(why);
  }
  connection->tls = session;
  return 0;
}

bool answers_http(const NetAddress& address, int timeout_ms) {
  if (address.length == 0 || address.length > sizeof(sockaddr_storage)) return false;
  sockaddr_storage peer{};
  std::memcpy(&peer, address.bytes, address.length);
  return asked_answers_http(peer, address.length, deadline_after(timeout_ms));
}

bool speaks_tls(const NetAddress& address, int timeout_ms) {
  if (address.length == 0 || address.length > sizeof(sockaddr_storage)) return false;
  sockaddr_storage peer{};
  std::memcpy(&peer, address.bytes, address.length);
  std::int64_t deadline_us = deadline_after(timeout_ms);
  int handle = connect_to(peer, address.length, deadline_us);
  if (handle < 0) return false;
  // Only the hello is needed: its answer's first bytes say TLS.
  const std::vector<unsigned char> hello = probe_hello();
  unsigned char head[2] = {};
  bool tls = send(handle, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                 static_cast<ssize_t>(hello.size()) &&
             wait_ready(handle, POLLIN, deadline_us) &&
             recv(handle, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof head) &&
             (head[0] == 0x16 || head[0] == 0x15) && head[1] == 0x03;
  close(handle);
  return tls;
}

std::string tls_library_version() {
  std::string problem;
  return openssl_calls(&problem) != nullptr ? ssl().OpenSSL_version(OPENSSL_VERSION) : problem;
}

std::string ca_file_problem(const char* path) {
  std::string missing;
  if (openssl_calls(&missing) == nullptr) return "cannot be checked: " + missing;
  // The file is opened here first: OpenSSL's own reasons are less plain.
  int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return std::string("cannot be read: ") + std::strerror(errno);
  struct stat facts {};
  if (fstat(file, &facts) == 0 && S_ISDIR(facts.st_mode)) {
    close(file);
    return std::string("cannot be read: ") + std::strerror(EISDIR);
  }
  BIO* bio = ssl().BIO_new_fd(file, BIO_CLOSE);
  if (bio == nullptr) {
    close(file);
    return "cannot be read: out of memory";
  }
  X509* certificate = ssl().PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool found = certificate != nullptr;
  ssl().X509_free(certificate);
  ssl().BIO_free(bio);
  ssl().ERR_clear_error();
  return found ? "" : "holds no certificate";
}

long send_bytes(const Connection& connection, const void* data, std::size_t length,
                int timeout_ms) {
  if (connection.tls == nullptr) return send_plain(connection.socket, data, length, timeout_ms);
  const char* next = static_cast<const char*>(data);
  std::size_t left = length;
  std::int64_t deadline_us = deadline_after(timeout_ms);
  while (left > 0) {
    ssl().ERR_clear_error();
    int chunk = static_cast<int>(left < static_cast<std::size_t>(INT_MAX) ? left : INT_MAX);
    int sent = ssl().SSL_write(connection.tls, next, chunk);
    if (sent > 0) {
      next += sent;
      left -= static_cast<std::size_t>(sent);
      continue;
    }
    if (!wait_for_tls(connection, sent, deadline_us)) return -1;
  }
  return static_cast<long>(length);
}

long receive_bytes(const Connection& connection, void* buffer, std::size_t capacity,
                   int timeout_ms) {
  if (connection.tls == nullptr)
    return receive_plain(connection.socket, buffer, capacity, timeout_ms);
  std::int64_t deadline_us = deadline_after(timeout_ms);
  int room = static_cast<int>(capacity < static_cast<std::size_t>(INT_MAX) ? capacity : INT_MAX);
  for (;;) {
    ssl().ERR_clear_error();
    int got = ssl().SSL_read(connection.tls, buffer, room);
    if (got > 0) return got;
    if (ssl().SSL_get_error(connection.tls, got) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!wait_for_tls(connection, got, deadline_us)) return -1;
  }
}

void close_connection(Connection* connection) {
  if (connection->tls != nullptr) {
    // No close_notify: Icecast 2.4.4 keeps a TLS source that sends one
    // listed for ever (its mount then refuses every new login) and spins on
    // its socket, while it drops one that simply closes. A stream that ends
    // has nothing that a truncation could hide.
    ssl().SSL_free(connection->tls);
    ssl().ERR_clear_error();
    connection->tls = nullptr;
  }
  close_socket(connection->socket);
  connection->socket = -1;
}

void interrupt_socket(int handle) {
  if (handle >= 0) shutdown(handle, SHUT_RDWR);
}
