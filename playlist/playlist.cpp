// The playlist file, read the way a text-mode stream delivers it, and the shuffle.
#include "playlist/playlist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

char* track_list[TRACK_SLOTS];
int track_count = 0;

namespace {

// Reads are at most this many characters: longer lines come in pieces.
constexpr int READ_LIMIT = 249;
constexpr int END_OF_TEXT = 0x1A;

std::uint32_t random_state = 1;

// One text-mode character: a CR is dropped, the character after it taken as
// it comes (so the second of two CRs comes through).
int text_getc(std::FILE* file) {
  int c = std::fgetc(file);
  if (c == '\r') c = std::fgetc(file);
  return c;
}

// One read of at most READ_LIMIT characters into line: it stops after an LF,
// at a 0x1A (not stored), or at the end of the file. Returns the count kept,
// or -1 when the file reported an error (the read yields nothing).
int read_piece(std::FILE* file, char* line) {
  int count = 0;
  while (count < READ_LIMIT) {
    int c = text_getc(file);
    if (c == EOF || c == END_OF_TEXT) break;
    line[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (std::ferror(file)) return -1;
  line[count] = '\0';
  return count;
}

}  // namespace

int load_playlist(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -2;
  char line[READ_LIMIT + 1];
  while (track_count < TRACK_SLOTS) {
    if (read_piece(file, line) <= 0) break;
    // Entries are cut at the first LF, then at the first CR. A piece with an
    // embedded NUL ends there, as a C string does.
    line[std::strcspn(line, "\n")] = '\0';
    line[std::strcspn(line, "\r")] = '\0';
    track_list[track_count++] = strdup(line);
  }
  std::fclose(file);
  return track_count;
}

void seed_random(std::uint32_t seed) { random_state = seed; }

int next_random() {
  random_state = random_state * 1103515245u + 12345u;
  return static_cast<int>((random_state >> 16) & 0x7FFF);
}

int shuffle_tracks(char** run, int n) {
  seed_random(static_cast<std::uint32_t>(calendar_seconds()));
  if (n <= 0) return 0;
  // n * n can pass 2^31 only for n above 46340; the list holds at most 4096.
  long long draws = static_cast<long long>(n) * n;
  for (long long i = 0; i < draws; ++i) {
    int a = next_random() % n;
    int b = next_random() % n;
    if (a != b) {
      char* kept = run[a];
      run[a] = run[b];
      run[b] = kept;
    }
  }
  return 0;
}

void clear_playlist() {
  for (int i = 0; i < track_count; ++i) {
    std::free(track_list[i]);
    track_list[i] = nullptr;
  }
  track_count = 0;
}
