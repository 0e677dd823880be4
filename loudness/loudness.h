// Loudness: the gain that brings a track to the station's target, from the
// ReplayGain or R128 fields of its tags, and that gain as each format can
// carry it without decoding: whole steps of 1.5 dB in MPEG Layer III's
// global_gain, 1/256 dB in Opus's output gain.
//
// ReplayGain's values are relative to -18 LUFS (ReplayGain 2.0's reference);
// Opus's R128 values are relative to -23 LUFS and add to the stream's own
// output gain. Either is shifted to the target.
#pragma once

#include <string>

#include "tags/tags.h"

constexpr double REPLAYGAIN_REFERENCE_LUFS = -18;
constexpr double R128_REFERENCE_LUFS = -23;

// What is known of a track's gain.
struct TrackGain {
  bool known = false;
  double db = 0;            // to bring the track to the target
  double peak = 0;          // the track's sample peak, 1 at full scale; 0 when not known
  std::string source;       // where it came from: "tags", "album tags", "measured"
};

// Reads a gain as tags write it: "-6.48 dB", "+2.10 dB", "-6.48", "-6,48 dB".
// False when text holds no such number.
bool read_gain_db(const std::string& text, double* db);

// The track's gain to target_lufs from its tags: the album's with album when
// there is one, else the track's. opus: the file is Opus, whose R128 fields
// count first.
TrackGain gain_from_tags(const GainText& tags, double target_lufs, bool album, bool opus);

// The gain of a track whose integrated loudness is lufs (a measurement), to
// target_lufs.
TrackGain gain_from_loudness(double lufs, double peak, double target_lufs);

// A track's integrated loudness (LUFS) and sample peak (1 at full scale)
// from the summary that ffmpeg's ebur128 filter (peak=sample) prints at the
// end of its run. False when text holds no such summary, or the track is
// silence (ebur128's -70 LUFS), which no gain brings to a target.
bool read_ebur128_summary(const std::string& text, double* lufs, double* peak);

// A measurement as it is kept ("I=-23.40 peak=0.891200"), and read back;
// false for text that is not one.
std::string measurement_text(double lufs, double peak);
bool read_measurement_text(const std::string& text, double* lufs, double* peak);

// The whole steps of 1.5 dB (2^(1/4) in amplitude) nearest to gain.db; a
// positive gain is held down so that the peak stays below full scale (held
// at 0 when the peak is not known).
constexpr double MPEG_GAIN_STEP_DB = 1.5051499783;
int mpeg_gain_steps(const TrackGain& gain);

// The gain in dB, a positive one held down so that the peak stays below full
// scale (held at 0 when the peak is not known): for a gain set by a
// conversion's volume filter.
double gain_held_by_peak(const TrackGain& gain);

// The gain in 1/256 dB, as Opus's output gain counts it.
int opus_gain_q8(const TrackGain& gain);
