// Throughput of the frame walk the streaming code does: the ID3v2 tag passed
// over, then find_frame repeatedly, one byte on after a bad header, else past
// the frame. Run over 100 MB of real MP3 frames and over 100 MB of random
// bytes, where a 0xFF turns up every 256 bytes and almost all are false syncs;
// and, for comparison, over 100 MB of 0xFF, a false sync at every byte.
//
//   frame_walk_bench [file.mp3]
//
// Without a file, one is made with sox and lame in a temporary folder.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "mpeg/mpeg.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t TARGET_BYTES = 100u << 20;
constexpr int ROUNDS = 5;

struct Result {
  std::int64_t frames = 0;
  std::int64_t bad_headers = 0;
};

Result walk(const Bytes& data) {
  Result result;
  const unsigned char* begin = data.data();
  std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t pos = id3v2_tag_length(begin, size);
  while (pos < size) {
    int length = -1;
    const unsigned char* header = find_frame(begin + pos, size - pos, &length);
    if (header == nullptr) break;
    pos = header - begin;
    if (frame_kbps == 0) {
      ++result.bad_headers;
      pos += 1;
      continue;
    }
    ++result.frames;
    pos += length;
  }
  return result;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ten seconds of tone as 128 kbit/s MPEG-1 Layer III, or nothing when the tools fail.
Bytes make_mp3() {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("torvane_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string wav = (folder / "tone.wav").string();
  std::string mp3 = (folder / "tone.mp3").string();
  std::string command = "sox -n -r 44100 -c 2 '" + wav + "' synth 10 sine 220-3520 && " +
                        "lame --quiet -b 128 '" + wav + "' '" + mp3 + "'";
  Bytes data;
  if (std::system(command.c_str()) == 0) data = read_file(mp3);
  std::filesystem::remove_all(folder);
  return data;
}

// The file's frames, without its tag, repeated up to the target size.
Bytes repeat_frames(const Bytes& file) {
  std::int64_t tag = id3v2_tag_length(file.data(), static_cast<std::int64_t>(file.size()));
  Bytes data;
  data.reserve(TARGET_BYTES + file.size());
  while (data.size() < TARGET_BYTES) data.insert(data.end(), file.begin() + tag, file.end());
  return data;
}

Bytes random_bytes() {
  std::mt19937_64 generator(20240601);
  Bytes data(TARGET_BYTES);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    std::uint64_t word = generator();
    for (int j = 0; j < 8; ++j) data[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  return data;
}

// The best of a few rounds, so that a stray interruption does not count.
void report(const char* name, const Bytes& data) {
  double best_seconds = 1e9;
  Result result;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = std::chrono::steady_clock::now();
    result = walk(data);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < best_seconds) best_seconds = elapsed.count();
  }
  double gb_per_s = static_cast<double>(data.size()) / best_seconds / 1e9;
  std::printf("%-14s %6.1f MB  %8.3f ms  %7.2f GB/s  %9lld frames  %9lld bad headers\n", name,
              static_cast<double>(data.size()) / 1e6, best_seconds * 1e3, gb_per_s,
              static_cast<long long>(result.frames), static_cast<long long>(result.bad_headers));
}

}  // namespace

int main(int argc, char** argv) {
  Bytes file = argc > 1 ? read_file(argv[1]) : make_mp3();
  if (file.empty()) {
    std::fprintf(stderr, "frame_walk_bench: no MP3 data (give a file, or install sox and lame)\n");
    return 1;
  }
  report("real frames", repeat_frames(file));
  report("random bytes", random_bytes());
  report("all 0xFF", Bytes(TARGET_BYTES, 0xFF));
  return 0;
}
