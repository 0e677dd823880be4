// The control socket's thread: it takes clients, reads their lines, has the
// station answer them and writes the answers, every handle non-blocking and
// every client bounded (control.h), so that no client holds up another, and
// none the stream: the streaming thread never waits for this one. With no
// client it sleeps until one comes; with clients, until a line comes or the
// quietest one's time is up.
#include "control/control.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace {

// Lines answered for one client at a wake-up, so that a client that sends a
// flood of them takes its turn with the others.
constexpr int LINES_PER_TURN = 16;

struct Client {
  int handle = -1;
  std::string in;
  std::string out;
  MsCount heard = 0;        // when it last sent a line (or connected)
  bool closing = false;     // drop it once its answers have gone
};

struct Server {
  std::thread thread;
  std::string path;
  int listener = -1;
  int wake_read = -1, wake_write = -1;
  std::vector<Client> clients;
};

Server server;

void drop(Client& client) {
  close_local(client.handle);
  client.handle = -1;
}

void answer(Client& client, const std::string& text) {
  if (client.out.size() + text.size() + 1 > CONTROL_OUTPUT_MOST) {
    // It does not read its answers: it is dropped rather than kept without bound.
    drop(client);
    return;
  }
  client.out += text;
  client.out += '\n';
}

void take_client() {
  int handle = accept_local_client(server.listener);
  if (handle < 0) return;
  if (server.clients.size() >= static_cast<std::size_t>(CONTROL_CLIENTS_MOST)) {
    // Room for the new one: the client quiet longest goes.
    std::size_t quietest = 0;
    for (std::size_t i = 1; i < server.clients.size(); ++i) {
      if (static_cast<MsCount>(server.clients[i].heard - server.clients[quietest].heard) > 0x80000000u)
        quietest = i;
    }
    Client& gone = server.clients[quietest];
    const std::string note = "error: too many clients; this one was the quietest\n";
    write_local(gone.handle, note.data(), note.size());
    drop(gone);
    server.clients.erase(server.clients.begin() + static_cast<long>(quietest));
  }
  Client client;
  client.handle = handle;
  client.heard = ms_count();
  server.clients.push_back(client);
}

void read_lines(Client& client) {
  char bytes[4096];
  // What is held of a client's lines stays bounded however fast it sends:
  // the rest waits in the socket until these are answered.
  while (!client.closing && client.in.size() <= CONTROL_LINE_MOST * 2) {
    long got = read_local(client.handle, bytes, sizeof bytes);
    if (got == -1) break;
    if (got <= 0) {
      // Its end: what it sent is still answered, then it goes.
      client.closing = true;
      break;
    }
    client.in.append(bytes, static_cast<std::size_t>(got));
  }
  int answered = 0;
  while (client.handle >= 0 && answered < LINES_PER_TURN) {
    std::size_t end = client.in.find('\n');
    if (end == std::string::npos) {
      if (client.in.size() > CONTROL_LINE_MOST) {
        answer(client, "error: a line longer than " + std::to_string(CONTROL_LINE_MOST) + " bytes");
        client.in.clear();
        client.closing = true;
      }
      break;
    }
    if (end > CONTROL_LINE_MOST) {
      answer(client, "error: a line longer than " + std::to_string(CONTROL_LINE_MOST) + " bytes");
      client.in.clear();
      client.closing = true;
      break;
    }
    std::string line = client.in.substr(0, end);
    client.in.erase(0, end + 1);
    client.heard = ms_count();
    answer(client, answer_control_line(line));
    ++answered;
  }
}

void write_answers(Client& client) {
  while (client.handle >= 0 && !client.out.empty()) {
    long put = write_local(client.handle, client.out.data(), client.out.size());
    if (put == -1) return;
    if (put < 0) {
      drop(client);
      return;
    }
    client.out.erase(0, static_cast<std::size_t>(put));
  }
}

// How long until the quietest client's time is up; -1 with none.
int next_deadline_ms() {
  int soonest = -1;
  MsCount now = ms_count();
  for (const Client& client : server.clients) {
    int left = CONTROL_IDLE_MS - static_cast<int>(static_cast<MsCount>(now - client.heard));
    if (left < 0) left = 0;
    if (soonest < 0 || left < soonest) soonest = left;
  }
  return soonest;
}

void serve() {
  use_normal_priority();
  std::vector<HandleWatch> watches;
  bool more = false;  // lines left from a turn: answered at the next without a wait
  for (;;) {
    watches.clear();
    watches.push_back({server.wake_read});
    watches.push_back({server.listener});
    for (const Client& client : server.clients) {
      HandleWatch watch;
      watch.handle = client.handle;
      watch.want_read = !client.closing;
      watch.want_write = !client.out.empty();
      watches.push_back(watch);
    }
    wait_for_handles(&watches, more ? 0 : next_deadline_ms());
    if (watches[0].readable) return;
    more = false;
    for (std::size_t i = 0; i < server.clients.size(); ++i) {
      Client& client = server.clients[i];
      const HandleWatch& watch = watches[i + 2];
      if ((watch.readable && !client.closing) || client.in.find('\n') != std::string::npos) read_lines(client);
      if (client.handle >= 0) write_answers(client);
      MsCount quiet = static_cast<MsCount>(ms_count() - client.heard);
      if (client.handle >= 0 && quiet >= static_cast<MsCount>(CONTROL_IDLE_MS)) {
        const std::string note = "error: quiet for " + std::to_string(CONTROL_IDLE_MS / 1000) + " s\n";
        write_local(client.handle, note.data(), note.size());
        drop(client);
      }
      if (client.handle >= 0 && client.closing && client.out.empty()) drop(client);
      if (client.handle >= 0 && client.in.find('\n') != std::string::npos) more = true;
    }
    std::erase_if(server.clients, [](const Client& client) { return client.handle < 0; });
    if (watches[1].readable) take_client();
  }
}

}  // namespace

int start_control_socket(const std::string& path) {
  int reason = 0;
  server.listener = listen_local_socket(path, CONTROL_SOCKET_MODE, &reason);
  if (server.listener < 0) {
    std::string why = reason == EADDRINUSE ? "a station is listening there"
                      : reason == EEXIST   ? "something other than a socket is there"
                                           : std::strerror(reason);
    print_event("Control socket %s cannot be opened: %s\n", escape_controls(path).c_str(), why.c_str());
    return -1;
  }
  if (!open_wake_pipe(&server.wake_read, &server.wake_write)) {
    print_event("Control socket %s cannot be opened: %s\n", escape_controls(path).c_str(), std::strerror(errno));
    close_local(server.listener);
    remove_local_socket(path);
    return -1;
  }
  server.path = path;
  // Gone when a signal ends the station too, as at a clean end.
  remove_at_ending_signal(path);
  hold_signals_for_new_thread();
  server.thread = std::thread(serve);
  release_signals_after_new_thread();
  return 0;
}

void stop_control_socket() {
  if (!server.thread.joinable()) return;
  wake_pipe(server.wake_write);
  server.thread.join();
  for (Client& client : server.clients) drop(client);
  server.clients.clear();
  close_local(server.listener);
  close_local(server.wake_read);
  close_local(server.wake_write);
  remove_local_socket(server.path);
}
