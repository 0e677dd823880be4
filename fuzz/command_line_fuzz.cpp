// The command line: start_up over arbitrary arguments on the fake platform,
// and read_decimal over every argument. The first input byte picks the
// playlist (a list of five, an empty file, a missing path); the rest, split
// at NUL bytes, is argv.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "control/control.h"
#include "fuzz/fuzz_support.h"
#include "pacing/pacing.h"
#include "playlist/playlist.h"

namespace {

constexpr std::size_t MOST_ARGUMENTS = 24;
const std::set<std::string> FIVE_TRACKS = {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"};

fuzz::ScratchFile* five_tracks = nullptr;
fuzz::ScratchFile* empty_list = nullptr;

// read_decimal against strtoll wherever "%d" is defined: the same digits
// found, the same value when it fits an int, the target untouched otherwise.
void check_read_decimal(const char* text) {
  int value = 12345;
  bool found = read_decimal(text, &value);
  char* end = nullptr;
  errno = 0;
  long long expected = std::strtoll(text, &end, 10);
  fuzz::require(found == (end != text), "read_decimal and strtoll disagree on a number");
  if (!found) fuzz::require(value == 12345, "read_decimal changed the value without digits");
  if (found && errno == 0 && expected >= INT_MIN && expected <= INT_MAX)
    fuzz::require(value == expected, "read_decimal read a different value");
}

const char* pick_playlist(std::uint8_t selector) {
  switch (selector % 3) {
    case 0: return five_tracks->path();
    case 1: return empty_list->path();
    default: return "/nonexistent/torvane-playlist";
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  static fuzz::ScratchFile five("five.txt");
  static fuzz::ScratchFile empty("empty.txt");
  const char list[] = "a.mp3\nb.mp3\r\nc.mp3\nd.mp3\ne.mp3\n";
  five.write(reinterpret_cast<const std::uint8_t*>(list), sizeof list - 1);
  empty.write(nullptr, 0);
  five_tracks = &five;
  empty_list = &empty;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* playlist = pick_playlist(data[0]);

  // Arguments, each in writable storage of its own (start_up blanks one).
  std::vector<std::string> arguments(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] != '\0') {
      arguments.back() += static_cast<char>(data[i]);
    } else if (arguments.size() == MOST_ARGUMENTS) {
      break;
    } else {
      arguments.emplace_back();
    }
  }
  for (const std::string& argument : arguments) check_read_decimal(argument.c_str());
  // A next-command or a hook would run whatever program the input names; a
  // cache, a history or a socket would be written where it says; a folder
  // (the root, say) would be walked whole as a playlist or a fallback.
  for (const std::string& argument : arguments) {
    for (const char* acting : {"next-command", "on-track", "cache", "convert", "history", "control", "ask",
                               "fallback"}) {
      if (argument.find(acting) != std::string::npos) return 0;
    }
    std::error_code error;
    if (!argument.empty() && std::filesystem::is_directory(argument, error)) return 0;
  }
  if (arguments.size() >= 4) arguments[3] = playlist;
  const std::vector<std::string> given = arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());

  buffer_ms = 250;
  CommandLine line;
  int result = start_up(argc, argv.data(), &line);

  // The legacy form, read loosely as it always was: host[:port] first, no long option after.
  bool legacy = argc >= 2 && !is_new_form(given[1]) && !(given[1].size() > 1 && given[1][0] == '-');
  for (int i = argc < 4 ? 1 : 4; i < argc; ++i) {
    if (given[i].size() > 2 && given[i][0] == '-' && given[i][1] == '-') legacy = false;
  }
  if (!legacy) {
    // Strict: whatever it did, nothing accepted can break a header line, and only
    // help and version end with 0 before anything is loaded.
    fuzz::require(result == RUN_PASSES || result == 0 || result == 1 || result == -1 || result == -2, "an unknown status");
    if (result != RUN_PASSES) fuzz::require(result == -2 || track_count == 0, "a refusal loaded its playlist");
    if (result == RUN_PASSES) {
      fuzz::require(buffer_ms >= 100 && buffer_ms <= 10000, "block length out of range");
      for (char c : line.target.user) fuzz::require(c != ':', "a user with a colon");
    }
    clear_playlist();
    return 0;
  }
  if (argc < 4) {
    fuzz::require(result == -1, "too few arguments, yet no usage");
    fuzz::require(track_count == 0, "a playlist loaded without arguments");
    return 0;
  }
  // The secret is blanked in place, every byte of it, and kept in the line.
  fuzz::require(line.password == given[2], "the password was not kept");
  for (char c : arguments[2]) fuzz::require(c == '\0', "the password is still in argv");

  // The legacy first argument: cut at its first colon, as it always was.
  const std::string& first = given[1];
  bool plain_host = first.find('/') == std::string::npos && (first.empty() || first[0] != '[');
  const Target& target = line.target;
  if (plain_host) {
    fuzz::require(target.mount.empty(), "a mount without a slash");
    fuzz::require(target.host.find(':') == std::string::npos, "a colon left in the host");
    fuzz::require(first.compare(0, target.host.size(), target.host) == 0, "the host is not argv[1]");
    if (first.find(':') == std::string::npos) fuzz::require(target.port == 8001, "port without colon");
  }
  if (result == -1) {
    fuzz::require(track_count == 0, "a refused command line loaded its playlist");
    return 0;
  }
  // Nothing accepted can break a header line.
  const StreamIdentity& identity = line.identity;
  for (const std::string* text : {&target.user, &target.mount, &identity.name, &identity.genre,
                                  &identity.url, &identity.description}) {
    for (unsigned char c : *text) fuzz::require(c >= 0x20 && c != 0x7F, "a control character accepted");
  }
  if (!target.mount.empty()) {
    fuzz::require(target.mount[0] == '/' && target.mount.find(' ') == std::string::npos, "a bad mount");
    fuzz::require(!target.host.empty(), "an HTTP login without a host");
  }
  fuzz::require(target.port >= 1 && target.port <= 65535, "a port out of range accepted");
  fuzz::require(!target.user.empty() && target.user.find(':') == std::string::npos, "a bad user");
  fuzz::require(identity.bitrate_kbps >= 0 && identity.bitrate_kbps <= 9999, "a bitrate out of range");

  if (playlist != five_tracks->path()) {
    fuzz::require(result == -2 && track_count == 0, "no entries, yet not the playlist's status");
    return 0;
  }
  fuzz::require(result == RUN_PASSES, "a loaded playlist, yet no passes");
  fuzz::require(buffer_ms >= 100 && buffer_ms <= 10000, "block length out of range");
  fuzz::require(track_count == 5, "entries lost");
  std::set<std::string> entries(track_list.begin(), track_list.end());
  fuzz::require(entries == FIVE_TRACKS, "the options changed the entries");
  clear_playlist();
  return 0;
}
