// A gain in Layer III frames: real lame files, every frame's global_gain
// moved, and the decoder's output checked against the original's, scaled.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpeg/mpeg.h"
#include "platform/test_tools.h"

namespace {

using test_tools::read_file;
using test_tools::run;
using Bytes = std::vector<unsigned char>;

struct GainRow {
  const char* name;
  int rate_hz;
  int channels;
  const char* encoder;
  bool checked;  // frames carry a check word
};

const GainRow GAIN_ROWS[] = {
    {"mpeg1_joint_stereo", 44100, 2, "lame --quiet -b 128 -m j", false},
    {"mpeg1_stereo_checked", 48000, 2, "lame --quiet -b 160 -m s -p", true},
    {"mpeg1_mono_checked", 32000, 1, "lame --quiet -b 64 -p", true},
    {"mpeg1_vbr", 44100, 2, "lame --quiet -V 2", false},
    {"mpeg2_mono", 22050, 1, "lame --quiet -b 48", false},
    {"mpeg2_stereo_checked", 24000, 2, "lame --quiet -b 64 -p", true},
    {"mpeg25_mono", 11025, 1, "lame --quiet -b 24", false},
};

// The frames of data (past any ID3v2 tag), each as [start, end).
std::vector<std::pair<std::int64_t, std::int64_t>> frames_of(const Bytes& data) {
  std::vector<std::pair<std::int64_t, std::int64_t>> frames;
  std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t at = id3v2_tag_length(data.data(), size);
  while (at < size) {
    int length = -1;
    const unsigned char* header = find_frame(data.data() + at, size - at, &length);
    if (header == nullptr || length <= 0) break;
    std::int64_t start = header - data.data();
    std::int64_t end = std::min(size, start + length);
    frames.emplace_back(start, end);
    at = end;
  }
  return frames;
}

// data with every frame's gain moved by steps, as the stream sends it: the
// rewritten head of each frame, then the rest of its bytes.
Bytes gained(const Bytes& data, int steps) {
  Bytes out(data.begin(), data.begin() + id3v2_tag_length(data.data(), static_cast<std::int64_t>(data.size())));
  for (auto [start, end] : frames_of(data)) {
    unsigned char made[MPEG_GAIN_BYTES];
    int length = gain_mpeg_frame(data.data() + start, end - start, steps, made);
    out.insert(out.end(), made, made + length);
    out.insert(out.end(), data.begin() + start + length, data.begin() + end);
  }
  return out;
}

std::vector<float> decode(const std::string& path) {
  std::string raw = path + ".f32";
  run("ffmpeg -v error -y -i '" + path + "' -f f32le -c:a pcm_f32le '" + raw + "' 2>&1");
  Bytes bytes = read_file(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

void write_file(const std::string& path, const Bytes& data) {
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
}

class MpegGain : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "torvane_gain_" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string encode(const GainRow& row) {
    std::string tone = folder_ + "/" + row.name + ".wav";
    std::string out = folder_ + "/" + row.name + ".mp3";
    // A sweep, and noise in the second channel, at a moderate level: every
    // granule of either channel codes bits, and nothing clips at +6 dB.
    run("sox -n -r " + std::to_string(row.rate_hz) + " -c " + std::to_string(row.channels) + " '" + tone +
        "' synth 2 sine 330-2200 pinknoise vol 0.2 2>&1");
    run(std::string(row.encoder) + " '" + tone + "' '" + out + "' 2>&1");
    return out;
  }

  std::string folder_;
};

// Every coded granule moves by the steps; the frame's length and the bytes
// after its side information are untouched; a check word holds again.
TEST_F(MpegGain, EveryGranuleMovesAndTheCheckWordHolds) {
  for (const GainRow& row : GAIN_ROWS) {
    SCOPED_TRACE(row.name);
    Bytes data = read_file(encode(row));
    auto frames = frames_of(data);
    ASSERT_GT(frames.size(), 20u);
    int changed = 0, granules_seen = 0, granules_moved = 0;
    for (auto [start, end] : frames) {
      const unsigned char* frame = data.data() + start;
      unsigned char made[MPEG_GAIN_BYTES];
      int length = gain_mpeg_frame(frame, end - start, -3, made);
      if (length == 0) continue;  // lame's information frame codes nothing
      ++changed;
      EXPECT_EQ(length, 4 + (row.checked ? 2 : 0) + layer3_side_info_bytes(frame));
      int granules = (((frame[1] >> 3) & 3) == 3 ? 2 : 1) * row.channels;
      // A granule that codes nothing (silence) keeps its gain.
      for (int g = 0; g < granules; ++g) {
        int before = mpeg_global_gain(frame, end - start, g);
        int after = mpeg_global_gain(made, length, g);
        granules_seen += 1;
        if (after == before - 3) {
          granules_moved += 1;
        } else {
          EXPECT_EQ(after, before) << "granule " << g;
        }
      }
      if (row.checked) {
        EXPECT_TRUE(mpeg_check_word_holds(frame, end - start));
        EXPECT_TRUE(mpeg_check_word_holds(made, length));
      }
    }
    EXPECT_GE(changed, static_cast<int>(frames.size()) - 2);
    EXPECT_GE(granules_moved * 10, granules_seen * 9);
  }
}

// The decoder's output of a gained file is the original's scaled by the
// gain, 2^(steps/4), to within the decoder's rounding: nothing else changed.
TEST_F(MpegGain, DecodedAudioIsTheOriginalScaled) {
  for (const GainRow& row : GAIN_ROWS) {
    for (int steps : {-4, 4}) {
      SCOPED_TRACE(std::string(row.name) + " steps " + std::to_string(steps));
      std::string path = encode(row);
      std::string out = path + ".gained.mp3";
      write_file(out, gained(read_file(path), steps));
      std::vector<float> original = decode(path);
      std::vector<float> changed = decode(out);
      ASSERT_EQ(original.size(), changed.size());
      ASSERT_GT(original.size(), 1000u);
      double scale = std::pow(2.0, steps / 4.0);
      double worst = 0, loudest = 0;
      for (std::size_t i = 0; i < original.size(); ++i) {
        worst = std::max(worst, std::fabs(changed[i] - original[i] * scale));
        loudest = std::max(loudest, std::fabs(static_cast<double>(original[i])));
      }
      EXPECT_GT(loudest, 0.05);
      EXPECT_LT(worst, 1e-4 * scale) << "loudest sample " << loudest;
    }
  }
}

// The field holds 0 to 255: a gain past either end stops there.
TEST_F(MpegGain, GainIsHeldWithinTheFieldsRange) {
  const GainRow& row = GAIN_ROWS[1];
  Bytes data = read_file(encode(row));
  auto frames = frames_of(data);
  ASSERT_GT(frames.size(), 2u);
  auto [start, end] = frames[1];
  for (int steps : {300, -300}) {
    SCOPED_TRACE(steps);
    unsigned char made[MPEG_GAIN_BYTES];
    int length = gain_mpeg_frame(data.data() + start, end - start, steps, made);
    ASSERT_GT(length, 0);
    for (int g = 0; g < 4; ++g) EXPECT_EQ(mpeg_global_gain(made, length, g), steps > 0 ? 255 : 0);
    EXPECT_TRUE(mpeg_check_word_holds(made, length));
  }
}

// Frames that are not Layer III, bytes too short for the side information,
// and a gain of nothing are left as they are.
TEST(MpegGainBytes, OtherFramesAndShortBytesAreLeftAlone) {
  unsigned char made[MPEG_GAIN_BYTES];
  const unsigned char layer2[] = {0xFF, 0xFD, 0x90, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(gain_mpeg_frame(layer2, sizeof layer2, 2, made), 0);
  unsigned char layer3[40] = {0xFF, 0xFB, 0x90, 0x00};
  layer3[6] = 0xFF;  // part2_3_length of the first granule is not 0
  EXPECT_EQ(gain_mpeg_frame(layer3, 20, 2, made), 0);
  EXPECT_EQ(gain_mpeg_frame(layer3, sizeof layer3, 0, made), 0);
  EXPECT_GT(gain_mpeg_frame(layer3, sizeof layer3, 2, made), 0);
}

}  // namespace
