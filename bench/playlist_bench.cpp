// Start-up with a full playlist: the time to load 4096 entries, and to start
// up with -r, which loads them and shuffles in four passes (the whole list,
// each half, the whole list again: 2 * 4096^2 + 2 * 2048^2 iterations of two
// draws and at most one exchange). Best of several rounds; start-up's own
// lines go to /dev/null.
//
//   playlist_bench
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/control.h"
#include "playlist/playlist.h"

namespace {

constexpr int ROUNDS = 5;

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string write_playlist(const std::string& dir) {
  std::string path = dir + "/full.m3u";
  std::FILE* file = std::fopen(path.c_str(), "w");
  for (int i = 0; i < TRACK_SLOTS; ++i) {
    std::fprintf(file, "/srv/radio/music/Some Artist %04d/Some Album/%02d - A Title.mp3\r\n", i / 12,
                 i % 12 + 1);
  }
  std::fclose(file);
  return path;
}

// Runs start_up with standard output sent to /dev/null; returns its result.
int quiet_start_up(const std::string& path) {
  std::string args[] = {"torvane", "localhost:8000", "password", path, "-r"};
  char* argv[6];
  for (int i = 0; i < 5; ++i) argv[i] = args[i].data();
  argv[5] = nullptr;
  std::fflush(stdout);
  int kept = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  CommandLine line;
  int result = start_up(5, argv, &line);
  dup2(kept, STDOUT_FILENO);
  close(kept);
  return result;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "playlist_bench_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string path = write_playlist(dir);

  double best_load = 1e30, best_start = 1e30;
  for (int round = 0; round < ROUNDS; ++round) {
    clear_playlist();
    double start = now_ms();
    int count = load_playlist(path.c_str());
    best_load = std::min(best_load, now_ms() - start);
    if (count != TRACK_SLOTS) {
      std::fprintf(stderr, "loaded %d entries, expected %d\n", count, TRACK_SLOTS);
      return 1;
    }

    clear_playlist();
    start = now_ms();
    int result = quiet_start_up(path);
    best_start = std::min(best_start, now_ms() - start);
    if (result != RUN_PASSES || track_count != TRACK_SLOTS) {
      std::fprintf(stderr, "start-up gave %d with %d entries\n", result, track_count);
      return 1;
    }
  }
  clear_playlist();
  std::filesystem::remove_all(dir);

  const long long n = TRACK_SLOTS, half = TRACK_SLOTS / 2;
  const long long iterations = 2 * n * n + 2 * half * half;
  double shuffle = best_start - best_load;
  std::printf("playlist of %d entries, best of %d rounds\n", TRACK_SLOTS, ROUNDS);
  std::printf("  load:                 %8.3f ms\n", best_load);
  std::printf("  start-up with -r:     %8.3f ms  (target under 1000 ms)\n", best_start);
  std::printf("  of which the shuffle: %8.3f ms  for %lld iterations, %.2f ns each\n", shuffle,
              iterations, shuffle * 1e6 / static_cast<double>(iterations));
  return 0;
}
