// Server link: the TCP connection to the Icecast server and the source login
// that announces the stream: the legacy login (a password line, then icy-
// header lines) or Icecast's HTTP source login (PUT, or SOURCE for servers
// before 2.4) to a mount.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

// Where the stream goes. Filled by start-up from the command line.
struct Target {
  std::string host;          // as given; an IPv6 literal without its brackets
  int port = 8001;           // only its low 16 bits reach the socket
  std::string mount;         // empty: the legacy login; else begins with '/'
  std::string user = "source";
  bool tls = false;          // https:// (not built yet: start-up refuses it)
  std::string ca_file;       // certificates to trust for tls; empty: the system's
};

// What the stream says about itself in its header lines.
struct StreamIdentity {
  std::string name = "Torvane";
  std::string genre = "Torvane";
  std::string url = "http://localhost:8000";
  std::string description;   // empty: none is sent
  bool is_public = true;
  int bitrate_kbps = 0;      // 0: not known (128 is announced); start-up fills it
  int sample_rate_hz = 0;    // of the first track; 0: not known, not announced
  int channels = 0;          // of the first track; 0: not known, not announced
  std::string content_type = "audio/mpeg";  // of the HTTP login
  std::string codec;         // for Ogg: the codec's name in Ice-Audio-Info; empty: none
};

// The connection the audio goes over. Its socket is negative when there is
// none: -1 after a lost connection, or the failure code of the last attempt.
extern Connection server_connection;

// How long one address may take to accept a connection before the next is
// tried, and how long the TLS handshake may take once connected.
constexpr int CONNECT_TIMEOUT_MS = 5000;
constexpr int TLS_HANDSHAKE_TIMEOUT_MS = 10000;

// How long the login waits for the server's reply, as long as Icecast itself
// waits for a source's header lines.
constexpr int REPLY_TIMEOUT_MS = 15000;

// How long the HTTP login waits for the first byte of the reply: a port
// that accepts and never answers (a hung server, a firewall's black hole) is
// said to be so, "no answer from the server", within a few seconds.
constexpr int NO_ANSWER_MS = 5000;

// Opens a connection to the target's host at the low 16 bits of its port:
// each of the name's addresses in turn until one connects, then, with
// target.tls, the handshake that verifies the server's certificate against
// target.ca_file (empty: the system's trust store) and the host. With
// show_progress prints "Creating socket..." and a connecting line per address
// tried, and a failure one message; without it only a TLS failure prints
// (its reason), for the pass loop's own line of a retry. Returns 0
// with *connection open, or, with nothing left open: -2 unknown host, -3 no
// socket, -4 no connection (or no verified TLS session).
// connected_to, when given, receives the address that connected.
int open_server_connection(const Target& target, bool show_progress, Connection* connection,
                           NetAddress* connected_to = nullptr);

// Connects to the target's host at the low 16 bits of its port and logs in.
// With no mount (the legacy login): sends the password line, reads the reply
// and, when it begins with 'O' or 'o', sends the stream's header lines.
// With a mount: sends "PUT /mount HTTP/1.1" with the stream's headers and
// Expect: 100-continue, and takes a 100 or 2xx reply as the start of the
// stream; a server that answers 400, 405 or 501 (an Icecast before 2.4) is
// asked once more with "SOURCE /mount HTTP/1.0". Prints its progress and one
// message on failure (without show_progress, a server that cannot be reached
// prints nothing: see open_server_connection); never prints the password or
// the Authorization header.
// Returns the open connection, or on failure, with everything closed, a
// connection whose socket is the failure code:
//   -2 unknown host, -3 no socket, -4 no connection,
//   -5 the reply could not be read (or none came within REPLY_TIMEOUT_MS),
//   -6 the password was refused (HTTP 401),
//   -7 the mount was refused (any other HTTP refusal, or a reply not HTTP).
Connection connect_to_server(const Target& target, const std::string& password,
                             const StreamIdentity& identity, bool show_progress = true);

// Pieces of HTTP requests. "Basic " and the base64 of user:password, for an
// Authorization header; the Host header's value (an IPv6 literal in
// brackets, the port unless it is the scheme's own); bytes other than
// letters, digits and "-._~" as %XX.
std::string basic_credentials(const std::string& user, const std::string& password);
std::string host_header(const std::string& host, int port, bool tls);
std::string percent_encoded(const std::string& text);

// The mount as the HTTP login's request line writes it: the bytes a path may
// hold as they are, a %XX escape already written kept (one that ends the
// mount too), every other byte as %XX. And the mount as the server names it
// once it has decoded that path: what the title updates must name, so that
// both reach the same mount ("/my%20radio" is "/my radio" to Icecast).
std::string request_path(const std::string& mount);
std::string served_mount(const std::string& mount);

// The head of a reply to the HTTP login, as far as data holds it.
struct HttpReply {
  bool complete = false;     // the head has ended (or the bytes are not HTTP)
  bool is_http = true;       // false: the bytes cannot begin an HTTP reply
  int status = 0;            // 0 until the status line is whole
  std::string reason;        // the status line's reason phrase, printable bytes only
  std::string content_type;  // in lower case, without parameters
  std::size_t length = 0;    // bytes of the head, its empty line included
};

// Reads the head of an HTTP reply from the first size bytes of data: the
// status line, the Content-Type and the empty line that ends the head, with
// CR LF or LF line ends. Pure; reads nothing beyond size.
HttpReply read_http_reply(const char* data, std::size_t size);

// The first line of data, at most 200 bytes, without control characters and
// without spaces at either end: a server's words made safe to print.
std::string printable_text(const char* data, std::size_t size);

// Now-playing titles, sent to the server by a worker thread beside the
// stream, each on a connection of its own within TITLE_TIMEOUT_MS.
//
// Where updates go. With the HTTP login: Icecast's /admin/metadata for the
// mount, on the target's host and port, with Basic auth of the source user.
// With the legacy login: the listener port (the source port - 1), where
// /admin/metadata serves the compat mount when its name is given (mount),
// and the SHOUTcast-style /admin.cgi, which needs no name, otherwise.
struct TitleRoute {
  std::string host;
  int port = 0;
  std::string mount;  // as the server names it (see served_mount); empty: /admin.cgi
  std::string user;
  bool tls = false;
  std::string ca_file;
};

constexpr int TITLE_TIMEOUT_MS = 4000;

// The route for target; title_mount names the compat mount of a legacy login.
TitleRoute title_route(const Target& target, const std::string& title_mount);

// The request that sets title on the route's server.
std::string title_request(const TitleRoute& route, const std::string& password,
                          const std::string& title);

// Reads the status line of a reply: empty when it says the update was taken
// (2xx), else a reason to print, holding only printable ASCII.
std::string title_reply_failure(const char* reply, std::size_t size);


// Starts the worker (once; later calls do nothing). Until it is started,
// post_title only keeps the title.
void start_title_updates(const TitleRoute& route, const std::string& password);

// Hands the worker the title to send now; one still waiting is replaced.
// Never waits for the network.
void post_title(const std::string& title);

// Has the worker send the title last handed over once more (after a
// server's metadata was set by hand); nothing when there is none.
void send_title_again();

// The title last handed over, and how many were, whether or not a worker
// sends them.
const std::string& last_posted_title();
int posted_title_count();

// Stops the worker, cutting short an update under way.
void stop_title_updates();

// A worker of its own for another route (an output beyond the first): the
// same updates, each line its thread prints beginning with line_prefix, its
// failures counted apart from the station's.
struct TitleSender;
TitleSender* start_title_sender(const TitleRoute& route, const std::string& password, const std::string& line_prefix);
void post_title_to(TitleSender* sender, const std::string& title);
void send_title_again_to(TitleSender* sender);
int title_failures_of(const TitleSender* sender);
// Stops it and frees it; nothing for null.
void stop_title_sender(TitleSender* sender);
