// Test support: synthetic MPEG audio and track lists for the unit tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
  for (const std::string& path : paths) track_list[track_count++] = strdup(path.c_str());
}

}  // namespace test_audio
