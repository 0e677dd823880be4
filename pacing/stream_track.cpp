// Streaming one file at the pace at which it plays.
//
// The file is read through a window of bounded size and walked unit by unit
// (frames or pages, whatever its format: audio/ knows them); each unit's
// playing time (its samples at its sample rate) goes into lead_ms. Once lead_ms reaches buffer_ms, everything since the previous
// block goes out in one send and the thread sleeps until all but
// WAKE_MARGIN_MS of the audio handed over has played (a little over buffer_ms
// on average). After the sleep the clock is read and the whole time since the
// previous reading (printing, sending, sleeping, reading files: everything)
// is taken off lead_ms, so the audio sent keeps to the wall clock however
// long each sleep really lasts.
#include "pacing/pacing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <vector>

#include "audio/audio.h"
#include "loudness/loudness.h"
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

enum class Sent { WHOLE, CONNECTION_LOST, DATA_ENDED };

// What is left until deadline, for one send of the block's.
int ms_left(MsCount deadline) { return std::max(0, static_cast<std::int32_t>(deadline - ms_count())); }

// The block being gathered: pieces of the file, each after the bytes made
// for it (kept in made_bytes), as the walk gave them; adjacent pieces with no
// made bytes are one. Kept from block to block so that their room is reused.
struct Piece {
  std::int64_t start;
  std::int64_t end;
  std::size_t made_at;
  int made_length;
};
std::vector<Piece> pieces;

// The track's playing time sent, in microseconds, for other threads to read.
std::atomic<std::int64_t> track_sent_us{0};
std::vector<unsigned char> made_bytes;
std::int64_t block_bytes = 0;

// Pieces with made bytes go out through this much room, a send for many of
// them rather than two sends for each.
constexpr std::size_t STAGE_BYTES = 16 * 1024;
std::vector<unsigned char> staged;

// What hold_window keeps when no block is being gathered: nothing before the
// walk's position.
constexpr std::int64_t NOTHING_KEPT = INT64_MAX;

std::int64_t kept_from() { return pieces.empty() ? NOTHING_KEPT : pieces.front().start; }

void add_to_block(const AudioUnit& unit) {
  block_bytes += unit.made_length + (unit.end - unit.start);
  if (unit.made_length == 0 && !pieces.empty() && pieces.back().made_length == 0 &&
      pieces.back().end == unit.start) {
    pieces.back().end = unit.end;
    return;
  }
  pieces.push_back({unit.start, unit.end, made_bytes.size(), unit.made_length});
  made_bytes.insert(made_bytes.end(), unit.made, unit.made + unit.made_length);
}

void clear_block() {
  pieces.clear();
  made_bytes.clear();
  block_bytes = 0;
}

Sent send_raw(const unsigned char* bytes, std::size_t length, MsCount deadline) {
  if (length == 0) return Sent::WHOLE;
  if (send_bytes(server_connection, bytes, length, ms_left(deadline)) < 0) return Sent::CONNECTION_LOST;
  bytes_sent += static_cast<std::int64_t>(length);
  return Sent::WHOLE;
}

// Sends the bytes from start to end of the file, from the window where it
// holds them; a block longer than the window (a cover picture in a tag)
// goes out in pieces, the window sliding over it, all by deadline.
Sent send_bytes_of(FileWindow& file, std::int64_t start, std::int64_t end, MsCount deadline) {
  while (start < end) {
    if (start < file.start || start >= window_end(file)) {
      if (slide_window(&file, start) <= start) return Sent::DATA_ENDED;  // cut since read
    }
    std::int64_t stop = std::min(end, window_end(file));
    const unsigned char* bytes = file.data.data() + (start - file.start);
    Sent sent = send_raw(bytes, static_cast<std::size_t>(stop - start), deadline);
    if (sent != Sent::WHOLE) return sent;
    start = stop;
  }
  return Sent::WHOLE;
}

Sent flush_staged(MsCount deadline) {
  Sent sent = send_raw(staged.data(), staged.size(), deadline);
  staged.clear();
  return sent;
}

// Copies the bytes from start to end of the file to the staged ones.
bool stage_bytes_of(FileWindow& file, std::int64_t start, std::int64_t end) {
  while (start < end) {
    if (start < file.start || start >= window_end(file)) {
      if (slide_window(&file, start) <= start) return false;  // cut since read
    }
    std::int64_t stop = std::min(end, window_end(file));
    const unsigned char* bytes = file.data.data() + (start - file.start);
    staged.insert(staged.end(), bytes, bytes + (stop - start));
    start = stop;
  }
  return true;
}

// Sends the gathered pieces in order: file bytes straight from the window,
// pieces with made bytes through the staged room.
Sent send_pieces(FileWindow& file) {
  // One bound for the whole block, however many sends its pieces take.
  MsCount deadline = ms_count() + SEND_TIMEOUT_MS;
  for (const Piece& piece : pieces) {
    const unsigned char* made = made_bytes.data() + piece.made_at;
    std::size_t length = static_cast<std::size_t>(piece.made_length) +
                         static_cast<std::size_t>(piece.end - piece.start);
    Sent sent = Sent::WHOLE;
    if (piece.made_length == 0 || length > STAGE_BYTES) {
      sent = flush_staged(deadline);
      if (sent == Sent::WHOLE) sent = send_raw(made, static_cast<std::size_t>(piece.made_length), deadline);
      if (sent == Sent::WHOLE) sent = send_bytes_of(file, piece.start, piece.end, deadline);
    } else {
      if (staged.size() + length > STAGE_BYTES) sent = flush_staged(deadline);
      staged.insert(staged.end(), made, made + piece.made_length);
      if (sent == Sent::WHOLE && !stage_bytes_of(file, piece.start, piece.end)) sent = Sent::DATA_ENDED;
    }
    if (sent != Sent::WHOLE) {
      staged.clear();
      return sent;
    }
  }
  return flush_staged(deadline);
}

// Shows the status line and sends the block gathered. On failure reports the
// kick, closes the connection and returns false; also false when the file
// was cut shorter than the block.
bool send_block(FileWindow& file, const AudioWalk& walk) {
  // The first block after a login starts the clock: the listeners' time
  // begins with it, not with the reading of the first file.
  if (!clock_running) {
    last_reading = us_count();
    clock_running = true;
  }
  // Without a terminal the line's text is not made: it was a fifth of the
  // program's own work per block. What output is kept still goes on.
  if (status_line_shown()) {
    std::int64_t position = pieces.back().end;
    print_status("%s, Position %lld (%d %%), Blocksize %lld", audio_status(walk).c_str(),
                 static_cast<long long>(position), percent_of(position, file.size),
                 static_cast<long long>(block_bytes));
  } else {
    flush_output(0);
  }
  Sent sent = send_pieces(file);
  clear_block();
  if (sent == Sent::CONNECTION_LOST) {
    print_event("Server kicked us out, damn.\n");
    close_connection(&server_connection);
    lead_ms = lead_before_block;
  } else {
    track_sent_us.fetch_add(static_cast<std::int64_t>((lead_ms - lead_before_block) * 1000.0),
                            std::memory_order_relaxed);
    lead_before_block = lead_ms;
  }
  if (sent == Sent::WHOLE && title_due) {
    post_title(track_title_now);
    title_due = false;
  }
  return sent == Sent::WHOLE;
}

// Takes off lead_ms the time since the previous reading. Time owed beyond one block (the process
// was stopped, a send or a read held it up) is forgiven: sent at once it
// would reach the server, and every listener, as one burst.
void charge_elapsed_time() {
  std::int64_t now = us_count();
  lead_ms -= static_cast<double>(now - last_reading) / 1000.0;
  last_reading = now;
  if (lead_ms < -buffer_ms) {
    clear_status();
    print_event("Fell behind by %.1f s: going on at the normal pace, not catching up.\n",
                (-buffer_ms - lead_ms) / 1000.0);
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
// within the margin the wake-up comes. A skip cuts the sleep (true then):
// however long the block, the next track begins at once.
bool sleep_until_due() {
  for (;;) {
    double played_ms = static_cast<double>(us_count() - last_reading) / 1000.0;
    if (!sleep_or_wake(static_cast<int>(lead_ms - played_ms - WAKE_MARGIN_MS))) return false;
    if (skip_requested()) return true;  // else another signal or key: the rest is slept
  }
}

// How often the position within the track goes to the state file.
constexpr int POSITION_KEPT_EVERY_MS = 3000;

// Walks the file unit by unit and sends it in blocks at its pace, passing
// over the audio before resume_at (what units of no playing time, an Ogg
// stream's headers, still go out). Returns the playing time gathered when a
// skip ended it, else -1.
double walk_track(FileWindow& file, AudioWalk& walk, std::int64_t resume_at) {
  clear_block();
  AudioUnit unit;
  double track_ms = 0;
  MsCount position_kept = ms_count();
  while (next_audio_unit(&walk, &file, kept_from(), &unit)) {
    if (unit.start < resume_at && unit_ms(unit) > 0) continue;
    add_to_block(unit);
    double ms = unit_ms(unit);
    lead_ms += ms;
    track_ms += ms;
    // A unit of no playing time (a header page, a tag) goes with the next.
    if (ms == 0 || buffer_ms > lead_ms) continue;

    std::int64_t block_end = pieces.back().end;
    if (!send_block(file, walk)) return -1;
    if (static_cast<std::int32_t>(ms_count() - position_kept) >= POSITION_KEPT_EVERY_MS) {
      keep_position(block_end);
      position_kept = ms_count();
    }
    bool skipped = sleep_until_due();
    charge_elapsed_time();
    report_block(bytes_sent, lead_ms);
    if (take_title_again_request()) send_title_again();
    if (skipped || skip_requested()) {
      report_skip();
      track_skipped = true;
      // What ends the audio cut short (an Ogg link's last page) goes at once.
      clear_block();
      if (end_audio_walk(&walk, &unit)) {
        add_to_block(unit);
        send_block(file, walk);
      }
      clear_block();
      return track_ms;
    }
  }

  // The end of the data: the rest goes out now, with no sleep; its playing
  // time stays in lead_ms and is charged at the next block's reading.
  if (!pieces.empty() && block_bytes > 0) send_block(file, walk);
  clear_block();
  return -1;
}

// The gain of the track about to be walked, set in its walk where its format
// can carry it, with its one line; the gain applied in dB.
double apply_gain(const GainText& tags, const TrackPlay& track, AudioWalk* walk, FileWindow* file) {
  TrackGain gain = gain_from_tags(tags, loudness_target_lufs, loudness_album, walk->format == AudioFormat::OGG_OPUS);
  if (!gain.known && track.measured)
    gain = gain_from_loudness(track.measured_lufs, track.measured_peak, loudness_target_lufs);
  if (track.gain_in_conversion != 0) {
    print_event("   Gain: %+.1f dB (%s, set in its conversion)\n", track.gain_in_conversion,
                gain.known ? gain.source.c_str() : "measured");
    return track.gain_in_conversion;
  }
  if (!gain.known) {
    print_event(track.measuring ? "   Gain: none yet: no loudness in its tags, and it is measured for its next play\n"
                                : "   Gain: none: no loudness in its tags; it plays as it is\n");
    return 0;
  }
  double applied = 0;
  char why[96] = "";
  if (!units_take_gain(*walk, file)) {
    print_event("   Gain: %+.1f dB (%s), not applied: %s has no gain field to set\n", gain.db, gain.source.c_str(),
                walk->format == AudioFormat::MPEG ? "MPEG Layer I or II" : format_name(walk->format));
    return 0;
  }
  switch (walk->format) {
    case AudioFormat::MPEG:
      walk->mpeg_gain_steps = mpeg_gain_steps(gain);
      applied = walk->mpeg_gain_steps * MPEG_GAIN_STEP_DB;
      if (walk->mpeg_gain_steps * MPEG_GAIN_STEP_DB + 0.75 < gain.db)
        std::snprintf(why, sizeof why, ", held from %+.1f dB by its peak", gain.db);
      break;
    case AudioFormat::OGG_OPUS:
      walk->opus_gain_q8 = opus_gain_q8(gain);
      applied = walk->opus_gain_q8 / 256.0;
      break;
    default:
      return 0;
  }
  print_event("   Gain: %+.1f dB (%s%s)\n", applied, gain.source.c_str(), why);
  return applied;
}

}  // namespace

void restart_pace_clock() {
  clock_running = false;
  lead_ms = 0;
  lead_before_block = 0;
}

void begin_stream() { audio_stream_begins(); }

void end_stream() {
  unsigned char bytes[MADE_BYTES_MOST];
  int length = audio_stream_end(bytes);
  if (length > 0 && server_connection.socket >= 0)
    send_raw(bytes, static_cast<std::size_t>(length), ms_count() + SEND_TIMEOUT_MS);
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

int stream_file(const TrackPlay& track) {
  clear_status();
  track_skipped = false;
  track_sent_us.store(0, std::memory_order_relaxed);
  const char* path = track.path.c_str();
  const int number = track.number;

  FileWindow file;
  const char* read_from = track.file.empty() ? path : track.file.c_str();
  std::int64_t opened = track.growing != nullptr ? open_growing_window(read_from, window_bytes, track.growing, &file)
                                                 : open_window(read_from, window_bytes, &file);
  if (opened < 0) {
    // "song.mp3 " that leads nowhere: the quotes show the space.
    std::string shown = escape_controls(path);
    bool spaced = !track.path.empty() && (std::isspace(static_cast<unsigned char>(track.path.front())) ||
                                          std::isspace(static_cast<unsigned char>(track.path.back())));
    if (track.quote_spaced && spaced) shown = "\"" + shown + "\"";
    print_event("%d - Playing file: %s\n", number, shown.c_str());
    print_event("Error opening!\n");
    return -2;
  }
  // Not one byte of a file that this stream cannot carry goes out.
  AudioKind kind = probe_audio(&file);
  if (kind.format == AudioFormat::NONE || sent_as(kind.format) != stream_format) {
    std::string what = kind.format == AudioFormat::NONE
                           ? kind.what
                           : std::string(format_name(kind.format)) + ", and the stream is " +
                                 format_name(stream_format);
    print_event("%d - Skipped file: %s: %s\n", number, escape_controls(path).c_str(), what.c_str());
    close_window(&file);
    return TRACK_SKIPPED;
  }
  print_event("%d - Playing file: %s\n", number, escape_controls(path).c_str());
  // The tags are read once: for the title and, with --loudness, the gain.
  TrackTags tags;
  if (loudness_on) tags = read_track_tags(path, true);
  if (track_titles) {
    track_title_now = clean_title(track.given_title);
    if (track_title_now.empty())
      track_title_now = loudness_on ? track_title(tags.tags, tags.id3v1, path, title_format, track.fallback_title)
                                    : read_track_title(path, title_format, track.fallback_title);
    title_due = !titles_in_stream(stream_format);
    print_event("   Title: %s\n", track_title_now.c_str());
  }
  report_track(number, track_titles ? track_title_now : escape_controls(path));
  AudioWalk walk = start_audio_walk(&file, kind, whole_files);
  if (loudness_on) report_gain(apply_gain(tags.gain, track, &walk, &file));
  double skipped_at_ms = walk_track(file, walk, track.resume_at);
  if (skipped_at_ms >= 0 && track.say_skip) {
    clear_status();
    print_event("%d - Skipped on request at %d s: %s\n", number, static_cast<int>(skipped_at_ms / 1000),
                escape_controls(path).c_str());
  }
  close_window(&file);
  return 0;
}
