// The station's outputs, when it has more than one: the first is the top's
// server, the others each an [output NAME] section or --output. Each logs
// in, waits between attempts and gives up on its own, as the station's one
// connection does.
#include "control/control.h"

#include <algorithm>

#include "output/output.h"
#include "pacing/pacing.h"
#include "platform/platform.h"

namespace {

// The streams of another shape than the station's, made beside it.
struct OtherStream {
  StreamShape shape;
  int conversions = 0;  // its number among the conversions' streams
  std::string prefix;   // its first output's "[name] ", for the lines of its feed
};
std::vector<OtherStream> other_streams;

bool same_shape(const StreamShape& a, const StreamShape& b) {
  return a.format == b.format && a.sample_rate_hz == b.sample_rate_hz && a.channels == b.channels;
}

// The output stream for shape: 0 when it is the station's, else the one of
// that shape (and bitrate) made for it.
int stream_for(const StreamShape& shape, const StreamShape& station, const std::string& name) {
  if (same_shape(shape, station)) return 0;
  for (std::size_t i = 0; i < other_streams.size(); ++i) {
    const StreamShape& made = other_streams[i].shape;
    if (same_shape(made, shape) && made.bitrate_kbps == shape.bitrate_kbps) return static_cast<int>(i) + 1;
  }
  other_streams.push_back(OtherStream{shape, add_conversion_target(shape), "[" + name + "] "});
  return static_cast<int>(other_streams.size());
}

// The feed of other stream number stream (from 1).
void start_feed_of(int stream) {
  const OtherStream& other = other_streams[static_cast<std::size_t>(stream - 1)];
  int target = other.conversions;
  std::string prefix = other.prefix;
  // On the feed's own thread: a track is converted for it, or goes as it is when it fits.
  start_feed(stream, other.shape.format, [target, prefix](const std::string& path, int number) {
    prefix_event_lines(prefix.c_str());
    FeedFile file;
    // A feed sends its file as it is: a loudness gain goes in the conversion.
    Prepared prepared = prepare_track_as(target, path.c_str(), number, loudness_gain_db(path));
    if (prepared.skipped) {
      track_done(prepared);
      file.skipped = true;
      return file;
    }
    file.file = prepared.file;
    file.growing = prepared.growing;
    file.done = [prepared] { track_done(prepared); };
    return file;
  });
}

// How far an output may fall behind the stream before it logs in again.
constexpr int BEHIND_SECONDS = 5;
// A bitrate not announced is taken as high, so that the bound is not too tight.
constexpr int UNANNOUNCED_KBPS = 1411;

OutputSettings settings_of(const std::string& name, const Target& target, const std::string& password,
                           const StreamIdentity& identity, bool titles, const CommandLine& line) {
  OutputSettings settings;
  settings.name = name;
  settings.target = target;
  settings.password = password;
  settings.identity = identity;
  settings.titles = titles && line.titles;
  settings.title_route = title_route(target, line.title_mount);
  settings.retries = line.retries;
  // Each output draws its own jitter, so that outputs to one host do not
  // come back in step.
  std::uint32_t draws = random_seed() | 1;
  settings.retry_wait_ms = [draws](int failures, bool) mutable { return retry_wait_ms(failures, next_draw(&draws)); };
  int kbps = identity.bitrate_kbps > 0 ? identity.bitrate_kbps : UNANNOUNCED_KBPS;
  settings.behind_bytes = std::max<std::int64_t>(64 * 1024, std::int64_t{kbps} * 125 * BEHIND_SECONDS);
  return settings;
}

}  // namespace

bool start_station_outputs(const CommandLine& line) {
  if (line.outputs.empty()) return false;
  std::vector<OutputSettings> outputs;
  outputs.push_back(settings_of(line.output_name, line.target, line.password, line.identity, line.titles, line));
  for (const OutputSpec& spec : line.outputs) {
    outputs.push_back(settings_of(spec.name, spec.target, spec.password, spec.identity, spec.titles, line));
    outputs.back().stream = stream_for(spec.shape, line.shape, spec.name);
  }
  start_outputs(outputs);
  // The feeds of other shapes begin once their outputs are there to take them.
  for (std::size_t stream = 1; stream <= other_streams.size(); ++stream) start_feed_of(static_cast<int>(stream));
  return true;
}

void convert_ahead_for_outputs(const std::string& upcoming, double gain_db) {
  if (upcoming.empty()) return;
  for (const OtherStream& other : other_streams) convert_ahead_as(other.conversions, upcoming, gain_db);
}
