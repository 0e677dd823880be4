// Reading ahead of the stream, inside pacing: one thread of its own opens
// each track's file, reads its title and walks its units through the
// window, and keeps what goes out for them in a bounded buffer that the
// streaming thread takes from. The streaming thread never touches a file,
// so a share that stalls holds up the reader alone, for as long as the
// buffer lasts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "pacing/pacing.h"

// What the reader made of a track when it opened it.
struct TrackOpening {
  int track = 0;           // the reader's number for the request
  int open_error = 0;      // the errno value that kept the file from opening, or 0
  bool skipped = false;    // not this stream's format, or nothing to stream
  std::string skip_what;   // for skipped: what it holds
  int read_error = 0;      // a read failed while the file was probed: its errno value
  std::string title;       // its title, when titles are read
  std::int64_t size = 0;   // the file's size when it was opened
  std::string lines;       // event lines printed while it was opened, to print before its Playing line
  std::string after_lines; // those of its walk's start (the gain), to print under its title
  double gain_db = 0;      // with --loudness: the gain applied to it
};

// An Ogg unit's links once it has gone out: the chain's state, for
// ogg_links_sent to follow what was sent rather than what was read, and the
// last page (EOS) that ends the link open there should the track be cut
// after it (a skip), made from the walk at this unit, since the walk itself
// has gone on ahead by then. cut_end is empty where no link is open.
struct OggSent {
  OggChain chain;
  std::vector<unsigned char> cut_end;
};

// One unit's bytes as they go out (made bytes, then the file's), with its
// playing time, where in the file it ended, and the status text once it
// changed.
struct ReadUnit {
  std::vector<unsigned char> bytes;
  int made_length = 0;  // of them, made for the unit at their start
  double ms = 0;
  std::int64_t file_end = 0;
  std::string status;  // empty: as the unit before
  std::string lines;   // event lines the walk printed before it, to print as it goes out
  // Ogg: what the stream's links are once it has gone out (apart from the
  // bytes, so that an item of another format stays small).
  std::unique_ptr<OggSent> ogg;
};

// What the streaming thread takes next from the buffer.
enum class Taken { NOTHING_YET, UNIT, TRACK_END };

// Hands the reader a track to read after those it has, with the settings it
// is read by as they are now. An Ogg track's links are walked on from chain
// (what was sent) when one is given, else from where the reader's walk of
// the track before left them. Returns the request's number.
int ask_to_read(const TrackPlay& track, const OggChain* chain);

// The request the reader will read next, or is reading, or has read into
// the buffer, that is not yet over: its number, or 0 when none is; same is
// set when that request is for this very track.
int first_asked(const TrackPlay& track, bool* same);

// Drops every request and everything buffered; the reader gives up the
// file it reads at its next unit.
void drop_reading();

// Waits at most wait_ms for the opening of request `track`: false while
// the reader has not opened it yet.
bool take_opening(int track, int wait_ms, TrackOpening* opening);

// The next of request `track`: a unit, its end (*read_error then says why
// it ended early: an errno value, or 0 at the file's end; *lines what the
// walk printed before that end), or nothing yet
// after waiting at most wait_ms. Taking a unit makes room for the reader.
Taken take_unit(int track, int wait_ms, ReadUnit* unit, int* read_error, std::string* lines);

// Ends request `track` early (a skip, a lost connection): what is buffered
// of it is dropped and the reader leaves its file.
void end_track(int track);

// Whether the reader has read request `track` to its end (or given it up):
// the moment to hand it the next track.
bool read_to_end(int track);

// Whether the reader has begun request `track` (or read it), has no other
// waiting and holds less than ahead_ms: the moment to hand it the next, so
// that it reads on without a pause while there is room.
bool ready_for_next(int track, int ahead_ms);

// The playing time and the bytes buffered now.
double buffered_ms();
std::int64_t buffered_bytes();
