// The walk through a file's frames as the stream sends them: real files from
// lame and eyeD3 joined with junk, against what a decoder reads in each of
// them, and small buffers for the edges.
#include "mpeg/mpeg.h"
#include "platform/test_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_tools::read_file;
using test_tools::run;

using Bytes = std::vector<unsigned char>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes that the same seed makes the same on every run.
Bytes noise(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(size);
  for (unsigned char& c : data) c = static_cast<unsigned char>(generator() >> 24);
  return data;
}

void write(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct Frame {
  std::int64_t start, end;
  double ms;
  bool information;
};

// Every frame the walk gives for the file at path, read through a window of
// window bytes, from past a leading tag to the end.
std::vector<Frame> walk_file(const std::string& path, std::int64_t window, int* bad_lines = nullptr) {
  FileWindow file;
  EXPECT_GE(open_window(path.c_str(), window, &file), 0) << path;
  hold_window(&file, 0, 0, 10);
  MpegWalk walk = start_mpeg_walk(id3v2_tag_length(file.data.data(), file.size), file.size);
  std::vector<Frame> frames;
  MpegFrame frame;
  while (next_mpeg_frame(&walk, &file, INT64_MAX, &frame))
    frames.push_back({frame.start, frame.end, frame.samples * 1000.0 / frame.rate_hz, frame.information});
  if (bad_lines != nullptr) *bad_lines = walk.bad_header_told ? 1 : 0;
  close_window(&file);
  return frames;
}

// The audio packets a decoder reads in the file at path: (start, end, ms),
// the start moved by offset. An encoder's information frame is none.
std::vector<Frame> decoder_frames(const std::string& path, std::int64_t offset) {
  std::istringstream lines(run("ffprobe -v error -select_streams a:0 -show_entries "
                               "packet=pos,size,duration_time -of csv=p=0 '" + path + "'"));
  std::vector<Frame> frames;
  std::string line;
  while (std::getline(lines, line)) {
    double seconds;
    long long size, pos;
    if (std::sscanf(line.c_str(), "%lf,%lld,%lld", &seconds, &size, &pos) == 3)
      frames.push_back({pos + offset, pos + offset + size, seconds * 1000, false});
  }
  return frames;
}

class MpegJoinedFiles : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "torvane_walk_" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // seconds of sweeping tone encoded by lame with options; returns the path.
  std::string encode(const std::string& name, const std::string& options, int seconds) {
    std::string tone = folder_ + "/" + name + ".wav";
    std::string out = folder_ + "/" + name + ".mp3";
    run("sox -n -r 44100 -c 2 '" + tone + "' synth " + std::to_string(seconds) + " sine 220-3520 2>&1");
    run("lame --quiet " + options + " '" + tone + "' '" + out + "' 2>&1");
    return out;
  }

  std::string folder_;
};

// Two files joined after 20 kB of noise, the second with a 1 MB cover
// picture of noise in its tag (a picture full of false syncs): the walk
// gives the frames a decoder finds in each file and nothing else, each
// file's information frame marked as such, whatever the window.
TEST_F(MpegJoinedFiles, FramesAreTheDecodersWithTagsAndJunkPassedOver) {
  std::string first = encode("first", "-b 128", 3);
  std::string second = encode("second", "-V 2", 3);
  write(folder_ + "/cover.jpg", noise(1 << 20, 7));
  run("cd '" + folder_ + "' && eyeD3 -Q --no-color --add-image cover.jpg:FRONT_COVER --title Second '" +
      second + "' 2>&1");
  Bytes junk = noise(20000, 11);
  Bytes first_bytes = read_file(first);
  Bytes second_bytes = read_file(second);
  std::int64_t tag = id3v2_tag_length(second_bytes.data(), static_cast<std::int64_t>(second_bytes.size()));
  ASSERT_GT(tag, 1 << 20);
  std::string joined = folder_ + "/joined.mp3";
  write(joined, junk + first_bytes + second_bytes);

  std::int64_t second_at = static_cast<std::int64_t>(junk.size() + first_bytes.size());
  std::vector<Frame> expected = decoder_frames(first, static_cast<std::int64_t>(junk.size()));
  std::vector<Frame> of_second = decoder_frames(second, second_at);
  ASSERT_GT(expected.size(), 100u);
  ASSERT_GT(of_second.size(), 100u);
  // Each file's information frame lies right before its audio.
  std::vector<std::int64_t> information = {expected.front().start, of_second.front().start};
  expected.insert(expected.end(), of_second.begin(), of_second.end());
  double expected_ms = 0;
  for (const Frame& frame : expected) expected_ms += frame.ms;

  for (std::int64_t window : {std::int64_t{65536}, std::int64_t{4099}, std::int64_t{16}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    int bad_lines = 0;
    std::vector<Frame> frames = walk_file(joined, window, &bad_lines);
    std::vector<Frame> audio;
    std::vector<std::int64_t> informed;
    for (const Frame& frame : frames) {
      if (frame.information) {
        informed.push_back(frame.end);
      } else {
        audio.push_back(frame);
      }
    }
    EXPECT_EQ(informed, information) << "information frames, by their ends";
    ASSERT_EQ(audio.size(), expected.size());
    double ms = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      ASSERT_EQ(audio[i].start, expected[i].start) << "frame " << i;
      ASSERT_EQ(audio[i].end, expected[i].end) << "frame " << i;
      ms += audio[i].ms;
    }
    EXPECT_NEAR(ms, expected_ms, 1.0);  // ffprobe's rounding to the microsecond
    EXPECT_NEAR(ms, 6000, 100);
    EXPECT_EQ(bad_lines, 0);
  }
}

// Small buffers: a false sync followed by no header is no frame; a header
// right behind a frame counts; a frame found by a search counts when it ends
// at the audio's end; a tag between frames is passed over by its length even
// when its body holds whole frames.
TEST(MpegWalkEdges, ASearchedHeaderCountsOnlyWithAHeaderBehindIt) {
  const Bytes header = {0xFF, 0xFB, 0x90, 0x00};  // 417 bytes
  auto frames = [&header](int count) {
    Bytes data;
    for (int i = 0; i < count; ++i) {
      data.insert(data.end(), header.begin(), header.end());
      data.resize(data.size() + 413, static_cast<unsigned char>(0x11 + i));
    }
    return data;
  };
  // MPEG-2 Layer II, 160 kbit/s at 16000 Hz: a 1440-byte frame with nothing behind it.
  const Bytes false_sync = {0x20, 0xFF, 0xF5, 0xE8, 0x00, 0x20};
  Bytes tag_body = frames(3);
  Bytes tag = {'I', 'D', '3', 4, 0, 0, 0, 0, static_cast<unsigned char>(tag_body.size() >> 7),
               static_cast<unsigned char>(tag_body.size() & 0x7F)};
  tag = tag + tag_body;
  struct Row {
    const char* name;
    Bytes data;
    std::vector<std::int64_t> starts;
  };
  const std::int64_t false_end = static_cast<std::int64_t>(false_sync.size());
  const Bytes three = frames(3);
  const std::int64_t tag_end = static_cast<std::int64_t>(417 * 2 + tag.size());
  const Row rows[] = {
      {"a false sync before the frames", false_sync + frames(3), {false_end, false_end + 417, false_end + 834}},
      {"one frame found by a search, ending the file", false_sync + frames(1), {false_end}},
      {"a false sync between frames", frames(2) + false_sync + frames(2),
       {0, 417, 834 + false_end, 1251 + false_end}},
      {"a tag between frames, frames in its body", frames(2) + tag + frames(2),
       {0, 417, tag_end, tag_end + 417}},
      {"a frame cut at the end, in step", Bytes(three.begin(), three.end() - 217), {0, 417, 834}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = testing::TempDir() + "torvane_walk_edge_" + std::to_string(getpid());
    write(path, row.data);
    for (std::int64_t window : {std::int64_t{16}, std::int64_t{65536}}) {
      std::vector<std::int64_t> starts;
      for (const Frame& frame : walk_file(path, window)) starts.push_back(frame.start);
      EXPECT_EQ(starts, row.starts) << "window " << window;
    }
    std::remove(path.c_str());
  }
}

}  // namespace
