// Test support: synthetic MPEG audio and track lists for the unit tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playlist/playlist.h"

namespace test_audio {

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz, no padding: 417 bytes, 1152
// samples, 26.12 ms (a stream of them without padding is what VBR encoders write).
constexpr unsigned char MPEG1_128K[4] = {0xFF, 0xFB, 0x90, 0x00};
constexpr int MPEG1_128K_LENGTH = 417;
constexpr double MPEG1_128K_MS = 1152 * 1000.0 / 44100;

// count frames of the given header, each of length bytes; the body bytes
// carry the frame number so that misordered or repeated data shows.
inline std::string frames(int count, const unsigned char* header = MPEG1_128K,
                          int length = MPEG1_128K_LENGTH) {
  std::string data;
  data.reserve(static_cast<std::size_t>(count) * static_cast<std::size_t>(length));
  for (int i = 0; i < count; ++i) {
    data.append(reinterpret_cast<const char*>(header), 4);
    for (int j = 4; j < length; ++j) data.push_back(static_cast<char>((i + j) % 251 & 0x7F));
  }
  return data;
}

// Writes data to a new file in the test's temporary folder and returns its path.
inline std::string write_file(const std::string& name, const std::string& data) {
  std::string path = testing::TempDir() + "torvane_" + std::to_string(getpid()) + "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

// Makes the track list exactly these paths.
inline void set_tracks(const std::vector<std::string>& paths) {
  clear_playlist();
  for (const std::string& path : paths) { track_list.push_back(strdup(path.c_str())); ++track_count; }
}

// A FIFO at path for as long as it lives. A reader that opens it the
// blocking way is let go after a second (a writer comes and goes: the read
// ends empty), so a test of code that must not wait fails instead of hanging.
class Fifo {
 public:
  explicit Fifo(const std::string& path) : path_(path) {
    std::remove(path.c_str());
    made_ = mkfifo(path.c_str(), 0600) == 0;
    freeing_ = std::thread([this] {
      auto begun = std::chrono::steady_clock::now();
      while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() - begun < std::chrono::seconds(1)) continue;
        int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // fails while no one reads
        if (writer >= 0) close(writer);
      }
    });
  }
  ~Fifo() {
    done_ = true;
    freeing_.join();
    std::remove(path_.c_str());
  }
  bool made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
  std::atomic<bool> done_{false};
  std::thread freeing_;
};

}  // namespace test_audio
