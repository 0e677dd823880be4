// A track's gain, from its tags or its measured loudness.
#include "loudness/loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Takes the number that text begins with after any spaces and ignores what follows it, so "-6,48
// dB" becomes "-6.48 dB" and gives -6.48. On false *value stays as it was.
bool read_number(const std::string& text, double* value) {
  std::string plain = text;
  for (char& c : plain)
    if (c == ',') c = '.';  // as some taggers write it in some locales
  const char* start = plain.c_str();
  while (*start == ' ') ++start;
  char* end = nullptr;
  double number = std::strtod(start, &end);
  // strtod leaves end at start when it finds no number, as in "dB"; it does accept "nan" and
  // "inf", so those are refused here.
  if (end == start || !std::isfinite(number)) return false;
  *value = number;
  return true;
}

}  // namespace

bool read_gain_db(const std::string& text, double* db) {
  double value = 0;
  if (!read_number(text, &value) || std::fabs(value) > 60) return false;
  *db = value;
  return true;
}

TrackGain gain_from_tags(const GainText& tags, double target_lufs, bool album, bool opus) {
  TrackGain gain;
  double value = 0;
  // R128's fields: a whole number of 1/256 dB beside the output gain.
  const std::string& r128 = album && !tags.r128_album_gain.empty() ? tags.r128_album_gain : tags.r128_track_gain;
  // An R128 field of -3036 is -3036 / 256 = -11.859375 dB at -23 LUFS, and -6.859375 dB at a
  // target of -18. A field that is empty or no number falls through to the ReplayGain ones. The
  // peak stays 0 on this path, that is, not known.
  if (opus && read_number(r128, &value) && std::fabs(value) < 32768) {
    gain.known = true;
    gain.db = value / 256 + (target_lufs - R128_REFERENCE_LUFS);
    gain.source = album && !tags.r128_album_gain.empty() ? "album tags" : "tags";
    return gain;
  }
  // An album gain that is missing or unreadable leaves by_album false, and the track's gain is
  // tried in its place.
  bool by_album = album && read_gain_db(tags.album_gain, &value);
  if (!by_album && !read_gain_db(tags.track_gain, &value)) return gain;
  gain.known = true;
  gain.db = value + (target_lufs - REPLAYGAIN_REFERENCE_LUFS);
  gain.source = by_album ? "album tags" : "tags";
  double peak = 0;
  // The peak comes from the same set of tags as the gain, since an album gain must be held by the
  // album's peak.
  if (read_number(by_album ? tags.album_peak : tags.track_peak, &peak) && peak > 0 && peak < 100) gain.peak = peak;
  return gain;
}

TrackGain gain_from_loudness(double lufs, double peak, double target_lufs) {
  TrackGain gain;
  gain.known = true;
  gain.db = target_lufs - lufs;
  gain.peak = peak;
  gain.source = "measured";
  return gain;
}

int mpeg_gain_steps(const TrackGain& gain) {
  if (!gain.known) return 0;
  int steps = static_cast<int>(std::lround(gain.db / MPEG_GAIN_STEP_DB));
  // With a gain of 6.1 dB, 4 steps are nearest; a peak of 0.6 would reach 1.2 at 4 steps and about
  // 1.01 at 3, so 2 remain. An unknown peak runs the count down to 0.
  while (steps > 0 && (gain.peak <= 0 || gain.peak * std::pow(10.0, steps * MPEG_GAIN_STEP_DB / 20) >= 1.0))
    --steps;
  return steps;
}

double gain_held_by_peak(const TrackGain& gain) {
  if (!gain.known) return 0;
  if (gain.db <= 0) return gain.db;
  if (gain.peak <= 0) return 0;
  // A tenth of a dB below full scale: what an encoder's rounding may add.
  double room = -20 * std::log10(gain.peak) - 0.1;
  return room <= 0 ? 0 : std::min(gain.db, room);
}

int opus_gain_q8(const TrackGain& gain) {
  if (!gain.known) return 0;
  // Held to 16 signed bits while still a double, because casting a value outside int's range is
  // undefined.
  double q8 = std::round(gain.db * 256);
  return static_cast<int>(q8 < -32768 ? -32768 : q8 > 32767 ? 32767 : q8);
}

namespace {

// The number after the first "label" at or after from in text, in its line.
bool number_after(const std::string& text, std::size_t from, const char* label, double* value,
                  std::size_t* at = nullptr) {
  std::size_t found = text.find(label, from);
  if (found == std::string::npos) return false;
  std::size_t end = text.find('\n', found);
  std::string line = text.substr(found + std::strlen(label), end == std::string::npos ? end : end - found);
  if (at != nullptr) *at = found;
  // Caught before read_number, which refuses infinities; the caller decides what minus infinity
  // means.
  if (line.find("-inf") != std::string::npos) {
    *value = -INFINITY;
    return true;
  }
  return read_number(line, value);
}

}  // namespace

bool read_ebur128_summary(const std::string& text, double* lufs, double* peak) {
  // The last "Summary:" counts, so text logged earlier in the run cannot stand in for it.
  std::size_t summary = text.rfind("Summary:");
  if (summary == std::string::npos) return false;
  std::size_t section = text.find("Integrated loudness:", summary);
  if (section == std::string::npos) return false;
  std::size_t integrated = 0;
  double i = 0, peak_db = 0;
  if (!number_after(text, section, "I:", &i, &integrated) || !std::isfinite(i) || i <= -70 || i > 10) return false;
  // The search starts from where "I:" was found, to take a peak that follows the loudness. Minus
  // infinity passes here and becomes a peak of 0.
  if (!number_after(text, integrated, "Peak:", &peak_db) || std::isnan(peak_db) || peak_db > 30) return false;
  *lufs = i;
  *peak = std::isfinite(peak_db) ? std::pow(10.0, peak_db / 20) : 0;
  return true;
}

std::string measurement_text(double lufs, double peak) {
  char text[64];
  std::snprintf(text, sizeof text, "I=%.2f peak=%.6f\n", lufs, peak);
  return text;
}

bool read_measurement_text(const std::string& text, double* lufs, double* peak) {
  double i = 0, p = 0;
  // read_number stops at the space before "peak=", so the rest of the line may stay in the text it
  // gets.
  if (text.rfind("I=", 0) != 0 || !read_number(text.substr(2), &i)) return false;
  std::size_t at = text.find(" peak=");
  if (at == std::string::npos || !read_number(text.substr(at + 6), &p)) return false;
  if (i <= -70 || i > 10 || p < 0 || p > 100) return false;
  *lufs = i;
  *peak = p;
  return true;
}
