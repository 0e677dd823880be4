// A track's gain from its tags: the references shifted to the target, the
// album's gain, Opus's R128 fields, and the steps a peak allows.
#include "loudness/loudness.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The refused rows differ in cause: "dB" and the empty text hold no number, -99 is outside the 60
// dB either way that a gain may have, and "nan" is read by strtod but is not finite.
TEST(Loudness, GainTextAsTaggersWriteIt) {
  struct Row {
    const char* text;
    bool read;
    double db;
  } rows[] = {
      {"-6.48 dB", true, -6.48}, {"+2.10 dB", true, 2.10}, {"-6.48", true, -6.48}, {"-6,48 dB", true, -6.48},
      {" 0.00 dB", true, 0},     {"dB", false, 0},         {"", false, 0},         {"-99 dB", false, 0},
      {"nan dB", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    double db = 123;
    EXPECT_EQ(read_gain_db(row.text, &db), row.read);
    if (row.read) {
      EXPECT_NEAR(db, row.db, 1e-9);
    }
  }
}

// Moving the target from -18 to -23 takes 5 dB off a ReplayGain value: -6.5 becomes -11.5. R128
// values start from -23, so -18 adds 5 to them, and the album's 512 is 512 / 256 = 2 dB.
TEST(Loudness, TagsAreShiftedFromTheirReferenceToTheTarget) {
  struct Row {
    const char* name;
    const char* track;  // REPLAYGAIN_TRACK_GAIN
    const char* album;  // REPLAYGAIN_ALBUM_GAIN
    const char* r128;   // R128_TRACK_GAIN
    const char* r128_album;
    double target;
    bool album_asked, opus;
    bool known;
    double db;
  } rows[] = {
      {"ReplayGain at its reference", "-6.50 dB", "", "", "", -18, false, false, true, -6.5},
      {"ReplayGain to -23", "-6.50 dB", "", "", "", -23, false, false, true, -11.5},
      {"album asked, none given", "-6.50 dB", "", "", "", -18, true, false, true, -6.5},
      {"album asked and given", "-6.50 dB", "-4.00 dB", "", "", -18, true, false, true, -4},
      {"album given, not asked", "-6.50 dB", "-4.00 dB", "", "", -18, false, false, true, -6.5},
      {"R128 on Opus, at -23", "", "", "-3036", "", -23, false, true, true, -3036 / 256.0},
      {"R128 on Opus, to -18", "", "", "-3036", "", -18, false, true, true, -3036 / 256.0 + 5},
      {"R128 album", "", "", "-3036", "512", -23, true, true, true, 2},
      {"R128 is Opus's alone", "", "", "-3036", "", -18, false, false, false, 0},
      {"ReplayGain on Opus", "-1 dB", "", "", "", -18, false, true, true, -1},
      {"no fields", "", "", "", "", -18, false, false, false, 0},
      {"a field that is no number", "loud", "", "", "", -18, false, false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GainText tags;
    tags.track_gain = row.track;
    tags.album_gain = row.album;
    tags.r128_track_gain = row.r128;
    tags.r128_album_gain = row.r128_album;
    TrackGain gain = gain_from_tags(tags, row.target, row.album_asked, row.opus);
    EXPECT_EQ(gain.known, row.known);
    if (row.known) {
      EXPECT_NEAR(gain.db, row.db, 1e-9);
    }
  }
}

// A step is about 1.505 dB: -4.4 is 2.92 steps down and rounds to 3, -5.3 is 3.52 and rounds to 4.
// Going up, 6.1 dB is 4 steps, a doubling, which a peak of 0.25 has room for and 0.6 has not.
TEST(Loudness, MpegStepsAreTheNearestThatThePeakAllows) {
  struct Row {
    const char* name;
    double db, peak;
    int steps;
  } rows[] = {
      {"down, nearest", -4.4, 0.9, -3},  {"down, past half a step", -5.3, 0.9, -4}, {"nothing", 0.5, 0.2, 0},
      {"up, room", 6.1, 0.25, 4},        {"up, held by the peak", 6.1, 0.6, 2},      {"up, peak unknown", 6.1, 0, 0},
      {"up, peak at full scale", 3, 1.0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A loudness of -18 - db measured against a target of -18 gives back db as the gain.
    TrackGain gain = gain_from_loudness(-18 - row.db, row.peak, -18);
    int steps = mpeg_gain_steps(gain);
    EXPECT_EQ(steps, row.steps);
    if (steps > 0) {
      // Checks the rule itself beside the table's count: after the steps the peak is still below
      // full scale.
      EXPECT_LT(row.peak * std::pow(10.0, steps * MPEG_GAIN_STEP_DB / 20), 1.0);
    }
  }
  EXPECT_EQ(mpeg_gain_steps(TrackGain{}), 0);
}

// The peak of 0 means not known; opus_gain_q8 does not look at it, so large gains reach its limits
// unheld.
TrackGain gain_of(double db) { return gain_from_loudness(-18 - db, 0, -18); }

// A cut of 6 dB passes whatever the peak. From -30 the gain wanted is 12 dB: a peak of 0.5 leaves
// about 5.92 dB of room and holds it, while 0.01 leaves 39.9 dB and lets all 12 through.
TEST(Loudness, ConversionGainIsHeldByThePeak) {
  EXPECT_DOUBLE_EQ(gain_held_by_peak(gain_from_loudness(-12, 0.9, -18)), -6);
  EXPECT_DOUBLE_EQ(gain_held_by_peak(gain_from_loudness(-24, 0, -18)), 0) << "no peak, no gain up";
  EXPECT_NEAR(gain_held_by_peak(gain_from_loudness(-30, 0.5, -18)), -20 * std::log10(0.5) - 0.1, 1e-9);
  EXPECT_DOUBLE_EQ(gain_held_by_peak(gain_from_loudness(-30, 0.01, -18)), 12);
  EXPECT_DOUBLE_EQ(gain_held_by_peak(TrackGain{}), 0);
}

// 200 dB would be 51200 in 1/256 dB, more than a signed 16-bit field holds, so it stops at 32767,
// and -200 dB at -32768.
TEST(Loudness, OpusGainIsExactAndHeldToItsField) {
  EXPECT_EQ(opus_gain_q8(gain_of(-11.859375)), -3036);
  EXPECT_EQ(opus_gain_q8(gain_of(200)), 32767);
  EXPECT_EQ(opus_gain_q8(gain_of(-200)), -32768);
  EXPECT_EQ(opus_gain_q8(TrackGain{}), 0);
}

}  // namespace

namespace {

// ffmpeg 5.1's summary, as its ebur128 filter prints it at the end of a run.
const char* const SUMMARY =
    "size=N/A time=00:00:03.00 bitrate=N/A speed= 421x\n"
    "[Parsed_ebur128_0 @ 0x555921836ac0] Summary:\n\n"
    "  Integrated loudness:\n    I:         -11.6 LUFS\n    Threshold: -21.6 LUFS\n\n"
    "  Loudness range:\n    LRA:        20.0 LU\n    Threshold: -31.6 LUFS\n"
    "    LRA low:   -31.6 LUFS\n    LRA high:  -11.6 LUFS\n\n"
    "  Sample peak:\n    Peak:      -10.9 dBFS\n";

TEST(Loudness, Ebur128SummaryIsRead) {
  double lufs = 0, peak = 0;
  ASSERT_TRUE(read_ebur128_summary(SUMMARY, &lufs, &peak));
  EXPECT_DOUBLE_EQ(lufs, -11.6);
  EXPECT_NEAR(peak, std::pow(10.0, -10.9 / 20), 1e-12);
  std::string silence = std::string(SUMMARY);
  // The same text stands again under "LRA high", but find returns the first place, which is the
  // integrated loudness.
  silence.replace(silence.find("-11.6 LUFS"), 10, "-70.0 LUFS");
  EXPECT_FALSE(read_ebur128_summary(silence, &lufs, &peak)) << "silence has no gain";
  std::string no_peak = std::string(SUMMARY);
  // A peak of "-inf" is still a valid summary: it reads as 0, which the gain functions take as not
  // known.
  no_peak.replace(no_peak.find("-10.9 dBFS"), 10, "-inf dBFS");
  EXPECT_TRUE(read_ebur128_summary(no_peak, &lufs, &peak));
  EXPECT_EQ(peak, 0);
  // Tries the summary cut at each length. A cut inside the peak's digits may still read as a
  // shorter number, so the test asks just that nothing is accepted before "Peak:" has begun.
  for (std::size_t cut = 0; cut < std::strlen(SUMMARY); ++cut) {
    std::string part(SUMMARY, cut);
    if (read_ebur128_summary(part, &lufs, &peak)) {
      EXPECT_GT(cut, std::string(SUMMARY).find("Peak:"));
    }
  }
  EXPECT_FALSE(read_ebur128_summary("Error opening input file x.mp3.\n", &lufs, &peak));
}

// The loudness is kept to two decimals, so -23.456 comes back as -23.46, and the peak to six. The
// refused texts lack a number, have the fields in the wrong order, or hold a loudness at or under
// -70 or a negative peak.
TEST(Loudness, MeasurementIsKeptAndReadBack) {
  double lufs = 0, peak = 0;
  ASSERT_TRUE(read_measurement_text(measurement_text(-23.456, 0.8912), &lufs, &peak));
  EXPECT_NEAR(lufs, -23.46, 1e-9);
  EXPECT_NEAR(peak, 0.8912, 1e-6);
  for (const char* bad : {"", "I=", "I=-23 peak=", "peak=1 I=-23", "I=x peak=0.5", "I=-80 peak=0.5",
                          "I=-23 peak=-1"})
    EXPECT_FALSE(read_measurement_text(bad, &lufs, &peak)) << bad;
}

}  // namespace
