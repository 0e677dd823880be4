// Start-up: the banner, the command line, the playlist and the options.
#include "control/control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pacing/pacing.h"
#include "platform/platform.h"
#include "playlist/playlist.h"

namespace {

constexpr int SHORTEST_BLOCK_MS = 100;
constexpr int LONGEST_BLOCK_MS = 10000;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void print_usage(const char* program) {
  std::printf("usage: %s <host[:port]> <password> <playlist> [-r] [-l] [-b msec]\n", program);
  std::printf(
      "host[:port] = icecast host and port to connect\n"
      "password = icecast server password\n"
      "playlist = playlist file\n"
      "-r = shuffle playlist\n"
      "-l = loop playlist\n"
      "-b msec = buffer size in milliseconds (250 by default)\n");
}

// Four passes: the whole list, its first half, its second half, the whole list.
void shuffle_four_times() {
  int half = track_count / 2;
  shuffle_tracks(track_list, track_count);
  shuffle_tracks(track_list, half);
  shuffle_tracks(track_list + half, half);
  shuffle_tracks(track_list, track_count);
}

int upper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

}  // namespace

bool read_decimal(const char* text, int* value) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  std::uint32_t gathered = 0;
  for (; *text >= '0' && *text <= '9'; ++text) gathered = gathered * 10u + static_cast<std::uint32_t>(*text - '0');
  if (negative) gathered = 0u - gathered;
  *value = static_cast<int>(gathered);
  return true;
}

int start_up(int argc, char** argv, CommandLine* line) {
  raise_thread_priority();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("Torvane 0.0.1 an 'encoder' for IceCast internet mpeg streaming server\n");
  if (argc < 4) {
    print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "torvane");
    return -1;
  }

  line->host = argv[1];
  std::size_t colon = line->host.find(':');
  if (colon != std::string::npos) {
    read_decimal(line->host.c_str() + colon + 1, &line->port);
    line->host.resize(colon);
  }

  // Keep the secret out of the process list: blank its argument once copied.
  line->password = argv[2];
  std::memset(argv[2], 0, std::strlen(argv[2]));

  if (load_playlist(argv[3]) <= 0) return 0;
  std::printf("Playlist %s loaded, %d tracks\n", argv[3], track_count);

  for (int i = 4; i < argc; ++i) {
    const char* option = argv[i];
    if (option[0] != '-') continue;
    int letter = upper(option[1]);
    if (letter == 'R') shuffle_four_times();
    if (letter == 'L') line->loop = true;
    if (letter == 'B') {
      // With -b last there is no value: buffer_ms stays, and is still held in range.
      if (i + 1 < argc) read_decimal(argv[i + 1], &buffer_ms);
      if (buffer_ms < SHORTEST_BLOCK_MS) buffer_ms = SHORTEST_BLOCK_MS;
      if (buffer_ms > LONGEST_BLOCK_MS) buffer_ms = LONGEST_BLOCK_MS;
    }
  }
  return RUN_PASSES;
}
