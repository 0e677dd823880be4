// Streaming one file at the pace at which it plays.
//
// The file is read ahead by the reader (read_ahead.cpp), which walks it
// through a window of bounded size unit by unit (frames or pages, whatever
// its format: audio/ knows them); this thread takes the units from its
// buffer and never touches the file. Each unit's playing time (its samples
// at its sample rate) goes into lead_ms. Once lead_ms reaches buffer_ms,
// everything since the previous block goes out and the thread sleeps until all but
// WAKE_MARGIN_MS of the audio handed over has played (a little over buffer_ms
// on average). After the sleep the clock is read and the whole time since the
// previous reading (printing, sending, sleeping, reading files: everything)
// is taken off lead_ms, so the audio sent keeps to the wall clock however
// long each sleep really lasts.
#include "pacing/pacing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "loudness/loudness.h"
#include "output/output.h"
#include "pacing/feed.h"
#include "pacing/read_ahead.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "report/report.h"
#include "server_link/server_link.h"
#include "tags/tags.h"

int buffer_ms = 250;
double lead_ms = 0;
std::int64_t bytes_sent = 0;
bool track_titles = true;
std::string title_format = DEFAULT_TITLE_FORMAT;
std::int64_t window_bytes = DEFAULT_WINDOW_BYTES;
AudioFormat stream_format = AudioFormat::MPEG;
bool whole_files = true;
bool loudness_on = false;
double loudness_target_lufs = REPLAYGAIN_REFERENCE_LUFS;
bool loudness_album = false;
bool track_skipped = false;
bool catch_up_after_stall = false;
int clock_failure = 0;
int track_open_error = 0;

namespace {

// How long before the listeners would run out of audio the thread wakes: room
// for a late wake-up (a loaded machine) without a gap at the listeners.
constexpr double WAKE_MARGIN_MS = 3;

// In microseconds: whole milliseconds would round every block's charge.
std::int64_t last_reading = 0;
bool clock_running = false;  // false from a login until its first block goes out
// lead_ms before the frames of the block being gathered: what it goes back to
// when that block cannot be sent, since its audio never played anywhere.
double lead_before_block = 0;

// The track's title goes to the server with its first block sent. A login
// comes only between tracks, so every track after it posts its own.
std::string track_title_now;
bool title_due = false;

// The position as a whole percentage of the size, in a width that cannot overflow.
int percent_of(std::int64_t position, std::int64_t size) {
  return static_cast<int>(static_cast<unsigned __int128>(position) * 100 /
                          static_cast<unsigned __int128>(size));
}

// What is left until deadline, for one send of the block's.
int ms_left(MsCount deadline) { return std::max(0, static_cast<std::int32_t>(deadline - ms_count())); }

// The playing time sent since the program began, for the outputs to follow.
double stream_ms = 0;

// The title last handed over goes to the server(s) once more.
void title_again() {
  send_title_again();
  if (streaming_to_outputs()) outputs_title_again();
}

// The track's playing time sent, in microseconds, for other threads to read.
std::atomic<std::int64_t> track_sent_us{0};

// The block being gathered goes out as it grows: the file's bytes of units
// that make none of their own in sends of up to the window's size, units
// with made bytes through STAGE_BYTES of room, a send for many of them. A
// long run (a cover picture in a tag) thus never sits whole in memory; the
// status line tells of the whole block once its playing time is in.
constexpr std::size_t STAGE_BYTES = 16 * 1024;
std::vector<unsigned char> plain;   // file bytes not yet sent
std::vector<unsigned char> staged;  // units with made bytes not yet sent
std::int64_t block_bytes = 0;
std::int64_t block_end = 0;  // the file offset where the block's last unit ended
bool block_lost = false;     // a send of the block failed
bool block_sending = false;  // the block's deadline is set
MsCount block_deadline = 0;
std::string status_text;     // what the reader said of the audio last

void clear_block() {
  plain.clear();
  staged.clear();
  block_bytes = 0;
  block_lost = false;
  block_sending = false;
}

// One bound for the whole block, however many sends its pieces take; the
// first bytes after a login start the clock: the listeners' time begins
// with them, not with the reading of the first file.
void send_raw(const unsigned char* bytes, std::size_t length) {
  if (length == 0 || block_lost) return;
  if (!clock_running) {
    last_reading = us_count();
    clock_running = true;
  }
  if (!block_sending) {
    block_deadline = ms_count() + SEND_TIMEOUT_MS;
    block_sending = true;
  }
  // Several outputs: each takes the bytes on its own thread, and the stream
  // goes on while any of them has not given up.
  if (streaming_to_outputs()) {
    if (outputs_send(0, bytes, length)) bytes_sent += static_cast<std::int64_t>(length);
    else block_lost = true;
    return;
  }
  if (send_bytes(server_connection, bytes, length, ms_left(block_deadline)) < 0) {
    block_lost = true;
    return;
  }
  bytes_sent += static_cast<std::int64_t>(length);
}

// Sends the whole pieces of room's bytes, or every one with all.
void send_out(std::vector<unsigned char>& room, std::size_t piece, bool all) {
  std::size_t done = 0;
  while (room.size() - done >= piece || (all && done < room.size())) {
    std::size_t length = std::min(piece, room.size() - done);
    send_raw(room.data() + done, length);
    done += length;
  }
  room.erase(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(done));
}

std::size_t window_piece() { return static_cast<std::size_t>(std::max<std::int64_t>(window_bytes, 16)); }

void add_to_block(const ReadUnit& unit) {
  block_bytes += static_cast<std::int64_t>(unit.bytes.size());
  block_end = unit.file_end;
  if (!unit.status.empty()) status_text = unit.status;
  if (unit.made_length == 0 || unit.bytes.size() > STAGE_BYTES) {
    send_out(staged, STAGE_BYTES, true);
    if (unit.made_length > 0) {
      // Made bytes then a long run of the file's: what came before goes
      // first, then the made bytes alone.
      send_out(plain, window_piece(), true);
      send_raw(unit.bytes.data(), static_cast<std::size_t>(unit.made_length));
      plain.insert(plain.end(), unit.bytes.begin() + unit.made_length, unit.bytes.end());
    } else {
      plain.insert(plain.end(), unit.bytes.begin(), unit.bytes.end());
    }
    send_out(plain, window_piece(), false);
  } else {
    send_out(plain, window_piece(), true);
    if (staged.size() + unit.bytes.size() > STAGE_BYTES) send_out(staged, STAGE_BYTES, true);
    staged.insert(staged.end(), unit.bytes.begin(), unit.bytes.end());
  }
}

// Shows the status line and sends the rest of the block gathered. On
// failure reports the kick, closes the connection and returns false.
bool send_block(std::int64_t file_size) {
  // Without a terminal the line's text is not made: it was a fifth of the
  // program's own work per block. What output is kept still goes on.
  if (status_line_shown()) {
    print_status("%s, Position %lld (%d %%), Blocksize %lld", status_text.c_str(),
                 static_cast<long long>(block_end), percent_of(block_end, file_size),
                 static_cast<long long>(block_bytes));
  } else {
    flush_output(0);
  }
  send_out(plain, window_piece(), true);
  send_out(staged, STAGE_BYTES, true);
  bool lost = block_lost;
  clear_block();
  if (lost) {
    // Outputs that gave up said so in their own lines.
    if (!streaming_to_outputs()) print_event("Server kicked us out, damn.\n");
    close_connection(&server_connection);
    lead_ms = lead_before_block;
  } else {
    track_sent_us.fetch_add(static_cast<std::int64_t>((lead_ms - lead_before_block) * 1000.0),
                            std::memory_order_relaxed);
    // The feeds follow what has gone out of the track.
    if (feeding()) feeds_follow(static_cast<double>(track_sent_us.load()) / 1000.0);
    stream_ms += lead_ms - lead_before_block;
    lead_before_block = lead_ms;
    if (streaming_to_outputs()) outputs_block_sent(0, stream_ms, lead_ms);
  }
  if (!lost && title_due) {
    post_title(track_title_now);
    if (streaming_to_outputs()) outputs_title(track_title_now);
    title_due = false;
  }
  return !lost;
}

// How much faster than real time the stream goes while it makes up time
// lost, and how much is left to make up.
constexpr double CATCH_UP_RATE = 1.0 + CATCH_UP_PERCENT / 100.0;
double catch_up_ms = 0;

double pace_rate() { return catch_up_ms > 0 ? CATCH_UP_RATE : 1.0; }

// Takes off lead_ms the time since the previous reading (counted faster
// while time lost is made up). Time owed beyond one block (the process was
// stopped, storage stalled past the read-ahead, a send held it up) is never
// sent at once, which would reach the server, and every listener, as one
// burst: it is forgiven, or made up gently.
void charge_elapsed_time() {
  std::int64_t now = us_count();
  double elapsed = static_cast<double>(now - last_reading) / 1000.0;
  double rate = pace_rate();
  lead_ms -= elapsed * rate;
  if (rate > 1.0) catch_up_ms = std::max(0.0, catch_up_ms - elapsed * (rate - 1.0));
  last_reading = now;
  if (lead_ms < -buffer_ms) {
    double behind = -buffer_ms - lead_ms;
    clear_status();
    if (catch_up_after_stall) {
      double made_up = std::min(behind + catch_up_ms, static_cast<double>(std::max(read_ahead_ms, buffer_ms)));
      catch_up_ms = made_up;
      int seconds = static_cast<int>(made_up / (CATCH_UP_RATE - 1.0) / 1000.0 + 0.5);
      print_event("Fell behind by %.1f s: building the lead up again gently, %d %% faster than real time, "
                  "%.1f s of it in about %d s.\n",
                  behind / 1000.0, CATCH_UP_PERCENT, made_up / 1000.0, seconds);
    } else {
      print_event("Fell behind by %.1f s: going on at the normal pace, not catching up.\n", behind / 1000.0);
    }
    lead_ms = -buffer_ms;
  }
  lead_before_block = lead_ms;
}

// SIGUSR1 skips as the key 'n' does, with or without a terminal.
bool skip_requested() {
  if (take_skip_request()) return true;
  if (!key_waiting()) return false;
  int key = read_key();
  return key == 'n' || key == 'N';
}

// Sleeps until the audio handed over has all but WAKE_MARGIN_MS played: the
// next block then leaves before the listeners' side runs dry, however late
// within the margin the wake-up comes. The clock is read again after each
// sleep: a sleep that returns early is slept again, never taken for time
// that has passed. A skip cuts the sleep (*skipped then): however long the
// block, the next track begins at once. False when the system refuses the
// sleep.
bool sleep_until_due(bool* skipped) {
  *skipped = false;
  for (;;) {
    double rate = pace_rate();
    double played_ms = static_cast<double>(us_count() - last_reading) / 1000.0 * rate;
    int ms = static_cast<int>((lead_ms - played_ms - WAKE_MARGIN_MS) / rate);
    if (ms <= 0) return true;
    bool woken = false;
    int failure = sleep_or_wake(ms, &woken);
    if (failure != 0) {
      clock_failure = failure;
      clear_status();
      print_event("The system refuses to let the program sleep (%s): nothing more is sent, "
                  "since nothing would keep the audio to its pace.\n",
                  std::strerror(failure));
      close_connection(&server_connection);
      return false;
    }
    if (woken && skip_requested()) {
      *skipped = true;
      return true;
    }  // else another signal or key: the rest is slept
  }
}

// How long the streaming thread waits for the reader at a time: between
// waits it still answers a skip and the title's request.
constexpr int UNIT_WAIT_MS = 50;

// A track skipped: the rest of it is dropped. An Ogg stream's next track
// was walked on from this one's end; it is read again from the cut, so that
// its link goes on from what was sent.
void end_skipped(int track) {
  if (titles_in_stream(stream_format)) drop_reading();
  else end_track(track);
}

// A skip: what ends the audio cut short (an Ogg link's last page, made for
// the last unit taken) goes at once, after the rest of the block, so that
// no page is left cut before it.
void end_cut_short(std::int64_t file_size, const std::vector<unsigned char>& cut_end) {
  if (!cut_end.empty() && (block_bytes == 0 || send_block(file_size))) {
    ReadUnit end;
    end.bytes = cut_end;
    end.made_length = static_cast<int>(cut_end.size());
    end.file_end = block_end;
    add_to_block(end);
    send_block(file_size);
  }
  clear_block();
}

// The last request asked for ahead, and the last after which there was none
// to ask for: the next is asked for once the reader has begun that one,
// while the buffer has room, so that short tracks are read ahead by more
// than one.
int last_ahead = 0;
int none_after = 0;

// Asks, once the reader has begun the last track it was handed and while
// its buffer has room, for the track to read after it.
void ask_upcoming(int track, const UpcomingTrack& upcoming) {
  if (!upcoming) return;
  int last = std::max(track, last_ahead);
  if (none_after == last || !ready_for_next(last, read_ahead_ms)) return;
  TrackPlay next;
  if (upcoming(&next)) last_ahead = ask_to_read(next, nullptr);
  else none_after = last;
}

// How often the position within the track goes to the state file.
constexpr int POSITION_KEPT_EVERY_MS = 3000;

// Sends the track's units, as the reader gives them, in blocks at their pace
// (the reader passes over the audio before the track's resume_at). The
// position kept is that of the audio sent, not of what is read ahead.
// Returns the playing time gathered when a skip ended it, else -1.
double walk_track(int track, std::int64_t file_size, const UpcomingTrack& upcoming) {
  clear_block();
  double track_ms = 0;
  MsCount position_kept = ms_count();
  ReadUnit unit;
  int read_error = 0;
  std::string end_lines;
  std::vector<unsigned char> cut_end;  // what ends the track cut after the last unit taken
  bool audio_begun = false;
  bool first_lead_in = true;
  for (;;) {
    ask_upcoming(track, upcoming);
    Taken taken = take_unit(track, UNIT_WAIT_MS, &unit, &read_error, &end_lines);
    if (taken == Taken::TRACK_END) break;
    if (taken == Taken::NOTHING_YET) {
      // Storage is slow: what is buffered has gone; the clock runs on.
      if (take_title_again_request()) title_again();
      if (skip_requested()) {
        report_skip();
        track_skipped = true;
        end_cut_short(file_size, cut_end);
        end_skipped(track);
        return track_ms;
      }
      continue;
    }
    // What the walk said of this unit, where it would have said it.
    if (!unit.lines.empty()) print_event("%s", unit.lines.c_str());
    // The units of no playing time that begin the track (an Ogg link's
    // headers) are what an output that joins within it needs first.
    if (unit.ms == 0 && !audio_begun && streaming_to_outputs()) {
      outputs_lead_in(0, unit.bytes.data(), unit.bytes.size(), first_lead_in);
      first_lead_in = false;
    }
    if (unit.ms > 0) audio_begun = true;
    add_to_block(unit);
    if (unit.ogg) {
      ogg_links_sent = unit.ogg->chain;
      cut_end = unit.ogg->cut_end;
    }
    double ms = unit.ms;
    lead_ms += ms;
    track_ms += ms;
    // A unit of no playing time (a header page, a tag) goes with the next.
    if (ms == 0 || buffer_ms > lead_ms) continue;

    bool skipped = false;
    if (!send_block(file_size) || !sleep_until_due(&skipped)) {
      // Nothing is read ahead while there is no connection to send it on:
      // no file is held open through an outage.
      drop_reading();
      return -1;
    }
    if (static_cast<std::int32_t>(ms_count() - position_kept) >= POSITION_KEPT_EVERY_MS) {
      keep_position(block_end);
      position_kept = ms_count();
    }
    charge_elapsed_time();
    report_block(bytes_sent, lead_ms);
    if (take_title_again_request()) title_again();
    if (skipped || skip_requested()) {
      report_skip();
      track_skipped = true;
      end_cut_short(file_size, cut_end);
      end_skipped(track);
      return track_ms;
    }
  }

  // The end of the data: the rest goes out now, with no sleep; its playing
  // time stays in lead_ms and is charged at the next block's reading.
  if (!end_lines.empty()) print_event("%s", end_lines.c_str());
  if (block_bytes > 0 && !send_block(file_size)) drop_reading();
  clear_block();
  ask_upcoming(track, upcoming);
  if (read_error != 0) {
    clear_status();
    print_event("Error reading the file: %s; the track ends here.\n", std::strerror(read_error));
  }
  return -1;
}

}  // namespace

void restart_pace_clock() {
  clock_running = false;
  catch_up_ms = 0;
  lead_ms = 0;
  lead_before_block = 0;
}

void begin_stream() {
  audio_stream_begins();
  // What was read ahead was walked for the stream before: read it again.
  if (titles_in_stream(stream_format)) drop_reading();
}

void end_stream() {
  unsigned char bytes[MADE_BYTES_MOST];
  int length = audio_stream_end(bytes);
  if (length > 0 && server_connection.socket >= 0) {
    clear_block();
    send_raw(bytes, static_cast<std::size_t>(length));
    clear_block();
  }
}

int stream_track(int index) {
  if (index < 0 || index >= track_count) return -1;
  TrackPlay track;
  track.path = track_list[index];
  track.number = index + 1;
  track.fallback_title = entry_title(index);
  return stream_file(track);
}

double track_sent_seconds() { return static_cast<double>(track_sent_us.load(std::memory_order_relaxed)) / 1e6; }

int stream_file(const TrackPlay& track, const UpcomingTrack& upcoming) {
  clear_status();
  track_skipped = false;
  track_sent_us.store(0, std::memory_order_relaxed);
  const char* path = track.path.c_str();
  const int number = track.number;
  if (clock_failure != 0) return -2;

  // The track asked for ahead is read already; any other is asked for now.
  bool same = false;
  int request = first_asked(track, &same);
  if (request == 0 || !same) {
    drop_reading();
    request = ask_to_read(track, &ogg_links_sent);
    last_ahead = 0;
  }
  TrackOpening opening;
  while (!take_opening(request, UNIT_WAIT_MS, &opening)) {
    if (take_title_again_request()) title_again();
  }
  if (!opening.lines.empty()) print_event("%s", opening.lines.c_str());
  if (opening.open_error != 0) {
    // "song.mp3 " that leads nowhere: the quotes show the space.
    std::string shown = escape_controls(path);
    bool spaced = !track.path.empty() && (std::isspace(static_cast<unsigned char>(track.path.front())) ||
                                          std::isspace(static_cast<unsigned char>(track.path.back())));
    if (track.quote_spaced && spaced) shown = "\"" + shown + "\"";
    print_event("%d - Playing file: %s\n", number, shown.c_str());
    print_event("Error opening!\n");
    track_open_error = opening.open_error;
    end_track(request);
    return -2;
  }
  if (opening.read_error != 0) {
    print_event("%d - Playing file: %s\n", number, escape_controls(path).c_str());
    print_event("Error reading the file: %s; the track ends here.\n", std::strerror(opening.read_error));
    end_track(request);
    return TRACK_SKIPPED;
  }
  // Not one byte of a file that this stream cannot carry goes out.
  if (opening.skipped) {
    print_event("%d - Skipped file: %s: %s\n", number, escape_controls(path).c_str(), opening.skip_what.c_str());
    end_track(request);
    return TRACK_SKIPPED;
  }
  print_event("%d - Playing file: %s\n", number, escape_controls(path).c_str());
  if (track_titles) {
    track_title_now = opening.title;
    title_due = !titles_in_stream(stream_format);
    print_event("   Title: %s\n", track_title_now.c_str());
  }
  report_track(number, track_titles ? track_title_now : escape_controls(path));
  // What the reader said of the walk it began (the gain applied), under the title.
  if (!opening.after_lines.empty()) print_event("%s", opening.after_lines.c_str());
  if (loudness_on) report_gain(opening.gain_db);
  if (feeding()) feeds_track_begins(track.path, number);
  double skipped_at_ms = walk_track(request, opening.size, upcoming);
  if (feeding()) feeds_track_ends();
  if (skipped_at_ms >= 0 && track.say_skip) {
    clear_status();
    print_event("%d - Skipped on request at %d s: %s\n", number, static_cast<int>(skipped_at_ms / 1000),
                escape_controls(path).c_str());
  }
  return 0;
}
