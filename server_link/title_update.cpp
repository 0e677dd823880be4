// Now-playing title updates, sent by a worker thread beside the stream.
//
// The streaming thread only hands over a title (post_title takes a lock for
// a copy); the worker, at normal priority, connects, sends one request and
// reads the reply's status line within TITLE_TIMEOUT_MS, on a connection of
// its own. While it works, a newer title replaces the one waiting, so a slow
// server never builds a queue. A failure prints one line and is forgotten.
#include "server_link/server_link.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "report/report.h"

namespace {

// The version set once in the build, as the login says it.
const char* const USER_AGENT = "Torvane/" TORVANE_VERSION;

}  // namespace

struct TitleSender {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool stopping = false;
  bool pending = false;
  bool again = false;     // the title last handed over, to be sent once more
  std::string title;      // the latest title handed over
  int in_flight = -1;     // the socket of the update under way, for stop to cut short
  TitleRoute route;
  std::string password;
  std::string last;         // the title last handed over, for a send again
  std::string line_prefix;  // an output's "[name] ", for the lines its thread prints
  std::atomic<int> failures{0};

  ~TitleSender() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> held(lock);
      stopping = true;
      if (in_flight >= 0) interrupt_socket(in_flight);
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

namespace {

TitleSender worker;  // the station's own: its first output's
std::string posted;  // the last title handed over, kept with no worker too
int posts = 0;

void print_failure(TitleSender& sender, const std::string& reason) {
  ++sender.failures;
  if (&sender == &worker) report_title_failed();
  clear_status();
  print_event("Title update failed: %s\n", reason.c_str());
}

bool stopping(TitleSender& sender) {
  std::lock_guard<std::mutex> held(sender.lock);
  return sender.stopping;
}

// What is left of an update's time, from its start.
int left_ms(MsCount started) {
  int spent = static_cast<int>(static_cast<MsCount>(ms_count() - started));
  return spent < TITLE_TIMEOUT_MS ? TITLE_TIMEOUT_MS - spent : 0;
}

// Sends the request and reads the reply's status line: an empty string when
// the server took the update, else the reason.
std::string exchange(const Connection& connection, const std::string& request, MsCount started) {
  if (send_bytes(connection, request.data(), request.size(), left_ms(started)) < 0) {
    return "could not send the request";
  }
  std::string reply;
  char piece[1024];
  while (reply.find('\n') == std::string::npos && reply.size() < 8192) {
    long got = receive_bytes(connection, piece, sizeof piece, left_ms(started));
    if (got <= 0) break;
    reply.append(piece, static_cast<std::size_t>(got));
  }
  if (reply.empty() && left_ms(started) == 0) {
    return "no reply within " + std::to_string(TITLE_TIMEOUT_MS / 1000) + " s";
  }
  return title_reply_failure(reply.data(), reply.size());
}

// Sends one update; returns an empty string on success, else the reason.
std::string send_update(TitleSender& sender, const std::string& title) {
  const TitleRoute& route = sender.route;
  const std::string& password = sender.password;
  MsCount started = ms_count();
  std::vector<NetAddress> addresses;
  if (!resolve_host(route.host.c_str(), static_cast<std::uint16_t>(route.port & 0xFFFF), &addresses)) {
    return stopping(sender) ? "" : "unknown host " + route.host;
  }
  Connection connection;
  for (const NetAddress& address : addresses) {
    Connection attempt;
    attempt.socket = open_stream_socket(address);
    if (attempt.socket < 0) continue;
    {
      std::lock_guard<std::mutex> held(sender.lock);
      if (sender.stopping) {
        close_connection(&attempt);
        return "";
      }
      sender.in_flight = attempt.socket;
    }
    if (connect_socket(attempt.socket, address, left_ms(started)) == 0) {
      connection = attempt;
      break;
    }
    std::lock_guard<std::mutex> held(sender.lock);
    sender.in_flight = -1;
    close_connection(&attempt);
  }
  // A connect cut short by the stop is no failure to tell.
  if (connection.socket < 0) return stopping(sender) ? "" : "could not connect to " + route.host;

  std::string reason;
  if (!route.tls || start_tls(&connection, route.host.c_str(), route.ca_file.c_str(), left_ms(started), &reason) == 0) {
    reason = exchange(connection, title_request(route, password, title), started);
  }
  std::lock_guard<std::mutex> held(sender.lock);
  sender.in_flight = -1;
  close_connection(&connection);
  if (sender.stopping) return "";
  return reason;
}

// The worker sleeps until it is handed something: a thousand stations on a
// host are a thousand of these threads, and one that woke to look for work
// would cost every station wake-ups of its own.
void run_worker(TitleSender* sender) {
  use_normal_priority();
  prefix_event_lines(sender->line_prefix.empty() ? nullptr : sender->line_prefix.c_str());
  std::unique_lock<std::mutex> held(sender->lock);
  for (;;) {
    sender->wake.wait(held, [sender] { return sender->stopping || sender->pending || sender->again; });
    if (sender->stopping) return;
    bool again = sender->again;
    sender->again = false;
    if (again && !sender->pending) {
      sender->title = sender->last;
      clear_status();
      print_event("Title sent again: %s\n", sender->last.c_str());
    }
    std::string title = sender->title;
    sender->pending = false;
    held.unlock();
    std::string failure = send_update(*sender, title);
    if (!failure.empty()) print_failure(*sender, failure);
    held.lock();
  }
}

void start_sender(TitleSender* sender, const TitleRoute& route, const std::string& password) {
  std::lock_guard<std::mutex> held(sender->lock);
  if (sender->thread.joinable()) return;
  sender->route = route;
  sender->password = password;
  sender->stopping = false;
  hold_signals_for_new_thread();
  sender->thread = std::thread(run_worker, sender);
  release_signals_after_new_thread();
}

void post_to(TitleSender* sender, const std::string& title) {
  sender->last = title;
  if (!sender->thread.joinable()) return;
  sender->title = title;
  sender->pending = true;
  sender->wake.notify_one();
}

void again_to(TitleSender* sender) {
  if (!sender->thread.joinable() || sender->last.empty()) return;
  sender->again = true;
  sender->wake.notify_one();
}

}  // namespace

TitleRoute title_route(const Target& target, const std::string& title_mount) {
  TitleRoute route;
  route.host = target.host;
  route.tls = target.tls;
  route.ca_file = target.ca_file;
  route.user = target.user;
  if (!target.mount.empty()) {
    route.port = target.port;
    route.mount = served_mount(target.mount);
  } else {
    // The legacy source port is the listener port + 1, where the admin pages are.
    route.port = target.port - 1;
    route.mount = title_mount;
  }
  return route;
}

std::string title_request(const TitleRoute& route, const std::string& password, const std::string& title) {
  std::string request;
  if (route.mount.empty()) {
    request = "GET /admin.cgi?pass=" + percent_encoded(password) + "&mode=updinfo&song=" +
              percent_encoded(title) + " HTTP/1.0\r\n";
  } else {
    request = "GET /admin/metadata?mount=" + percent_encoded(route.mount) + "&mode=updinfo&song=" +
              percent_encoded(title) + "&charset=UTF-8 HTTP/1.0\r\n" +
              "Authorization: " + basic_credentials(route.user, password) + "\r\n";
  }
  request += "Host: " + host_header(route.host, route.port, route.tls) + "\r\n";
  request += std::string("User-Agent: ") + USER_AGENT + "\r\n\r\n";
  return request;
}

std::string title_reply_failure(const char* reply, std::size_t size) {
  if (size == 0) return "no reply";
  HttpReply head = read_http_reply(reply, size);
  if (!head.is_http) return "not an HTTP reply";
  if (head.status == 0) return "the reply ended early";
  if (head.status >= 200 && head.status < 300) return "";
  return "server answered " + std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
}

void start_title_updates(const TitleRoute& route, const std::string& password) {
  start_sender(&worker, route, password);
}

void post_title(const std::string& title) {
  std::lock_guard<std::mutex> held(worker.lock);
  posted = title;
  ++posts;
  post_to(&worker, title);
}

void send_title_again() {
  std::lock_guard<std::mutex> held(worker.lock);
  again_to(&worker);
}

const std::string& last_posted_title() { return posted; }

int posted_title_count() {
  std::lock_guard<std::mutex> held(worker.lock);
  return posts;
}

void stop_title_updates() { worker.stop(); }

TitleSender* start_title_sender(const TitleRoute& route, const std::string& password, const std::string& line_prefix) {
  TitleSender* sender = new TitleSender;
  sender->line_prefix = line_prefix;
  start_sender(sender, route, password);
  return sender;
}

void post_title_to(TitleSender* sender, const std::string& title) {
  std::lock_guard<std::mutex> held(sender->lock);
  post_to(sender, title);
}

void send_title_again_to(TitleSender* sender) {
  std::lock_guard<std::mutex> held(sender->lock);
  again_to(sender);
}

int title_failures_of(const TitleSender* sender) { return sender->failures.load(); }

void stop_title_sender(TitleSender* sender) {
  if (sender == nullptr) return;
  sender->stop();
  delete sender;
}
