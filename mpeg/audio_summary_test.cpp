// The bitrate, sample rate and channels a stream's start announces: real
// files from lame against ffprobe's reading, and small buffers for the
// headers and the faults.
#include "mpeg/mpeg.h"
#include "platform/test_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using test_tools::run;
using test_tools::read_file;

using Bytes = std::vector<unsigned char>;

AudioSummary summarise(const Bytes& data) {
  return summarise_audio(data.data(), static_cast<std::int64_t>(data.size()));
}

// count frames of header, each length bytes, the bodies free of syncs.
Bytes frames(int count, Bytes header, int length) {
  Bytes data;
  for (int i = 0; i < count; ++i) {
    data.insert(data.end(), header.begin(), header.end());
    data.resize(data.size() + static_cast<std::size_t>(length) - header.size(), 0x11);
  }
  return data;
}

const Bytes MPEG1_128K = {0xFF, 0xFB, 0x90, 0x00};  // 417 bytes, stereo, 44100 Hz
const Bytes MPEG1_64K = {0xFF, 0xFB, 0x50, 0x00};   // 208 bytes
const Bytes MPEG2_64K_MONO = {0xFF, 0xF3, 0x80, 0xC0};  // 22050 Hz, 208 bytes

void put_big_endian(Bytes& data, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

TEST(AudioSummary, HeadersAndFramesGiveTheBitrate) {
  // A first frame carrying a tag where lame puts it: after the 32 bytes of
  // MPEG-1 stereo side information.
  auto tagged = [](const char* tag, std::uint32_t flags, std::uint32_t count, std::uint32_t bytes) {
    Bytes data = frames(1, MPEG1_128K, 417);
    std::copy(tag, tag + 4, data.begin() + 36);
    put_big_endian(data, 40, flags);
    put_big_endian(data, 44, count);
    put_big_endian(data, 48, bytes);
    Bytes rest = frames(30, MPEG1_64K, 208);
    data.insert(data.end(), rest.begin(), rest.end());
    return data;
  };
  Bytes mixed = frames(10, MPEG1_128K, 417);
  Bytes slow = frames(30, MPEG1_64K, 208);
  mixed.insert(mixed.end(), slow.begin(), slow.end());
  Bytes junk_first = {0xFF, 0xFB, 0x90, 0x00, 0x00, 0x00};  // a sync with no frame behind it
  Bytes after_junk = frames(5, MPEG1_64K, 208);
  junk_first.insert(junk_first.end(), after_junk.begin(), after_junk.end());
  Bytes cut = frames(3, MPEG1_64K, 208);
  cut.erase(cut.end() - 100, cut.end());

  struct Row {
    const char* name;
    Bytes data;
    int kbps;
    int rate;
    int channels;
  };
  // 40 frames of 1152 samples at 44100 Hz in 100000 bytes: 766 kbit/s is
  // past nothing; 1000 frames in 1,000,000 bytes: 306.25 kbit/s.
  const Row rows[] = {
      {"CBR", frames(20, MPEG1_64K, 208), 64, 44100, 2},
      {"MPEG-2 mono", frames(20, MPEG2_64K_MONO, 208), 64, 22050, 1},
      {"lame's Info frame: CBR at the first frame's rate", tagged("Info", 15, 9, 9), 128, 44100, 2},
      {"Xing with its counts: their average", tagged("Xing", 3, 1000, 1000000), 306, 44100, 2},
      {"Xing without counts: the frames after it", tagged("Xing", 0, 0, 0), 64, 44100, 2},
      {"Xing with impossible counts: the frames", tagged("Xing", 3, 1, 4000000), 64, 44100, 2},
      {"no header, two bitrates: the average", mixed,
       static_cast<int>(std::lround((10 * 417 + 30 * 208) * 8.0 / (40 * 1152 * 1000.0 / 44100))), 44100, 2},
      {"a false sync before the frames", junk_first, 64, 44100, 2},
      {"a last frame cut short is left out", cut, 64, 44100, 2},
      {"nothing", {}, 0, 0, 0},
      {"no frame at all", Bytes(5000, 0x42), 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AudioSummary summary = summarise(row.data);
    EXPECT_EQ(summary.bitrate_kbps, row.kbps);
    EXPECT_EQ(summary.sample_rate_hz, row.rate);
    EXPECT_EQ(summary.channels, row.channels);
  }
}

// Every truncation of a real file's start gives a summary or none, never a
// read past the data (which the sanitizer build would show).
TEST(AudioSummary, EveryTruncationIsSafe) {
  Bytes data = frames(4, MPEG1_128K, 417);
  for (std::size_t size = 0; size <= data.size(); ++size) {
    Bytes piece(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    AudioSummary summary = summarise(piece);
    EXPECT_TRUE(summary.bitrate_kbps == 0 || summary.bitrate_kbps == 128) << size;
  }
}

class AudioSummaryOfEncodedFiles : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "torvane_summary_" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string encode(const std::string& name, int rate, int channels, const std::string& lame) {
    std::string tone = folder_ + "/" + name + ".wav";
    std::string out = folder_ + "/" + name + ".mp3";
    run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " '" + tone +
        "' synth 4 sine 220-3520 noise vol 0.3 2>&1");
    run("lame --quiet " + lame + " '" + tone + "' '" + out + "' 2>&1");
    return out;
  }

  // ffprobe's duration of the file, in seconds.
  double duration_s(const std::string& path) {
    return std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'"));
  }

  std::string folder_;
};

TEST_F(AudioSummaryOfEncodedFiles, AgreesWithTheFilesOwnFigures) {
  struct Row {
    const char* name;
    int rate;
    int channels;
    const char* lame;
    int kbps;  // 0: VBR, the file's bytes over its playing time
  };
  const Row rows[] = {
      {"cbr64", 44100, 2, "--resample 44.1 -b 64", 64},
      {"cbr320", 48000, 2, "-b 320", 320},
      {"mpeg2_mono", 22050, 1, "-m m -b 32", 32},
      {"mpeg25", 8000, 1, "-m m -b 16", 16},
      {"vbr", 44100, 2, "-V 2", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = encode(row.name, row.rate, row.channels, row.lame);
    AudioSummary summary = summarise(read_file(path));
    EXPECT_EQ(summary.sample_rate_hz, row.rate);
    EXPECT_EQ(summary.channels, row.channels);
    double expected = row.kbps;
    if (row.kbps == 0) expected = std::filesystem::file_size(path) * 8.0 / duration_s(path) / 1000;
    EXPECT_NEAR(summary.bitrate_kbps, expected, 1.0);
  }

  // The same VBR audio without lame's Xing frame (-t): the average over its
  // frames, which is its bytes over the playing time the tagged file states.
  std::string tagged = encode("vbr_tagged", 44100, 2, "-V 2");
  std::string bare = encode("vbr_bare", 44100, 2, "-V 2 -t");
  double average = std::filesystem::file_size(bare) * 8.0 / duration_s(tagged) / 1000;
  Bytes data = read_file(bare);
  EXPECT_NEAR(summarise(data).bitrate_kbps, average, 1.0);
  int length = 0;
  ASSERT_NE(find_frame(data.data(), static_cast<std::int64_t>(data.size()), &length), nullptr);
  EXPECT_GT(std::abs(average - frame_kbps), 2) << "the first frame's rate would pass as the average";
}

}  // namespace
