// The loudness fields of real tagged files: loudgain's ReplayGain 2.0 tags in
// ID3v2.4 and 2.3 TXXX frames, Vorbis comments, OpusTags (R128) and MP4
// freeform items; mp3gain's APE tag, alone and before an ID3v1 tag.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/test_tools.h"
#include "tags/tags.h"

namespace {

using test_tools::run;

struct TaggedRow {
  const char* name;
  const char* file;      // made by ffmpeg from the tone
  const char* encode;    // ffmpeg's output options
  const char* tagger;    // given the file's path
  bool track_gain;       // REPLAYGAIN_TRACK_GAIN and PEAK are read
  bool r128;             // R128_TRACK_GAIN is read
};

const TaggedRow TAGGED_ROWS[] = {
    {"mp3_id3v24", "a.mp3", "-c:a libmp3lame -b:a 128k", "loudgain -q -s i", true, false},
    {"mp3_id3v23", "b.mp3", "-c:a libmp3lame -b:a 128k", "loudgain -q -s i -I 3", true, false},
    {"mp3_ape", "c.mp3", "-c:a libmp3lame -b:a 128k", "mp3gain -q", true, false},
    {"mp3_ape_then_id3v1", "d.mp3", "-c:a libmp3lame -b:a 128k",
     "mp3gain -q FILE && eyeD3 -Q --no-color -1 -a Band", true, false},
    {"vorbis", "e.ogg", "-c:a libvorbis", "loudgain -q -s i", true, false},
    {"opus", "f.opus", "-c:a libopus", "loudgain -q -s i", false, true},
    {"m4a", "g.m4a", "-c:a aac", "loudgain -q -s i", true, false},
    {"untagged", "h.mp3", "-c:a libmp3lame -b:a 128k", "", false, false},
};

class GainTags : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "torvane_gain_tags_" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2 -ac 2 '" + folder_ + "/tone.wav' 2>&1");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

TEST_F(GainTags, RealTaggersFieldsAreRead) {
  for (const TaggedRow& row : TAGGED_ROWS) {
    SCOPED_TRACE(row.name);
    std::string path = folder_ + "/" + row.file;
    run("ffmpeg -v error -y -i '" + folder_ + "/tone.wav' " + row.encode + " '" + path + "' 2>&1");
    std::string tagger = row.tagger;
    if (!tagger.empty()) {
      std::size_t at = tagger.find("FILE");
      if (at != std::string::npos) tagger.replace(at, 4, "'" + path + "'");
      run(tagger + " '" + path + "' 2>&1");
    }
    TrackTags read = read_track_tags(path.c_str(), true);
    EXPECT_EQ(!read.gain.track_gain.empty(), row.track_gain) << read.gain.track_gain;
    EXPECT_EQ(!read.gain.track_peak.empty(), row.track_gain) << read.gain.track_peak;
    EXPECT_EQ(!read.gain.r128_track_gain.empty(), row.r128) << read.gain.r128_track_gain;
    if (row.track_gain) {
      EXPECT_NE(read.gain.track_gain.find("dB"), std::string::npos) << read.gain.track_gain;
    }
    // The title is read as before, whether or not the gain is wanted.
    TrackTags plain = read_track_tags(path.c_str(), false);
    EXPECT_TRUE(plain.gain.track_gain.empty());
    EXPECT_EQ(plain.tags.title, read.tags.title);
    EXPECT_EQ(plain.id3v1.artist, read.id3v1.artist);
  }
}

// Keys in any case; the first of a name counts; other keys are not taken.
TEST(GainFields, KeysInAnyCaseFirstOneCounts) {
  GainText gain;
  EXPECT_TRUE(take_gain_field(&gain, "replaygain_track_gain", "-1.00 dB"));
  EXPECT_TRUE(take_gain_field(&gain, "REPLAYGAIN_TRACK_GAIN", "-9.00 dB"));
  EXPECT_TRUE(take_gain_field(&gain, "R128_Album_Gain", "256"));
  EXPECT_FALSE(take_gain_field(&gain, "REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB"));
  EXPECT_FALSE(take_gain_field(&gain, "TITLE", "x"));
  EXPECT_EQ(gain.track_gain, "-1.00 dB");
  EXPECT_EQ(gain.r128_album_gain, "256");
}

// An APE tag's items as mp3gain writes them, and tags that claim more than
// they hold, at every truncation.
TEST(GainFields, ApeItemsAreReadWithinTheirBytes) {
  auto little = [](std::uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  };
  auto item = [&](const std::string& key, const std::string& value, std::uint32_t flags = 0) {
    return little(static_cast<std::uint32_t>(value.size())) + little(flags) + key + '\0' + value;
  };
  std::string items = item("Cover Art (Front)", std::string(300, '\xff'), 2) +
                      item("REPLAYGAIN_TRACK_GAIN", "-3.910000 dB") + item("REPLAYGAIN_TRACK_PEAK", "0.285061");
  auto footer = [&](std::uint32_t size, std::uint32_t count) {
    return "APETAGEX" + little(2000) + little(size) + little(count) + little(0) + std::string(8, '\0');
  };
  std::string tag = items + footer(static_cast<std::uint32_t>(items.size() + 32), 3);
  GainText gain = ape_gain_text(reinterpret_cast<const unsigned char*>(tag.data()), tag.size());
  EXPECT_EQ(gain.track_gain, "-3.910000 dB");
  EXPECT_EQ(gain.track_peak, "0.285061");
  for (std::size_t cut = 0; cut < tag.size(); ++cut) {
    std::string part = tag.substr(cut);
    ape_gain_text(reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  std::string claims_more = items + footer(1 << 30, 3);
  EXPECT_TRUE(ape_gain_text(reinterpret_cast<const unsigned char*>(claims_more.data()), claims_more.size())
                  .track_gain.empty());
  std::string counts_more = items + footer(static_cast<std::uint32_t>(items.size() + 32), 1000);
  EXPECT_EQ(ape_gain_text(reinterpret_cast<const unsigned char*>(counts_more.data()), counts_more.size())
                .track_gain,
            "-3.910000 dB");
}

}  // namespace
