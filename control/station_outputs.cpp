// The station's outputs, when it has more than one: the first is the top's
// server, the others each an [output NAME] section or --output. Each logs
// in, waits between attempts and gives up on its own, as the station's one
// connection does.
#include "control/control.h"

#include <algorithm>

#include "output/output.h"
#include "platform/platform.h"

namespace {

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
  for (const OutputSpec& spec : line.outputs)
    outputs.push_back(settings_of(spec.name, spec.target, spec.password, spec.identity, spec.titles, line));
  start_outputs(outputs);
  return true;
}
