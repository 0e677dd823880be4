// The station as the control socket sees it: what plays and what comes
// next (told by the streaming thread as each track begins), the queue of
// requests (taken by next_track), and the answers to the protocol's
// commands. Everything here is under one lock that neither side holds while
// it reads a file or waits: the control thread reads a track's facts outside
// it, so that a slow disk never holds up the streaming thread.
#include "control/control.h"

#include <deque>
#include <mutex>

#include "audio/audio.h"
#include "pacing/pacing.h"
#include "platform/platform.h"
#include "report/report.h"
#include "server_link/server_link.h"

namespace {

// The track on air as the streaming thread last told it. status_answer copies it whole under the
// lock and then works on the copy, so a track that begins meanwhile cannot mix its fields with the
// old one's. When on is false the other fields still hold the last track's values.
struct Playing {
  bool on = false;
  std::string path;
  std::string given_title, fallback_title;
  TrackFrom from = TrackFrom::PLAYLIST;
  int number = 0;
  std::int64_t started_ms = 0;  // calendar
  // Goes up by one as each track begins. The same file played twice gets two serials, so its facts
  // are read again.
  int serial = 0;               // which track: its facts are read once
  std::string hand_title;       // put up by hand while it plays
};

struct Station {
  std::mutex lock;
  StationSetup setup;
  // The ms_count() reading at open_station, which uptime is counted from; calendar time is used
  // only for started_ms.
  MsCount opened = 0;
  Playing playing;
  std::string upcoming;  // what the source gives after it, if known
  TrackFrom upcoming_from = TrackFrom::PLAYLIST;
  std::deque<std::string> queue;
  // The playing track's facts, read by the control thread.
  int facts_serial = -1;
  // Good only while facts_serial equals the playing track's serial. Serials count up from 0, so
  // the initial -1 matches none and the first status has to read the file.
  TrackFacts facts;
};

Station station;

const char* const HELP_TEXT =
    "commands: status (JSON), skip, queue PATH (a request, after this track), queue (the requests, as "
    "JSON), unqueue N, title TEXT (until the next track), reload (the playlist, after this track), help";

std::string error(const std::string& reason) { return "error: " + reason; }

// The playing track's facts, read outside the lock once per track.
TrackFacts facts_of(const Playing& playing) {
  {
    std::lock_guard<std::mutex> held(station.lock);
    // Compared with the caller's copy of the track, not with station.playing, which may have moved
    // on since.
    if (station.facts_serial == playing.serial) return station.facts;
  }
  TrackFacts facts = read_track_facts(playing.path, playing.given_title, playing.fallback_title);
  // Another track may have begun during the read. The facts are stored under the serial they were
  // read for, so a later call for the new track finds a mismatch and reads its own.
  std::lock_guard<std::mutex> held(station.lock);
  station.facts_serial = playing.serial;
  station.facts = facts;
  return facts;
}

// Copies what it needs under the lock, then builds the JSON without it: facts_of takes the same
// lock, which is not recursive, and may read a file. Parts with nothing to tell, such as no track
// playing or no next one known, are given as null.
std::string status_answer() {
  Playing playing;
  std::string next_path;
  TrackFrom next_from = TrackFrom::PLAYLIST;
  std::vector<std::string> queued;
  StationSetup setup;
  MsCount opened = 0;
  {
    std::lock_guard<std::mutex> held(station.lock);
    playing = station.playing;
    setup = station.setup;
    opened = station.opened;
    for (const std::string& path : station.queue) queued.push_back(json_text(path));
    // The same order as next_track: a waiting request goes before whatever the source would give.
    if (!station.queue.empty()) {
      next_path = station.queue.front();
      next_from = TrackFrom::REQUEST;
    } else {
      next_path = station.upcoming;
      next_from = station.upcoming_from;
    }
  }
  // A next-command's answer for the track after this one, once it is in.
  CommandAnswer answer;
  // Tried only when neither the queue nor the source names a next track, and with a wait of 0, so
  // that a program still running does not delay the status. An answer without a file leaves next
  // as null.
  if (next_path.empty() && setup.commanded && take_next_command_answer(0, &answer, true) && !answer.file.empty()) {
    next_path = answer.file;
    next_from = TrackFrom::COMMAND;
  }
  std::string now = "null";
  if (playing.on) {
    TrackFacts facts = facts_of(playing);
    // A title put up by hand replaces the one worked out from the tags or the playlist, until the
    // next track begins.
    std::string sent = json_text_or_null(playing.hand_title.empty() ? facts.title_sent : playing.hand_title);
    std::string duration = "null";
    // A negative length means it is not known, and is given as null rather than as a number.
    if (facts.duration_s >= 0) duration = json_number(facts.duration_s, 3);
    now = json_object({{"file", json_text(playing.path)},
                       {"from", json_text(track_from_name(playing.from))},
                       {"number", std::to_string(playing.number)},
                       {"artist", json_text_or_null(facts.artist)},
                       {"title", json_text_or_null(facts.title)},
                       {"album", json_text_or_null(facts.album)},
                       {"title_sent", sent},
                       {"started", json_text(iso_time_ms(playing.started_ms))},
                       {"position", json_number(track_sent_seconds(), 3)},
                       {"duration", duration}});
  }
  std::string next = "null";
  if (!next_path.empty())
    next = json_object({{"file", json_text(next_path)}, {"from", json_text(track_from_name(next_from))}});
  StationFigures figures = station_figures();
  std::string connection = json_object({{"server", json_text(setup.server)},
                                        {"connected", std::string(figures.connected ? "true" : "false")},
                                        {"lead", json_number(figures.lead_seconds, 3)}});
  std::string stream = json_object({{"format", json_text(format_name(stream_format))},
                                    {"bitrate", std::to_string(setup.bitrate_kbps)}});
  // Milliseconds to seconds: 12345 ms since open_station gives 12.345.
  double uptime = static_cast<double>(static_cast<MsCount>(ms_count() - opened)) / 1000.0;
  return json_object({{"playing", now},
                      {"next", next},
                      {"queue", json_array(queued)},
                      {"connection", connection},
                      {"stream", stream},
                      {"uptime", json_number(uptime, 3)}});
}

// Refuses a file that could not be played in the stream's format before it takes a place, so the
// one who asks hears the reason at once instead of the request failing later.
std::string queue_answer(const std::string& path) {
  // Read outside the lock: the file may be on a slow disk.
  std::string refusal = track_refusal(path);
  if (!refusal.empty()) return error(path + ": " + refusal);
  std::lock_guard<std::mutex> held(station.lock);
  // Tested under the same lock as the push, so two requests at once cannot both take the last
  // place.
  if (station.queue.size() >= static_cast<std::size_t>(CONTROL_QUEUE_MOST))
    return error("the queue is full (" + std::to_string(CONTROL_QUEUE_MOST) + " requests)");
  station.queue.push_back(path);
  return "ok";
}

// The refusals come first, so a title is kept and sent only when titles are on and a track plays.
std::string title_answer(const std::string& text) {
  if (titles_in_stream(stream_format)) return error("the stream carries its own titles, in its pages");
  std::string title = clean_title(text);
  {
    std::lock_guard<std::mutex> held(station.lock);
    if (!station.setup.titles) return error("titles are not sent (--no-titles)");
    if (!station.playing.on) return error("nothing plays now");
    // Kept for the status only; station_track_begins clears it. The lock ends with this block, so
    // the sending and printing below do not hold up the streaming thread.
    station.playing.hand_title = title;
  }
  // Handed to the title worker, which has a connection of its own.
  post_title(title);
  clear_status();
  print_event("   Title by hand: %s\n", title.c_str());
  return "ok";
}

}  // namespace

void open_station(const StationSetup& setup) {
  std::lock_guard<std::mutex> held(station.lock);
  station.setup = setup;
  station.opened = ms_count();
}

// Replaces everything known of the previous track in one hold of the lock, so that a status sees
// either the old track or the new one.
void station_track_begins(const NextTrack& next, const std::string& upcoming) {
  std::lock_guard<std::mutex> held(station.lock);
  Playing& playing = station.playing;
  playing.on = true;
  playing.path = next.path;
  playing.given_title = next.title;
  playing.fallback_title = next.fallback_title;
  playing.from = next.from;
  playing.number = next.number;
  playing.started_ms = calendar_ms();
  playing.hand_title.clear();
  // Makes the stored facts out of date, so that the next status reads this track's.
  ++playing.serial;
  station.upcoming = upcoming;
  // After a request this says PLAYLIST even under a next-command. That does no harm there:
  // upcoming_track gives an empty string for a command, and status_answer then sets COMMAND itself
  // when it finds an answer.
  station.upcoming_from = next.from == TrackFrom::COMMAND ? TrackFrom::COMMAND : TrackFrom::PLAYLIST;
}

// Lowers only the flag. The queue and the upcoming track stay, so a status between two tracks can
// still tell what comes next.
void station_track_ends() {
  std::lock_guard<std::mutex> held(station.lock);
  station.playing.on = false;
}

// Tests and removes under one lock, so a request is handed out once even if an unqueue comes at
// the same moment. On false, path is left as it was.
bool take_request(std::string* path) {
  std::lock_guard<std::mutex> held(station.lock);
  if (station.queue.empty()) return false;
  *path = station.queue.front();
  station.queue.pop_front();
  return true;
}

// True only for the moment of asking: an unqueue may empty the queue before take_request runs,
// which is why that one tests again.
bool has_request() {
  std::lock_guard<std::mutex> held(station.lock);
  return !station.queue.empty();
}

std::string answer_control_line(const std::string& line) {
  ControlCommand command = parse_control_line(line);
  switch (command.verb) {
    case ControlVerb::STATUS: return status_answer();
    case ControlVerb::SKIP: {
      std::lock_guard<std::mutex> held(station.lock);
      // The lock is held from this test to ask_skip, so station_track_ends cannot mark the track
      // as ended in between.
      if (!station.playing.on) return error("nothing plays now");
      ask_skip();
      return "ok";
    }
    case ControlVerb::QUEUE_ADD: return queue_answer(command.argument);
    case ControlVerb::QUEUE_LIST: {
      std::lock_guard<std::mutex> held(station.lock);
      std::vector<std::string> queued;
      for (const std::string& path : station.queue) queued.push_back(json_text(path));
      return json_array(queued);
    }
    case ControlVerb::UNQUEUE: {
      std::lock_guard<std::mutex> held(station.lock);
      // Requests are numbered from 1, as the list shows them: with three queued, 3 is the last and
      // 4 is refused.
      if (command.number > static_cast<int>(station.queue.size()))
        return error("no request " + std::to_string(command.number) + ": the queue holds " +
                     std::to_string(station.queue.size()));
      // Number 2 is index 1. Those behind it move up, so what was number 3 is now 2, and a client
      // removing several by number must count again.
      station.queue.erase(station.queue.begin() + (command.number - 1));
      return "ok";
    }
    case ControlVerb::TITLE: return title_answer(command.argument);
    case ControlVerb::RELOAD: {
      std::lock_guard<std::mutex> held(station.lock);
      if (station.setup.commanded) return error("the next-command names each track: there is no playlist to read");
      ask_reload();
      return "ok";
    }
    case ControlVerb::HELP: return HELP_TEXT;
    case ControlVerb::INVALID: break;
  }
  // Reached only by a line that could not be parsed, with the parser's own reason.
  return error(command.error);
}
