// The station's outputs at start: each one's shape and identity settled
// beside the station's, the lines that name them, and the one thing two of
// them must never share, a server's mount.
#include "control/control.h"

#include <string>
#include <vector>

namespace {

// Gives each extra output its final stream shape and announced identity before streaming starts,
// and rejects combinations that cannot run. Settings an output leaves out fall back to the
// station's, then are either fitted to the format when converting or required to match the
// station's shape. Both checks return an empty string for success and otherwise a message
// beginning with the place the output was configured. The small text helpers serve those messages
// and the start-up line.
std::string rate_text(int hz) { return hz > 0 ? std::to_string(hz) + " Hz" : "the tracks' own rate"; }

std::string channels_text(int channels) {
  if (channels <= 0) return "the tracks' own channels";
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

// How an output's shape differs from the station's, first difference first;
// "" when it does not.
std::string difference(const std::string& name, const StreamShape& output, const StreamShape& station) {
  // Bitrate is not compared, so outputs that differ from the station in bitrate alone pass.
  if (output.format != station.format)
    return "output " + name + " is " + format_name(output.format) + " and the station " + format_name(station.format);
  if (output.sample_rate_hz != station.sample_rate_hz)
    return "output " + name + " is at " + rate_text(output.sample_rate_hz) + " and the station at " +
           rate_text(station.sample_rate_hz);
  if (output.channels != station.channels)
    return "output " + name + " has " + channels_text(output.channels) + " and the station " +
           channels_text(station.channels);
  return "";
}

std::string lower(std::string text) {
  for (char& c : text) {
    // Only ASCII letters are folded, whatever the locale; other bytes pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// host:port/mount, an IPv6 literal in its brackets, https:// before it over TLS.
std::string server_text(const Target& target) {
  // A colon can only mean an IPv6 literal here, so "::1" with port 8000 and mount "/live" gives
  // "[::1]:8000/live"; the mount brings its own slash.
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  return std::string(target.tls ? "https://" : "") + host + ":" + std::to_string(target.port) + target.mount;
}

}  // namespace

const char* ogg_codec(AudioFormat format) {
  switch (format) {
    case AudioFormat::OGG_VORBIS:
      return "Vorbis";
    case AudioFormat::OGG_OPUS:
      return "Opus";
    case AudioFormat::OGG_FLAC:
      return "FLAC";
    default:
      return "";
  }
}

// Fills spec in place, so after an error its shape and bitrate may already have been changed.
std::string settle_output(const CommandLine& station, OutputSpec* spec) {
  const StreamShape& ours = station.shape;
  AudioFormat format = spec->format_name.empty() ? station.format : format_named(spec->format_name);
  bool station_format = format == station.format;
  StreamShape& shape = spec->shape;
  shape = StreamShape{};
  shape.format = format;
  shape.sample_rate_hz = spec->sample_rate_hz > 0 ? spec->sample_rate_hz : ours.sample_rate_hz;
  shape.channels = spec->channels > 0 ? spec->channels : ours.channels;
  // Opus in Ogg runs on a 48 kHz clock, so 44100 becomes 48000; an unknown rate of 0 stays 0.
  if (format == AudioFormat::OGG_OPUS && shape.sample_rate_hz > 0) shape.sample_rate_hz = 48000;
  StreamIdentity& identity = spec->identity;
  // The station's bitrate is its first track's: an output of another format has its own.
  if (identity.bitrate_kbps == 0) identity.bitrate_kbps = station_format ? station.identity.bitrate_kbps : UNKNOWN_BITRATE_KBPS;
  if (spec->sample_rate_hz > 0) {
    // Checks the rate as configured, not the one in shape, which may already have been replaced.
    std::string problem = rate_problem(format, spec->sample_rate_hz);
    if (!problem.empty()) return spec->where + ": invalid value for sample-rate: " + problem;
  }
  if (station.convert) {
    shape.sample_rate_hz = stream_rate_for(format, shape.sample_rate_hz);
    // Mono stays mono; anything else, including an unknown 0 or six channels, becomes stereo.
    shape.channels = shape.channels == 1 ? 1 : 2;
    shape.bitrate_kbps = stream_bitrate_for(format, identity.bitrate_kbps);
    identity.bitrate_kbps = shape.bitrate_kbps;
  } else {
    shape.bitrate_kbps = identity.bitrate_kbps;
    // Without conversions every output sends the station's files as they are.
    std::string differs = difference(spec->name, shape, ours);
    if (!differs.empty())
      return spec->where + ": " + differs +
             ": an output of another format, rate or channels than the station's needs --convert (convert in the "
             "config file)";
  }
  // Copied last, so that the identity carries the rate and channels left after any conversion
  // adjustments.
  identity.sample_rate_hz = shape.sample_rate_hz;
  identity.channels = shape.channels;
  identity.codec = station_format ? station.identity.codec : ogg_codec(format);
  identity.content_type = content_type(format);
  return "";
}

std::string output_line(const std::string& name, const Target& target, const StreamShape& shape) {
  std::string text = "Output " + name + ": " + server_text(target) + " (" + format_name(shape.format);
  if (shape.sample_rate_hz > 0) text += ", " + std::to_string(shape.sample_rate_hz) + " Hz";
  if (shape.channels > 0) text += ", " + channels_text(shape.channels);
  return text + ")";
}

std::string shared_server(const CommandLine& line) {
  struct Named {
    const std::string* name;
    const Target* target;
    const std::string* where;
  };
  // Named holds pointers, so the station's entry needs an empty string that outlives the vector.
  const std::string first_where;
  std::vector<Named> all{{&line.output_name, &line.target, &first_where}};
  for (const OutputSpec& spec : line.outputs) all.push_back({&spec.name, &spec.target, &spec.where});
  // Starting at 1 keeps the station, entry 0, on the earlier side of each pair: with two outputs
  // the pairs are (1,0), (2,0), (2,1). The error therefore cites the later output's place, never
  // the station's empty one.
  for (std::size_t i = 1; i < all.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // TLS is left out of the comparison: the same host, port and mount clash even if only one
      // uses https.
      const Target& a = *all[j].target;
      const Target& b = *all[i].target;
      // Host names are not case-sensitive; mounts are.
      if (lower(a.host) == lower(b.host) && a.port == b.port && a.mount == b.mount)
        return *all[i].where + ": output " + *all[i].name + " goes to the server and mount of output " +
               *all[j].name + " (" + server_text(b) + "): one mount takes one source";
    }
  }
  return "";
}
