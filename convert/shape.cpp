// The stream's shape: the formats --format names, the rates and bitrates
// each can be made at, and whether a track fits the stream as it is.
#include "convert/convert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Turns a format name and wished-for numbers into a shape that can be made, judges tracks against
// that shape, and writes the ffmpeg run that brings a track to it. The rate tables and limits
// serve both stream_rate_for, which adjusts a wish, and rate_problem, which refuses it, so the two
// agree on what is possible. A track that fit_of marks CONVERT is one for ffmpeg_arguments, whose
// list ffmpeg_run wraps with the limits of the process. The functions keep no state between calls.
struct NamedFormat {
  const char* name;
  AudioFormat format;
};
// Read in both directions: format_named goes from name to format, format_option_name from format
// to name. A format added here also needs its case in the switches below.
constexpr NamedFormat FORMAT_NAMES[] = {{"mp3", AudioFormat::MPEG},
                                        {"aac", AudioFormat::ADTS},
                                        {"vorbis", AudioFormat::OGG_VORBIS},
                                        {"opus", AudioFormat::OGG_OPUS},
                                        {"flac", AudioFormat::OGG_FLAC}};

// The rates an MPEG audio or ADTS header can say; Ogg Vorbis and FLAC take
// any within their range.
constexpr int MPEG_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr int ADTS_RATES[] = {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
constexpr int OPUS_RATE_HZ = 48000;
constexpr int LOWEST_FREE_RATE_HZ = 8000;
constexpr int HIGHEST_FREE_RATE_HZ = 192000;
// A stream whose first track says no rate is made at the rate of CDs.
constexpr int USUAL_RATE_HZ = 44100;
constexpr int USUAL_BITRATE_KBPS = 128;

// The comparison is strict, so on a tie the earlier entry wins, which is the lower rate in these
// ascending tables: 23025 lies midway between 22050 and 24000 and gives 22050.
template <std::size_t N>
int nearest(const int (&rates)[N], int wanted) {
  int best = rates[0];
  for (int rate : rates) {
    if (std::abs(rate - wanted) < std::abs(best - wanted)) best = rate;
  }
  return best;
}

template <std::size_t N>
bool has(const int (&rates)[N], int wanted) {
  return std::find(std::begin(rates), std::end(rates), wanted) != std::end(rates);
}

std::string channels_text(int channels) {
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

}  // namespace

AudioFormat format_named(const std::string& name) {
  for (const NamedFormat& each : FORMAT_NAMES) {
    if (name == each.name) return each.format;
  }
  return AudioFormat::NONE;
}

// The format is put through sent_as first, so MP4, which goes out as ADTS, finds "aac". A format
// with no entry gives an empty string, not null.
const char* format_option_name(AudioFormat format) {
  for (const NamedFormat& each : FORMAT_NAMES) {
    if (sent_as(format) == each.format) return each.name;
  }
  return "";
}

int stream_rate_for(AudioFormat format, int wanted_hz) {
  // Opus is settled before the wish is looked at, so neither an unknown rate nor another one
  // changes it.
  if (format == AudioFormat::OGG_OPUS) return OPUS_RATE_HZ;
  if (wanted_hz <= 0) wanted_hz = USUAL_RATE_HZ;
  if (format == AudioFormat::MPEG) return nearest(MPEG_RATES, wanted_hz);
  if (sent_as(format) == AudioFormat::ADTS) return nearest(ADTS_RATES, wanted_hz);
  return std::clamp(wanted_hz, LOWEST_FREE_RATE_HZ, HIGHEST_FREE_RATE_HZ);
}

// Zero or less means no wish and becomes 128 before the limits apply. The default leaves the
// number alone; it covers FLAC, for which ffmpeg_arguments passes no bitrate.
int stream_bitrate_for(AudioFormat format, int wanted_kbps) {
  if (wanted_kbps <= 0) wanted_kbps = USUAL_BITRATE_KBPS;
  switch (sent_as(format)) {
    case AudioFormat::MPEG:
      return std::clamp(wanted_kbps, 8, 320);
    case AudioFormat::ADTS:
      return std::clamp(wanted_kbps, 16, 320);
    case AudioFormat::OGG_VORBIS:
      return std::clamp(wanted_kbps, 32, 500);
    case AudioFormat::OGG_OPUS:
      return std::clamp(wanted_kbps, 6, 510);
    default:
      return wanted_kbps;
  }
}

// An empty answer means that the rate can be used. The texts spell out the tables and limits above
// by hand, so a change there must be made here too.
std::string rate_problem(AudioFormat format, int rate_hz) {
  switch (sent_as(format)) {
    case AudioFormat::MPEG:
      if (has(MPEG_RATES, rate_hz)) return "";
      return "MP3 is made at 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz";
    case AudioFormat::ADTS:
      if (has(ADTS_RATES, rate_hz)) return "";
      return "AAC is made at 7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200 or 96000 Hz";
    case AudioFormat::OGG_OPUS:
      return rate_hz == OPUS_RATE_HZ ? "" : "Opus streams play at 48000 Hz";
    default:
      if (rate_hz >= LOWEST_FREE_RATE_HZ && rate_hz <= HIGHEST_FREE_RATE_HZ) return "";
      return "a rate from 8000 to 192000 Hz";
  }
}

// The checks run from what cannot be sent to what merely differs: no readable format, another
// format, then rate and channels. Each early return of the untouched answer means that the track
// fits.
FitAnswer fit_of(const AudioSurvey& file, const StreamShape& stream, bool convert, bool mixed_rates) {
  FitAnswer answer;
  AudioFormat format = file.kind.format;
  if (format == AudioFormat::NONE) {
    answer.fit = convert ? Fit::CONVERT : Fit::SKIP;
    answer.why = file.kind.what;
    return answer;
  }
  if (sent_as(format) != stream.format) {
    answer.fit = convert ? Fit::CONVERT : Fit::SKIP;
    answer.why = std::string(format_name(format)) + ", and the stream is " + format_name(stream.format);
    return answer;
  }
  // Comes after the format check on purpose: --mixed-rates excuses another rate or channel count,
  // never another format.
  if (mixed_rates) return answer;
  // Opus always decodes at 48 kHz, whatever rate its header says the source had.
  int rate = format == AudioFormat::OGG_OPUS ? OPUS_RATE_HZ : file.sample_rate_hz;
  // A 0 on either side is unknown and cannot count as a difference, so a stream whose rate is not
  // known takes a track of any rate.
  bool other_rate = rate > 0 && stream.sample_rate_hz > 0 && rate != stream.sample_rate_hz;
  bool other_channels = file.channels > 0 && stream.channels > 0 && file.channels != stream.channels;
  if (!other_rate && !other_channels) return answer;
  std::string has_text, stream_text;
  if (other_rate) {
    has_text = std::to_string(rate) + " Hz";
    stream_text = std::to_string(stream.sample_rate_hz) + " Hz";
  }
  if (other_channels) {
    // Only what differs is named, with a comma if the rate was named already: 22050 Hz mono
    // against 44100 Hz stereo reads "22050 Hz, 1 channel" and "44100 Hz, 2 channels".
    has_text += (has_text.empty() ? "" : ", ") + channels_text(file.channels);
    stream_text += (stream_text.empty() ? "" : ", ") + channels_text(stream.channels);
  }
  answer.fit = convert ? Fit::CONVERT : Fit::SKIP;
  answer.why = std::string(format_name(format)) + " at " + has_text + ", and the stream is " + stream_text +
               (convert ? "" : ": --convert converts it, --mixed-rates sends it as it is");
  return answer;
}

bool gain_in_fields(AudioFormat format) { return format == AudioFormat::MPEG || format == AudioFormat::OGG_OPUS; }

// The order matters to ffmpeg: what stands before -i applies to the input, what follows it to the
// output, and the output itself closes the list. "0:a:0" picks the first audio stream, and -vn,
// -sn and -dn leave out video, subtitles and data.
std::vector<std::string> ffmpeg_arguments(const std::string& source, const StreamShape& target) {
  std::vector<std::string> arguments{"-nostdin", "-hide_banner", "-nostats", "-loglevel", "error",
                                     "-threads", "1", "-i", source, "-map", "0:a:0", "-vn", "-sn", "-dn",
                                     "-ar", std::to_string(target.sample_rate_hz), "-ac",
                                     std::to_string(target.channels)};
  // A gain of exactly 0 adds no filter, so the samples pass without a volume step.
  if (target.gain_db != 0) {
    char volume[48];
    std::snprintf(volume, sizeof volume, "volume=%.2fdB", target.gain_db);
    arguments.push_back("-af");
    arguments.push_back(volume);
  }
  const std::string bitrate = std::to_string(target.bitrate_kbps) + "k";
  // Adds fixed words only; the bitrate is a std::string made for this call and is pushed
  // separately, between an option and the words after it.
  auto add = [&](std::initializer_list<const char*> more) {
    for (const char* each : more) arguments.push_back(each);
  };
  switch (target.format) {
    case AudioFormat::MPEG:
      // No tag before the audio, and no header frame to be rewritten once the
      // length is known: the stream may already have read it.
      add({"-c:a", "libmp3lame", "-b:a"});
      arguments.push_back(bitrate);
      add({"-write_xing", "0", "-id3v2_version", "0", "-map_metadata", "-1", "-f", "mp3"});
      break;
    case AudioFormat::ADTS:
    case AudioFormat::MP4:
      add({"-c:a", "aac", "-b:a"});
      arguments.push_back(bitrate);
      add({"-map_metadata", "-1", "-f", "adts"});
      break;
    case AudioFormat::OGG_VORBIS:
      add({"-c:a", "libvorbis", "-b:a"});
      arguments.push_back(bitrate);
      add({"-f", "ogg"});
      break;
    case AudioFormat::OGG_OPUS:
      add({"-c:a", "libopus", "-b:a"});
      arguments.push_back(bitrate);
      add({"-f", "ogg"});
      break;
    case AudioFormat::OGG_FLAC:
      // FLAC is lossless, so no bitrate is asked for.
      add({"-c:a", "flac", "-f", "ogg"});
      break;
    case AudioFormat::NONE:
      break;
  }
  arguments.push_back("pipe:1");
  return arguments;
}

// Shared by conversions and by measure(), which passes its own arguments; the limits set here hold
// for both.
ProgramSpec ffmpeg_run(const std::string& path, std::vector<std::string> arguments) {
  ProgramSpec spec;
  spec.path = path;
  spec.arguments = std::move(arguments);
  spec.environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  spec.lowest_priority = true;
  // ffmpeg maps about 300 MiB of libraries before its first byte; its work
  // takes a few MiB more.
  spec.memory_bytes = std::int64_t{512} << 20;
  // measure() reads the ebur128 summary out of the run's error_tail, and ffmpeg writes that
  // summary to standard error.
  spec.keep_errors = true;
  return spec;
}
