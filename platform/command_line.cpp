// The command line as the process list shows it: an argument taken out by
// starting the program again without it, in the same process.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

// "descriptor:index:name": where the argument waits, where it goes back, and
// the process's name to restore (a start through /proc/self/exe names it "exe").
constexpr const char* HANDOVER = "TORVANE_HIDDEN_ARGUMENT";
// More than a pipe takes at once would block the write before the start.
constexpr std::size_t LONGEST_HANDED_OVER = 4096;

bool write_all(int file, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t done = write(file, data, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    length -= static_cast<std::size_t>(done);
  }
  return true;
}

// Without a new start: the arguments after index move down over it, and
// what remains is written as one line, its words apart by spaces, ended by
// a NUL, with the area's last byte set. Linux then shows the area as one
// string up to that NUL (as it does for setproctitle), so nothing tells how
// long the argument was. Where the arguments do not lie end to end, it is
// blanked in place.
void overwrite_in_place(int argc, char** argv, int index) {
  for (int i = 0; i + 1 < argc; ++i) {
    if (argv[i] + std::strlen(argv[i]) + 1 != argv[i + 1]) {
      std::memset(argv[index], 0, std::strlen(argv[index]));
      return;
    }
  }
  char* start = argv[0];
  char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  char* from = argv[index] + std::strlen(argv[index]) + 1;
  std::memmove(argv[index], from, static_cast<std::size_t>(end - from));
  char* used = end - (from - argv[index]);
  std::memset(used, 0, static_cast<std::size_t>(from - argv[index]));
  for (char* at = start; at + 1 < used; ++at) {
    if (*at == '\0') *at = ' ';
  }
  // A NUL ends the line at used - 1; the area's last byte says "one string".
  if (used < end) end[-1] = ' ';
}

}  // namespace

void hide_argument(int argc, char** argv, int index) {
  if (index <= 0 || index >= argc) return;
  std::size_t length = std::strlen(argv[index]);
  int ends[2] = {-1, -1};
  if (length <= LONGEST_HANDED_OVER && pipe(ends) == 0) {
    bool written = write_all(ends[1], argv[index], length);
    close(ends[1]);
    char name[17] = "";
    prctl(PR_GET_NAME, name);
    std::string handover = std::to_string(ends[0]) + ":" + std::to_string(index) + ":" + name;
    if (written && setenv(HANDOVER, handover.c_str(), 1) == 0) {
      std::vector<char*> rest;
      for (int i = 0; i < argc; ++i) {
        if (i != index) rest.push_back(argv[i]);
      }
      rest.push_back(nullptr);
      // The file's own path, as the system resolves it: under valgrind
      // /proc/self/exe itself is valgrind's.
      char path[4096];
      ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
      if (size > 0) {
        path[size] = '\0';
        execv(path, rest.data());
      }
      execv("/proc/self/exe", rest.data());
      unsetenv(HANDOVER);
    }
    close(ends[0]);
  }
  overwrite_in_place(argc, argv, index);
}

bool take_hidden_argument(std::string* text, int* index) {
  const char* handover = std::getenv(HANDOVER);
  if (handover == nullptr) return false;
  int file = -1, at = -1, used = 0;
  bool read = std::sscanf(handover, "%d:%d:%n", &file, &at, &used) == 2 && used > 0;
  std::string name = read ? handover + used : "";
  // Gone before anything else starts: not for the programs this one runs.
  unsetenv(HANDOVER);
  if (!read || file < 3) return false;
  std::string taken;
  char buffer[512];
  for (;;) {
    ssize_t got = ::read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || taken.size() > LONGEST_HANDED_OVER) break;
    taken.append(buffer, static_cast<std::size_t>(got));
  }
  close(file);
  std::memset(buffer, 0, sizeof buffer);
  if (!name.empty()) prctl(PR_SET_NAME, name.c_str());
  *text = taken;
  *index = at;
  return true;
}
