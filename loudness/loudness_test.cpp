// A track's gain from its tags: the references shifted to the target, the
// album's gain, Opus's R128 fields, and the steps a peak allows.
#include "loudness/loudness.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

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
    TrackGain gain = gain_from_loudness(-18 - row.db, row.peak, -18);
    int steps = mpeg_gain_steps(gain);
    EXPECT_EQ(steps, row.steps);
    if (steps > 0) {
      EXPECT_LT(row.peak * std::pow(10.0, steps * MPEG_GAIN_STEP_DB / 20), 1.0);
    }
  }
  EXPECT_EQ(mpeg_gain_steps(TrackGain{}), 0);
}

TrackGain gain_of(double db) { return gain_from_loudness(-18 - db, 0, -18); }

TEST(Loudness, OpusGainIsExactAndHeldToItsField) {
  EXPECT_EQ(opus_gain_q8(gain_of(-11.859375)), -3036);
  EXPECT_EQ(opus_gain_q8(gain_of(200)), 32767);
  EXPECT_EQ(opus_gain_q8(gain_of(-200)), -32768);
  EXPECT_EQ(opus_gain_q8(TrackGain{}), 0);
}

}  // namespace
