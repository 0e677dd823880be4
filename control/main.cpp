// The entry: start-up, then the pass loop; the exit status is theirs.
#include "control/control.h"

#include <cstdlib>
#include <new>
#include <system_error>

#include "output/output.h"
#include "pacing/pacing.h"
#include "report/report.h"

namespace {

// Where the stream goes, for the status line: host/mount, or host:port for
// the legacy login.
std::string stream_place(const Target& target) {
  if (!target.mount.empty()) return target.host + target.mount;
  return target.host + ":" + std::to_string(target.port);
}

// The metrics' station label: the --name given, else the mount without its
// slash, else host:port.
std::string station_label(const CommandLine& line) {
  if (line.identity.name != StreamIdentity{}.name) return line.identity.name;
  const std::string& mount = line.target.mount.empty() ? line.title_mount : line.target.mount;
  if (!mount.empty()) return mount.substr(1);
  return line.target.host + ":" + std::to_string(line.target.port);
}

// The host's limits met at start: too few descriptors to stream with is said
// at once, not found out as files that never open while the program stays
// alive and off the air. Returns "" or the line that says what is missing.
std::string host_refusal() {
  long descriptors = descriptor_limit();
  if (descriptors >= 0 && descriptors < FEWEST_DESCRIPTORS) {
    return "Too few file descriptors: the limit is " + std::to_string(descriptors) +
           " (ulimit -n), and torvane needs at least " + std::to_string(FEWEST_DESCRIPTORS);
  }
  return "";
}

// The measurements of tracks whose tags give no gain, and the one line that
// says where they are kept, or why there are none.
void start_loudness(const CommandLine& line) {
  std::string ffmpeg = line.rules.ffmpeg.empty() ? find_ffmpeg(environment_value("PATH")) : line.rules.ffmpeg;
  const std::string& folder = line.rules.cache_folder;
  if (ffmpeg.empty()) {
    print_event("Loudness: tracks without loudness tags play as they are: no ffmpeg in $PATH measures them"
                " (Debian's package: ffmpeg)\n");
  } else if (folder.empty()) {
    print_event("Loudness: tracks without loudness tags play as they are: no cache folder keeps their"
                " measurements (--cache names one)\n");
  } else {
    print_event("Loudness: %.1f LUFS; tracks without loudness tags are measured beside the stream, kept in %s\n",
                loudness_target_lufs, escape_controls(folder).c_str());
  }
  start_measurements(ffmpeg, folder);
}

int run(int argc, char** argv) {
  // Before the playlist is read: under such a limit it could not be opened.
  std::string refusal = host_refusal();
  if (!refusal.empty()) {
    print_error("%s\n", refusal.c_str());
    return HOST_REFUSED;
  }
  CommandLine line;
  int status = start_up(argc, argv, &line);
  if (status != RUN_PASSES) return status;
  if (line.check) {
    if (!line.title_format.empty()) title_format = line.title_format;
    return check_playlist(line);
  }
  start_report(stream_place(line.target), station_label(line), line.metrics_file);
  track_titles = line.titles;
  stream_format = line.format;
  // The legacy login has always sent MP3 files as they are.
  whole_files = (line.target.mount.empty() && line.format == AudioFormat::MPEG) || line.keep_tags;
  if (!line.title_format.empty()) title_format = line.title_format;
  loudness_on = read_loudness(line.loudness, &loudness_target_lufs);
  loudness_album = line.loudness_album;
  if (line.read_ahead_s > 0) read_ahead_ms = line.read_ahead_s * 1000;
  // The legacy form keeps its old way after a stop unless --read-ahead asks for the new one.
  catch_up_after_stall = !line.target.mount.empty() || line.read_ahead_s > 0;
  if (loudness_on) start_loudness(line);
  // Several outputs post their titles each on its own.
  if (!start_station_outputs(line) && line.titles)
    start_title_updates(title_route(line.target, line.title_mount), line.password);
  open_station(StationSetup{stream_place(line.target), line.titles, line.identity.bitrate_kbps,
                            !line.next_command.empty()});
  if (!line.control.empty() && start_control_socket(line.control) < 0) {
    stop_title_updates();
    stop_report();
    return -1;
  }
  if (start_track_log(TrackLogSetup{line.history, line.on_track, line.station}) < 0) {
    stop_control_socket();
    stop_title_updates();
    stop_report();
    return -1;
  }
  status = run_passes(line);
  stop_feeds();
  stop_outputs();
  stop_track_log();
  stop_control_socket();
  stop_reading();
  stop_next_command();
  stop_conversions();
  stop_measurements();
  stop_title_updates();
  stop_report();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A memory limit too small to run in (ulimit -v: no room for a thread's
  // stack or the buffers) ends the program with one line and a status the
  // service manager sees, not an abort and a core dump.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    print_error("Not enough memory to run (the limit of the address space, ulimit -v, is too small)\n");
  } catch (const std::system_error& error) {
    print_error("Cannot run here: %s (the limit of the address space, ulimit -v, or of threads is too small)\n",
                error.what());
  }
  flush_output(1000);
  std::_Exit(static_cast<unsigned char>(HOST_REFUSED));
}
