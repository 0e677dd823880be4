// The pass loop: log in, ask for the next track and stream it, log in again
// after a lost connection, and decide the exit status. Where the tracks come
// from is next_track's business; waiting for the server is the loop's.
#include "control/control.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "loudness/loudness.h"
#include "output/output.h"
#include "pacing/pacing.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "report/report.h"
#include "server_link/server_link.h"
#include "tags/tags.h"

namespace {

// The codes of a login that reached the server and was refused (server_link.h).
constexpr int PASSWORD_REFUSED = -6;
constexpr int MOUNT_REFUSED = -7;

// The station's stream ends: its connection closes, or every output's.
void close_stream() {
  close_connection(&server_connection);
  if (streaming_to_outputs()) close_outputs();
}

// With several outputs the station's connection stands for theirs: open
// while any of them runs, its descriptor a placeholder the stream never
// writes to.
Connection open_outputs_stream() {
  Connection stream;
  int code = open_outputs();
  stream.socket = code == 0 ? open_memory_file("torvane-outputs") : code;
  return stream;
}

// The pause after the login is not charged to the pace: the clock starts anew
// with the first block.
int log_in(const CommandLine& line, bool show_progress = true) {
  // A login waits on the server (up to its time-outs): said, and the watchdog fed before it.
  report_waiting("Logging in to " + line.target.host);
  server_connection = streaming_to_outputs() ? open_outputs_stream()
                                             : connect_to_server(line.target, line.password, line.identity, show_progress);
  if (server_connection.socket >= 0) {
    if (line.target.mount.empty()) report_wait(LOGIN_SETTLE_MS);
    restart_pace_clock();
    begin_stream();
    report_login();
  }
  return server_connection.socket;
}

// The measurement kept of the track at path (--loudness), into track's fields.
void read_measurement(const std::string& path, TrackPlay* track) {
  track->measured = measured_loudness(path, &track->measured_lufs, &track->measured_peak);
}

// What the reader checks of a track's file as it opens it, when no
// conversion step decides at the track's turn (without --convert): its kept
// loudness measurement, and whether it fits the stream's rate and channels.
std::string check_track_file(TrackPlay* play) {
  if (loudness_on) read_measurement(play->path, play);
  return unfit_as_it_is(play->path.c_str());
}

// The HTTP logins' lines show a spaced name in quotes and say a skip; the
// legacy login's keep to what they always were.
TrackPlay play_of(const NextTrack& next, bool newer_lines, bool convert) {
  TrackPlay track;
  track.path = next.path;
  track.number = next.number;
  track.given_title = next.title;
  track.fallback_title = next.fallback_title;
  track.quote_spaced = newer_lines;
  track.say_skip = newer_lines;
  track.resume_at = next.resume_at;
  if (!convert) track.check_file = check_track_file;
  if (loudness_on) track.measuring = measuring_on();
  return track;
}

// With --loudness and a stream whose format has no gain field, the gain for
// a conversion to set in the track at path (its measurement: known's when
// it is given, else read); 0 when none is known, or the gain goes in the
// frames.
double conversion_gain_db(const std::string& path, const TrackPlay* known = nullptr) {
  if (!loudness_on || path.empty() || gain_in_fields(stream_format)) return 0;
  if (known == nullptr) return loudness_gain_db(path);
  return loudness_gain_db(path, known->measured, known->measured_lufs, known->measured_peak);
}

// Streams the track next_track gave, or the conversion that fits the
// stream in its place, while the one after it, upcoming, is converted (and
// measured) ahead; upcoming_play lets the reader open and read the track
// after this one before it ends.
int play_track(const NextTrack& next, const std::string& upcoming, bool newer_lines, bool convert,
               const UpcomingTrack& upcoming_play) {
  TrackPlay track = play_of(next, newer_lines, convert);
  if (convert) {
    // The step looks at the file here, at its turn: with its measurement,
    // which a gain set in the conversion needs.
    if (loudness_on) read_measurement(next.path, &track);
    Prepared prepared = prepare_track(next.path, next.number, conversion_gain_db(next.path, &track));
    if (prepared.skipped) {
      track_done(prepared);
      return TRACK_SKIPPED;
    }
    // The next track's gain is read once, for the station's conversion and
    // the other streams'.
    double upcoming_gain = loudness_gain_db(upcoming);
    convert_ahead(upcoming, gain_in_fields(stream_format) ? 0 : upcoming_gain);
    convert_ahead_for_outputs(upcoming, upcoming_gain);
    track.file = prepared.file;
    track.growing = prepared.growing;
    track.gain_in_conversion = prepared.gain_db;
    if (loudness_on) {
      measure_ahead(upcoming);
      if (!track.measured) measure_ahead(next.path);
    }
    int played = stream_file(track, upcoming_play);
    track_done(prepared);
    return played;
  }
  if (loudness_on) {
    // The next track is measured ahead of its turn (when its tags give no
    // gain), and this one, when not kept, for its next play: the measuring
    // thread looks at what is kept, not this one.
    measure_ahead(upcoming);
    measure_ahead(next.path);
  }
  return stream_file(track, upcoming_play);
}

// Streams the track; the station's view of what plays, the hook and the
// history are told as it begins and ends.
int play(const NextTrack& next, const TrackSource& source, const CommandLine& line,
         const UpcomingTrack& upcoming_play) {
  std::string upcoming = upcoming_track(source, line.loop);
  station_track_begins(next, upcoming);
  TrackRecord record{next.path, next.title, next.fallback_title, next.from, calendar_ms()};
  log_track_began(record);
  int played = play_track(next, upcoming, !source.legacy, line.convert, upcoming_play);
  station_track_ends();
  record.seconds_sent = track_sent_seconds();
  record.ending = played == -2 || played == TRACK_SKIPPED         ? TrackEnding::FAILED
                  : played == 0 && server_connection.socket < 0 ? TrackEnding::CONNECTION_LOST
                  : track_skipped                               ? TrackEnding::SKIPPED
                                                                : TrackEnding::PLAYED;
  log_track_ended(record);
  return played;
}

// A track asked for ahead, while the one before played, so that the reader
// opens and reads its file before that one ends; its path is kept here, since
// the source's own may change with the next question.
struct Asked {
  NextTrack next;
  std::string path;
  int next_before = 0;  // the list's next entry before it was asked for
};

Asked kept(const NextTrack& next, int next_before) {
  Asked asked{next, next.path != nullptr ? next.path : "", next_before};
  return asked;
}

// The answers asked for ahead, taken before next_track is asked again.
struct Ahead {
  std::vector<Asked> answers;
  std::size_t taken = 0;
  Asked now;  // the answer taken last: its path lives here while it plays
};

NextTrack next_of(TrackSource& source, Ahead& ahead) {
  // A reload asked for while the track played has the new list follow it,
  // and a request queued meanwhile comes first: what was asked ahead of the
  // list is given back (a request among it, taken off the queue, is not).
  bool request_ahead = false;
  for (std::size_t i = ahead.taken; i < ahead.answers.size(); ++i)
    request_ahead = request_ahead || ahead.answers[i].next.from == TrackFrom::REQUEST;
  if (ahead.taken < ahead.answers.size() && !request_ahead && reload_pending(source)) {
    source.next = ahead.answers[ahead.taken].next_before;
    ahead.answers.clear();
    ahead.taken = 0;
  }
  if (ahead.taken >= ahead.answers.size()) {
    ahead.answers.clear();
    ahead.taken = 0;
    return next_track(source);
  }
  ahead.now = ahead.answers[ahead.taken++];
  if (ahead.taken >= ahead.answers.size()) {
    ahead.answers.clear();
    ahead.taken = 0;
  }
  NextTrack next = ahead.now.next;
  if (next.path != nullptr) next.path = ahead.now.path.c_str();
  keep_track_state(source, next);
  return next;
}

// Asks next_track, while a track plays, for the one to read after it (and,
// while the reader has room, after that: short tracks are read ahead by
// more than one): the next of the list, or past the pass's end the first of
// the next pass when the list loops and this pass has sent audio. A next-command is not asked
// ahead: its answer may take a while to come, and the stream does not wait.
UpcomingTrack ask_ahead(const CommandLine& line, TrackSource& source, Ahead& ahead, bool* sent_in_pass) {
  return [&line, &source, &ahead, sent_in_pass](TrackPlay* play) {
    // A track that may be converted is read once its conversion is decided,
    // at its turn: its file is not known before.
    if (source.kind == SourceKind::COMMAND || line.convert || reload_pending(source)) return false;
    source.asked_ahead = true;
    auto ask = [&source, &ahead] {
      int before = source.next;
      NextTrack next = next_track(source);
      ahead.answers.push_back(kept(next, before));
    };
    ask();
    if (ahead.answers.back().next.pass_end && line.loop && *sent_in_pass) ask();
    source.asked_ahead = false;
    if (ahead.answers.back().next.pass_end) return false;
    NextTrack asked = ahead.answers.back().next;
    asked.path = ahead.answers.back().path.c_str();
    *play = play_of(asked, !source.legacy, false);
    return true;
  };
}

int legacy_passes(const CommandLine& line, TrackSource& source) {
  std::int64_t sent_before = bytes_sent;
  bool unreachable = false;  // the last attempt to log in again failed
  Ahead ahead;
  bool sent_in_pass = true;  // the legacy loop reads the next pass ahead whatever the last one sent
  UpcomingTrack upcoming = ask_ahead(line, source, ahead, &sent_in_pass);
  for (;;) {
    if (clock_failure != 0) return HOST_REFUSED;
    NextTrack next = next_of(source, ahead);
    if (next.pass_end) {
      if (server_connection.socket < 0) return -11;
      if (!line.loop) {
        end_stream();
        close_stream();
        return 0;
      }
      // A pass that sent nothing (every entry missing, empty or without audio)
      // must not turn into a spin at real-time priority.
      if (bytes_sent == sent_before)
        report_wait(IDLE_PASS_WAIT_MS, "No track could be played: the next pass in " +
                                           std::to_string(IDLE_PASS_WAIT_MS / 1000) + " s");
      continue;
    }
    if (next.starts_pass) sent_before = bytes_sent;
    play(next, source, line, upcoming);
    if (clock_failure != 0) return HOST_REFUSED;
    if (server_connection.socket < 0) {
      // A server that has just restarted is given a moment, not a tight loop of attempts.
      report_connection_lost();
      std::string reason = unreachable ? "Server unreachable" : "Connection lost";
      report_wait(RECONNECT_WAIT_MS,
                  reason + ": next try in " + std::to_string(RECONNECT_WAIT_MS / 1000) + " s");
      report_reconnect_attempt();
      unreachable = log_in(line) < 0;
      if (unreachable) report_connection_lost();
    }
  }
}

// The HTTP logins' waiting: failed attempts in a row, passes in a row that
// sent nothing, and the jitter's generator.
struct Waiting {
  std::uint32_t draws = 1;
  int failures = 0;
  int refusals = 0;  // of the failures in a row, those the server answered and refused
  int idle_passes = 0;
};

int whole_seconds(int ms) { return (ms + 500) / 1000; }

// Logs in again, first waiting the first step when the connection was lost
// (a restarting server is given a moment), then once per failed attempt,
// each announced in one line. False after line.retries failures in a row.
bool log_in_again(const CommandLine& line, Waiting& waiting, bool lost) {
  // Every output has given up: nothing is left to wait for.
  if (streaming_to_outputs() && !outputs_running()) return false;
  int wait = lost ? retry_wait_ms(0, next_draw(&waiting.draws)) : 0;
  if (wait > 0) report_status("Connection lost: next try in " + std::to_string(whole_seconds(wait)) + " s");
  for (;;) {
    report_wait(wait);
    report_reconnect_attempt();
    // The first attempt shows its progress; the retries show only their line.
    int code = log_in(line, waiting.failures == 0);
    if (code >= 0) {
      waiting.failures = 0;
      waiting.refusals = 0;
      return true;
    }
    report_connection_lost();
    ++waiting.failures;
    bool refused = code == PASSWORD_REFUSED || code == MOUNT_REFUSED;
    clear_status();
    if (line.retries > 0 && waiting.failures >= line.retries) {
      print_event("Giving up: %d attempts in a row to log in again failed\n", waiting.failures);
      return false;
    }
    // A server that is down (refused, reset, no answer) is tried every first
    // step, so that the station is back within a step of it; one that
    // answers and refuses is given ever longer.
    if (refused) ++waiting.refusals;
    wait = retry_wait_ms(refused ? waiting.refusals : 0, next_draw(&waiting.draws));
    const char* reason = refused ? "Login refused" : "Server unreachable";
    print_event("%s: next try in %d s\n", reason, whole_seconds(wait));
    report_status(std::string(reason) + ": next try in " + std::to_string(whole_seconds(wait)) + " s");
  }
}

// Why the track at path cannot be opened: 0 when it can.
int open_failure(const char* path) {
  std::vector<unsigned char> none;
  bool others_may_read = false;
  return read_file_head(path, 0, none, &others_may_read);
}

// Why the track could not be opened, under its "Error opening!", as the
// reader found it: the file is not looked at again here.
void print_open_failure() {
  int reason = track_open_error;
  if (reason == 0) return;
  print_event("   %s\n", reason == EINVAL ? "Not a regular file" : std::strerror(reason));
}

int patient_passes(const CommandLine& line, TrackSource& source) {
  Waiting waiting;
  waiting.draws = random_seed() | 1;
  bool sent_in_pass = false;
  bool lost = false;  // lost (rather than closed by us): the next login waits first
  // A track whose connection was lost before any of it went out plays again.
  NextTrack again;
  // Since the last track ended, or the login: silence the server waits out only so long.
  MsCount silent_since = ms_count();
  bool held = false;  // the connection was held through a wait: the pace starts afresh
  // A next-command's file that sent nothing (missing, no audio): its next
  // answer waits as nothing to play does, or a program that keeps naming
  // such a file would be run without pause.
  bool sent_nothing = false;
  // Whether the fallback's last track sent audio: one that cannot be played
  // leaves the wait for the source as it is without a fallback, once.
  bool fallback_plays = true;
  Ahead ahead;
  UpcomingTrack upcoming = ask_ahead(line, source, ahead, &sent_in_pass);
  std::string again_path;
  for (;;) {
    if (clock_failure != 0) return HOST_REFUSED;
    NextTrack next = again.path != nullptr ? again : sent_nothing ? NextTrack{} : next_of(source, ahead);
    if (sent_nothing) next.nothing_now = true;
    sent_nothing = false;
    again = NextTrack{};
    // Nothing to play: the fallback plays, on the same connection, and the
    // source is asked again after its track.
    bool idle = next.nothing_now || (next.pass_end && line.loop && !sent_in_pass);
    if (idle && has_fallback() && fallback_plays) {
      if (next.pass_end) source.reread = true;
      sent_in_pass = false;
      clear_status();
      print_event("Nothing to play now: the fallback plays\n");
      next = next_fallback();
      held = server_connection.socket >= 0;
    } else if (idle) {
      fallback_plays = true;
    }
    if (next.nothing_now) {
      int wait = 0;
      std::string what = "Waiting for the next command's answer";
      if (!next.answer_coming) {
        wait = retry_wait_ms(waiting.idle_passes++, next_draw(&waiting.draws));
        clear_status();
        print_event("Nothing to play now: asking again in %d s\n", whole_seconds(wait));
        what = "Nothing to play now: asking again in " + std::to_string(whole_seconds(wait)) + " s";
      }
      int silent = static_cast<int>(static_cast<MsCount>(ms_count() - silent_since));
      if (server_connection.socket >= 0 && silent + wait > HOLD_SILENCE_MS) {
        clear_status();
        print_event("Nothing to play for %d s: the connection is closed until there is something to play\n",
                    whole_seconds(silent + wait));
        end_stream();
        close_stream();
        report_connection_lost();
        lost = false;
      }
      held = server_connection.socket >= 0;
      report_wait(wait, what);
      continue;
    }
    if (next.pass_end) {
      if (!line.loop) {
        if (server_connection.socket < 0) return -11;
        end_stream();
        close_stream();
        return 0;
      }
      if (!sent_in_pass) {
        // No track of the pass could be read. Here a fallback on local
        // storage would play, holding the connection; without one, silence
        // would only let the server time the connection out.
        int wait = retry_wait_ms(waiting.idle_passes++, next_draw(&waiting.draws));
        clear_status();
        print_event("Playlist %s: no track could be played; reading it again in %d s\n",
                    escape_controls(source.path).c_str(), whole_seconds(wait));
        end_stream();
        close_stream();
        report_connection_lost();
        report_status("No track could be played: reading the playlist again in " +
                      std::to_string(whole_seconds(wait)) + " s");
        lost = false;
        report_wait(wait);
        source.reread = true;
      }
      sent_in_pass = false;
      continue;
    }
    if (next.starts_pass) sent_in_pass = false;
    // Logged in again only for a track that can be played: a list of missing
    // files does not make a login per entry.
    if (server_connection.socket < 0 && open_failure(next.path) == 0) {
      if (!log_in_again(line, waiting, lost)) return -11;
      lost = false;
    }
    std::int64_t before = bytes_sent;
    if (held) restart_pace_clock();
    held = false;
    int played = play(next, source, line, upcoming);
    if (clock_failure != 0) return HOST_REFUSED;
    silent_since = ms_count();
    if (played == -2) print_open_failure();
    if (next.from == TrackFrom::FALLBACK) {
      fallback_plays = bytes_sent > before;
    } else if (bytes_sent > before) {
      sent_in_pass = true;
      waiting.idle_passes = 0;
    }
    if (played == 0 && server_connection.socket < 0) {
      report_connection_lost();
      lost = true;
      if (bytes_sent == before) {
        // Its path kept here: the source's may have moved on to the next.
        again_path = next.path;
        again = next;
        again.path = again_path.c_str();
      }
    }
    sent_nothing = source.kind == SourceKind::COMMAND && bytes_sent == before && again.path == nullptr;
  }
}

}  // namespace

double loudness_gain_db(const std::string& path) {
  if (!loudness_on || path.empty()) return 0;
  double lufs = 0, peak = 0;
  bool measured = measured_loudness(path, &lufs, &peak);
  return loudness_gain_db(path, measured, lufs, peak);
}

double loudness_gain_db(const std::string& path, bool measured, double lufs, double peak) {
  if (!loudness_on || path.empty()) return 0;
  TrackTags tags = read_track_tags(path.c_str(), true);
  // R128 fields are Opus's own.
  bool opus = !tags.gain.r128_track_gain.empty() || !tags.gain.r128_album_gain.empty();
  TrackGain gain = gain_from_tags(tags.gain, loudness_target_lufs, loudness_album, opus);
  if (!gain.known && measured) gain = gain_from_loudness(lufs, peak, loudness_target_lufs);
  if (!gain.known) return 0;
  return gain_held_by_peak(gain);
}

int retry_wait_ms(int failures, std::uint32_t draw) {
  std::int64_t step = RETRY_FIRST_MS;
  for (int i = 0; i < failures && step < RETRY_LONGEST_MS; ++i) step *= 2;
  if (step > RETRY_LONGEST_MS) step = RETRY_LONGEST_MS;
  std::int64_t spread = step * 2 * RETRY_JITTER_PERCENT / 100;
  std::int64_t lowest = step - spread / 2;
  return static_cast<int>(lowest + ((spread * static_cast<std::int64_t>(draw)) >> 32));
}

std::uint32_t next_draw(std::uint32_t* state) {
  std::uint32_t x = *state != 0 ? *state : 1;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

int run_passes(const CommandLine& line) {
  // The first login keeps its rules: a failure ends the program, for the
  // operator or the service manager to see.
  if (log_in(line) < 0) return -10;
  TrackSource source = line.playlist;
  // The legacy login keeps its old rules, but for a station whose next-command may have nothing at times.
  bool legacy = line.target.mount.empty() && line.next_command.empty() && line.fallback.empty();
  return legacy ? legacy_passes(line, source) : patient_passes(line, source);
}
