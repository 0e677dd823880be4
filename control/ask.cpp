// torvane --ask PATH COMMAND...: one command sent to a running station's
// control socket and its answer printed, so that a script needs no other
// tool.
#include "control/control.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace {

// How long the station is given to take the connection and to answer.
constexpr int ASK_TIMEOUT_MS = 10000;

}  // namespace

int ask_station(const std::string& path, const std::string& command) {
  if (command.find('\n') != std::string::npos || command.size() > CONTROL_LINE_MOST) {
    print_error("torvane --ask: one command of at most %zu bytes, on one line\n", CONTROL_LINE_MOST);
    return 1;
  }
  int reason = 0;
  int handle = connect_local_socket(path, ASK_TIMEOUT_MS, &reason);
  if (handle < 0) {
    print_error("Control socket %s cannot be reached: %s\n", escape_controls(path).c_str(), std::strerror(reason));
    return 1;
  }
  std::string line = command + "\n";
  std::string answer;
  MsCount start = ms_count();
  std::size_t sent = 0;
  bool ended = false;
  while (answer.find('\n') == std::string::npos && !ended) {
    int left = ASK_TIMEOUT_MS - static_cast<int>(static_cast<MsCount>(ms_count() - start));
    if (left <= 0) break;
    std::vector<HandleWatch> watch{{handle}};
    watch[0].want_write = sent < line.size();
    wait_for_handles(&watch, left);
    if (watch[0].writable && sent < line.size()) {
      long put = write_local(handle, line.data() + sent, line.size() - sent);
      if (put == -2) ended = true;
      if (put > 0) sent += static_cast<std::size_t>(put);
    }
    if (watch[0].readable) {
      char bytes[4096];
      long got = read_local(handle, bytes, sizeof bytes);
      if (got == 0 || got == -2) ended = true;
      if (got > 0) answer.append(bytes, static_cast<std::size_t>(got));
    }
  }
  close_local(handle);
  std::size_t end = answer.find('\n');
  if (end == std::string::npos) {
    print_error("Control socket %s gave no answer\n", escape_controls(path).c_str());
    return 1;
  }
  answer.resize(end);
  print_event("%s\n", answer.c_str());
  return answer.rfind("error:", 0) == 0 ? 1 : 0;
}
