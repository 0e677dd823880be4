// The loudness fields' names, the same in every kind of tag.
#include "tags/tags.h"

#include <strings.h>

bool take_gain_field(GainText* gain, const std::string& key, const std::string& value) {
  struct Name {
    const char* key;
    std::string GainText::*field;
  };
  static const Name NAMES[] = {
      {"REPLAYGAIN_TRACK_GAIN", &GainText::track_gain}, {"REPLAYGAIN_TRACK_PEAK", &GainText::track_peak},
      {"REPLAYGAIN_ALBUM_GAIN", &GainText::album_gain}, {"REPLAYGAIN_ALBUM_PEAK", &GainText::album_peak},
      {"R128_TRACK_GAIN", &GainText::r128_track_gain},  {"R128_ALBUM_GAIN", &GainText::r128_album_gain},
  };
  for (const Name& name : NAMES) {
    if (strcasecmp(key.c_str(), name.key) != 0) continue;
    std::string& field = gain->*name.field;
    // A value is a number and its unit: far shorter than this.
    if (field.empty() && value.size() <= 64) field = value;
    return true;
  }
  return false;
}
