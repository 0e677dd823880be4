// The next track: the pass through the track list, and the readings of the
// source again that a signal, a change of the file or the pass loop ask for,
// done beside the stream (playlist_reader.cpp).
#include "control/control.h"

#include "platform/platform.h"
#include "playlist/playlist.h"
#include "report/report.h"

namespace {

// How long a reading asked for by the pass loop itself is waited for: nothing
// plays meanwhile, so it may take longer than one after a track may.
constexpr int REREAD_WAIT_MS = 10000;

// Asked for by SIGHUP, or with --reload by a change of the file since it was
// last looked at. A file that is gone counts as changed once, not at every
// track. take: the signal's request is taken.
bool reload_due(TrackSource& source, bool take = true) {
  bool asked = take ? take_reload_request() : reload_waiting();
  if (source.watch && source.kind != SourceKind::STANDARD_INPUT) {
    FileIdentity now = file_identity(source.path.c_str());
    if (!(now == source.seen)) asked = true;
  }
  return asked && !source.path.empty();
}

// Tells how a reading of the playlist ended; on failure the old list plays
// on. True when the new list has taken its place.
bool report_reload(const TrackSource& source, const SourceRead& read) {
  const std::string path = escape_controls(source.path);
  clear_status();
  if (read.count > 0) {
    print_event("Playlist %s reloaded, %s\n", path.c_str(), track_count_text(track_count, source.legacy).c_str());
    if (read.found > 0)
      print_event("Playlist %s: the first %d of %d entries\n", path.c_str(), read.count, read.found);
    return true;
  }
  if (read.refusal != nullptr) {
    print_event("Playlist %s cannot be used: %s; the old list plays on\n", path.c_str(), read.refusal);
  } else if (read.count < 0) {
    print_event("Playlist %s cannot be opened: %s; the old list plays on\n", path.c_str(),
                playlist_failure(read.reason).c_str());
  } else {
    print_event("Playlist %s names no file; the old list plays on\n", path.c_str());
  }
  return false;
}

// Begins a reading of the source when one is due, and takes the one under
// way if it ends within its wait; else the old list plays on and it is looked
// at again before the next track. True when the new list has taken its place.
bool reload(TrackSource& source) {
  bool due = (source.begun && reload_due(source)) || source.reread;
  bool forced = source.reread;
  source.reread = false;
  if (due && source.kind == SourceKind::STANDARD_INPUT) {
    clear_status();
    print_event("Playlist - was standard input, read once: it cannot be read again; the list plays on\n");
    return false;
  }
  if (!source.reading && due) {
    source.seen = file_identity(source.path.c_str());
    begin_playlist_read(source);
    source.reading = true;
  }
  SourceRead read;
  if (!source.reading) return false;
  bool ended = false;
  if (forced) {
    // Nothing plays meanwhile: a reading that takes a while is said, and the watchdog fed.
    ended = end_playlist_read(0, &read);
    for (int left = REREAD_WAIT_MS; !ended && left > 0;) {
      report_waiting("Reading the playlist again");
      int piece = wait_slice_ms(left);
      ended = end_playlist_read(piece, &read);
      left -= piece;
    }
  } else {
    ended = end_playlist_read(playlist_read_wait_ms, &read);
  }
  if (!ended) return false;
  source.reading = false;
  return report_reload(source, read);
}

// How long the answer of a run under way is waited for at a time: the loop
// looks at the connection's silence in between.
constexpr int ANSWER_WAIT_MS = 1000;

// The next-command's answer: asked for the track after it as soon as a track
// is handed out, so that the program answers while that track plays.
NextTrack next_from_command(TrackSource& source) {
  NextTrack next;
  if (!next_command_asked()) ask_next_command(source.command, source.previous);
  CommandAnswer answer;
  // Most often the answer came while the track played; else it is waited
  // for, the wait said and the watchdog fed.
  bool taken = take_next_command_answer(0, &answer);
  if (!taken) {
    report_waiting("Waiting for the next command's answer");
    taken = take_next_command_answer(wait_slice_ms(ANSWER_WAIT_MS), &answer);
  }
  if (!taken) {
    next.nothing_now = next.answer_coming = true;
    return next;
  }
  if (answer.file.empty()) {
    clear_status();
    print_event("Next command %s: nothing to play now\n", answer.problem.c_str());
    next.nothing_now = true;
    return next;
  }
  source.file = answer.file;
  source.previous = answer.file;
  next.from = TrackFrom::COMMAND;
  next.starts_pass = source.handed == 0;
  next.number = ++source.handed;
  next.path = source.file.c_str();
  next.title = answer.title;
  ask_next_command(source.command, source.previous);
  keep_state(source.state_file, PlayState{source.command.path, next.number, source.file, false, {}});
  return next;
}

// Under -r on the HTTP logins each pass plays in an order of its own, whose
// first track is not the one just heard. One draw per entry: a pass's end
// must not hold up the stream as the four passes of -r over 4096 entries would.
void shuffle_next_pass() {
  static std::uint32_t draws = random_seed() | 1;
  if (track_count < 2) return;
  const char* last = track_list[track_count - 1];
  for (int i = track_count - 1; i > 0; --i)
    std::swap(track_list[i], track_list[next_draw(&draws) % static_cast<std::uint32_t>(i + 1)]);
  if (track_list[0] == last)
    std::swap(track_list[0], track_list[1 + next_draw(&draws) % static_cast<std::uint32_t>(track_count - 1)]);
}

}  // namespace

bool reload_pending(TrackSource& source) {
  // A request queued comes before what the list would give next.
  if (has_request()) return true;
  if (source.kind == SourceKind::COMMAND) return false;
  return source.reread || source.reading || (source.begun && reload_due(source, false));
}

NextTrack next_track(TrackSource& source) {
  // A request plays before whatever the source gives next; the next-command's
  // answer, asked for already, waits for the track after it.
  static std::string requested;
  if (take_request(&requested)) {
    NextTrack next;
    next.from = TrackFrom::REQUEST;
    next.path = requested.c_str();
    next.number = source.kind == SourceKind::COMMAND ? source.handed + 1 : source.next + 1;
    return next;
  }
  if (source.kind == SourceKind::COMMAND) return next_from_command(source);
  // Asked before the first track, a reload waits for the end of that track.
  bool reloaded = reload(source);
  if (reloaded) source.next = 0;
  // The legacy login keeps its one shuffle.
  if (source.new_pass && !reloaded && source.shuffles > 0 && !source.legacy) shuffle_next_pass();
  source.new_pass = false;
  source.begun = true;
  NextTrack next;
  if (source.next >= track_count) {
    source.next = 0;
    next.pass_end = true;
    source.new_pass = true;
    return next;
  }
  next.starts_pass = source.next == 0;
  next.index = source.next++;
  next.number = next.index + 1;
  next.path = track_list[next.index];
  next.fallback_title = entry_title(next.index);
  // A restart goes on within its first track once.
  next.resume_at = source.resume_position;
  source.resume_position = 0;
  if (!source.asked_ahead) keep_track_state(source, next);
  return next;
}

std::string upcoming_track(const TrackSource& source, bool loop) {
  if (source.kind == SourceKind::COMMAND || track_count == 0) return "";
  if (source.next < track_count) return track_list[source.next];
  return loop ? track_list[0] : "";
}

void keep_track_state(const TrackSource& source, const NextTrack& next) {
  if (source.state_file.empty() || source.kind == SourceKind::COMMAND || next.path == nullptr) return;
  PlayState state{absolute_path(source.path), next.number, next.path, source.shuffles > 0,
                  source.shuffles > 0 ? playing_order() : std::vector<int>{}};
  FileIdentity file = file_identity(next.path);
  if (file.exists) {
    state.position = next.resume_at;
    state.file_size = file.size;
    state.file_modified_ns = file.modified_ns;
  }
  keep_state(source.state_file, state);
  remember_state(source.state_file, state);
}

