// Stream pacing: sending one playlist entry's file to the server at the pace
// at which it plays, in blocks of buffer_ms, with a status line and 'n' (or
// SIGUSR1) to skip to the next file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio/audio.h"

// The block length and the sleep after each block, in milliseconds (100 to
// 10000 when set from the command line).
extern int buffer_ms;

// Playing time of the audio sent so far (and of the block being gathered)
// minus the time elapsed, in milliseconds, since the login. Carried from
// track to track; never below -buffer_ms after a block: time owed beyond that
// is forgiven, with one line saying so, rather than sent in a burst.
extern double lead_ms;

// Whether each track's title is read from its tags, shown under its Playing
// line and handed to the title worker with its first block (--no-titles: no).
extern bool track_titles;

// The format the stream carries (start-up reads it from the first track with
// audio): a track of another format, or with nothing to stream, is skipped.
extern AudioFormat stream_format;

// Whether each file goes out whole, tags included (the legacy login,
// --keep-tags), or its audio alone.
extern bool whole_files;

// How the title is laid out from the tags' fields (--title-format; tags.h
// says how).
extern std::string title_format;

// --loudness: each track brought to loudness_target_lufs by a gain from its
// tags (the album's with loudness_album), set in the frames where its format
// has a field for it (MPEG Layer III, Opus); one line under its title says
// what was applied, or why nothing was.
extern bool loudness_on;
extern double loudness_target_lufs;
extern bool loudness_album;

// Bytes handed to the server since the process started.
extern std::int64_t bytes_sent;

// The bound of the window through which each file is read, in bytes: the
// memory a track takes whatever the file's size. A block longer than the
// window goes out in pieces, read again. Tests set it small.
constexpr std::int64_t DEFAULT_WINDOW_BYTES = 64 * 1024;
extern std::int64_t window_bytes;

// How much playing time is read ahead of what is sent, in milliseconds
// (--read-ahead): a file on a share that stalls for less is never heard.
// The memory it takes is the buffer, the audio's bytes for that long.
constexpr int DEFAULT_READ_AHEAD_MS = 10000;
extern int read_ahead_ms;

// Whether time lost beyond a block (storage that stalled longer than the
// read-ahead, a stopped process) is made up: the lead built up again
// gently, CATCH_UP_PERCENT faster than real time, never in a burst, at most
// as much of it as the read-ahead holds. Off, as the legacy form has it, the
// time is forgiven and the stream goes on at the normal pace.
constexpr int CATCH_UP_PERCENT = 5;
extern bool catch_up_after_stall;

// The errno value of a sleep that failed (a clock the system will not let
// the program wait on), 0 while none has. Pacing then sends nothing more:
// without a sleep nothing keeps the audio to the time it plays in. One line
// says so and the connection is closed; the pass loop ends the program.
extern int clock_failure;

// How long one block may take to go out in full (all its pieces, when it is
// longer than the window) before the connection counts as lost.
constexpr int SEND_TIMEOUT_MS = 30000;

// Starts the pace afresh, lead_ms 0, with the clock from the next block sent:
// the time until then (reconnecting, reading the first file) is not charged,
// nor is anything gathered for the connection before. Called whenever a login
// completes.
void restart_pace_clock();

// A login completed: the server's stream begins afresh with the next track.
void begin_stream();

// The program closes the connection on purpose (the stream ends, or waits
// for something to play): what the format owes the listeners at the end
// (an Ogg FLAC stream's last EOS page) goes out first, if it can.
void end_stream();

// stream_track's result for a track that was not sent: its format is not the
// stream's, or it holds nothing to stream. One line said what it is.
constexpr int TRACK_SKIPPED = -3;

// Why the last track whose stream_file returned -2 could not be opened: an
// errno value (EINVAL for what is no regular file).
extern int track_open_error;

// Streams track_list[index] over server_connection. Returns -1 for an index
// outside the list (nothing printed), -2 when the file cannot be opened (its
// Playing line and "Error opening!" printed), TRACK_SKIPPED (its line
// printed, not one byte sent), and 0 otherwise (its Playing line printed). A failed send prints the kick message, closes the connection
// (its socket is then -1) and takes the failed block's playing time back out
// of lead_ms: that audio never played anywhere.
int stream_track(int index);

// A track from wherever the tracks come from: its file, its number as its
// Playing line shows it, and the titles its source gives: given replaces the
// tags' (a next-command's second line), fallback stands in when they have
// none (an M3U's #EXTINF).
// file, when set, is read in path's place (its conversion to the stream's
// format), growing while it is still being written; lines and titles are
// still path's.
struct TrackPlay {
  std::string path;
  int number = 0;
  std::string given_title;
  std::string fallback_title;
  bool quote_spaced = false;  // a name with white space at either end is shown in quotes
  bool say_skip = false;      // a skip ('n', SIGUSR1) prints a line
  std::int64_t resume_at = 0; // the audio before this offset in the file is passed over (a restart)
  std::string file;
  const GrowingFile* growing = nullptr;
  // With --loudness: the track's loudness as measured (when its tags give no
  // gain), and whether a measurement may still come for a later play.
  bool measured = false;
  double measured_lufs = 0;
  double measured_peak = 0;
  bool measuring = false;
  double gain_in_conversion = 0;  // the gain its conversion set (a format with no gain field)
  // The station's checks that touch the file, run by the reader once it has
  // opened it, so that the streaming thread never waits on storage: they
  // fill in what they learn (the kept loudness measurement) and return why
  // the track is skipped ("" to play it).
  std::function<std::string(TrackPlay*)> check_file;
};

// Streams the track as stream_track does (the same results but -1). Its
// file is read ahead by a reader of its own, from when it was asked for:
// once the reader has read it to its end, upcoming is asked, once, for the
// track to read next (false: none yet), so that the next file is open and
// read before this one ends. A read that fails ends the track with a line
// that names the error.
using UpcomingTrack = std::function<bool(TrackPlay*)>;
int stream_file(const TrackPlay& track, const UpcomingTrack& upcoming = {});

// Feeds: streams of another shape beside the station's, for outputs of
// another format, rate or channels (output.h's streams beyond 0). Each has
// a thread of its own that walks the track the station plays, from the file
// its step makes for it (a conversion, on the feed's thread), and hands
// each unit to its outputs once the station has sent as much of the track:
// the track starts and ends on the feed's outputs with the station's, and
// nothing of it runs ahead of the station's stream.
struct FeedFile {
  bool skipped = false;                  // nothing of the track on this stream
  std::string file;                      // what to read; empty: the track itself
  const GrowingFile* growing = nullptr;  // still being written
  std::function<void()> done;            // called once the feed has left the file
};
using FeedStep = std::function<FeedFile(const std::string& path, int number)>;
// Starts a feed for output stream number stream, of format (as sent), after
// start_outputs; stop_feeds ends them all (before stop_outputs).
void start_feed(int stream, AudioFormat format, const FeedStep& step);
void stop_feeds();

// Ends the reader's thread at the end of the program; one held by its
// storage is left behind after a moment.
void stop_reading();
// The playing time of the track under way (or the last one) sent so far, in
// seconds: safe to read from any thread.
double track_sent_seconds();

// Whether the last track streamed ended at a skip ('n', SIGUSR1 or the
// control socket's skip).
extern bool track_skipped;
