// Playlist: where the tracks come from (a playlist file, a folder of audio
// files, standard input), the track list read from it, its shuffle, and the
// one question the pass loop asks: which track is next.
//
// A playlist whose name ends in .m3u or .m3u8 (any case), or whose first
// line is #EXTM3U, follows M3U rules (parse_m3u); any other is read the way
// a text-mode stream delivers it, one entry per line; without the legacy
// login's rules, blank lines and '#' comment lines name no entry there
// either, and a name with white space at either end that leads to no file
// is taken without it when that leads to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// The most entries a plain (not M3U) playlist gives; M3U playlists and
// folders have no fixed limit, except by the legacy login's rules.
constexpr int TRACK_SLOTS = 4096;

// The entries, each a private copy of one playlist line (or of a 249-character
// piece of a longer one), used as file paths. track_list holds track_count
// of them, from index 0 up.
extern std::vector<char*>& track_list;
extern int track_count;

// Where the tracks come from. Filled by start-up; the pass loop keeps its own
// copy and hands it to next_track (control.h), which alone reads and changes it.
enum class SourceKind { LIST, FOLDER, STANDARD_INPUT, COMMAND };

// The next track from a program (--next-command): run directly, with its
// own folder as the working directory, standard input /dev/null and only
// PATH, TORVANE_STATION and TORVANE_PREVIOUS (the file last played, empty
// at first) in its environment; the first line it prints names the next
// file (relative to its folder), a second line the title for it.
struct NextCommand {
  std::string path;     // absolute
  std::string folder;   // the path's own folder
  std::string station;  // TORVANE_STATION: the server address as given
  int timeout_ms = 30000;
};

// What one run answered: a file to play, and its title when it gave one; or
// no file (nothing to play now) and, when it failed, what went wrong.
struct CommandAnswer {
  std::string file;
  std::string title;
  std::string problem;
};


struct TrackSource {
  SourceKind kind = SourceKind::LIST;
  std::string path;      // as given ("-" for standard input)
  bool legacy = false;   // the legacy login: the playlist file by the old rules alone
  int shuffles = 0;      // how many times -r was given
  bool watch = false;    // --reload: read it again when the file changes
  FileIdentity seen;     // the file (or folder) as it was when last read or looked at
  int next = 0;          // the index in track_list of the next track
  bool begun = false;    // a track has been handed out
  bool reread = false;   // read it again before the next track, asked or not
  bool reading = false;  // a reading of it is under way beside the stream
  bool new_pass = false; // a pass has ended: the next begins (shuffled anew under -r)
  NextCommand command;   // COMMAND: the program that names each next file
  std::string previous;  // COMMAND: the file it named last (TORVANE_PREVIOUS)
  std::string file;      // COMMAND: the file handed out, which the track's path points into
  int handed = 0;        // COMMAND: how many tracks it has named
  std::string state_file;  // --state-file: each track handed out is kept there
  bool asked_ahead = false;  // the answer is asked for ahead: its state is kept once it starts
  std::int64_t resume_position = 0;  // the first track goes on from here in its file (a restart)
};

// What a playlist file says beside its entries: the entries in the file's
// order (the same strings as the list read, whatever order that is put in
// later) and their #EXTINF titles in that order.
struct EntryFacts {
  std::vector<char*> file_order;
  std::vector<std::string> titles;
};

// What reading a source gave.
struct SourceRead {
  int count = 0;             // the entries read; -2: it cannot be used (the list is kept)
  int reason = 0;            // with -2: the errno value that says why, or 0 for refusal
  const char* refusal = nullptr;  // with -2: why its content is no playlist
  int found = 0;             // the entries a plain list held when it kept only TRACK_SLOTS
};

// Reads the source into the track list (at start-up, the list empty): a
// folder's audio files, found by their content (audio.h's probe: files with
// audio that can be streamed) and in name order; standard
// input once; a file by the rules above, and without the legacy rules a
// UTF-8 byte-order mark at the start of a plain list dropped, an audio file
// or a file holding NUL bytes refused, and an M3U with no entry limit.
// Prints nothing. Sets source.kind and source.seen.
SourceRead load_source(TrackSource& source);

// Reads the source again by the same rules into fresh (empty, given) and
// facts, touching nothing else: for a reading beside the stream. Leaves
// fresh empty unless the count is above 0. Prints nothing.
SourceRead read_source(const TrackSource& source, std::vector<char*>* fresh, EntryFacts* facts = nullptr);

// Puts the entries of fresh in place of the track list (the old entries
// freed), leaving fresh and facts empty. Without facts the order of fresh
// counts as the file's.
void adopt_playlist(std::vector<char*>* fresh, EntryFacts* facts = nullptr);

// Why a refused file is no playlist, as load_source says.
extern const char* const AUDIO_FILE_REFUSAL;
extern const char* const NUL_BYTES_REFUSAL;

// True when the bytes at the start of a file are those of an audio file:
// MPEG audio with or without an ID3v2 tag, ADTS, Ogg, FLAC or MP4. Pure. A
// signature is enough to refuse a file as a playlist, whether or not its
// audio could be streamed.
bool looks_like_audio(const unsigned char* head, std::size_t size);

// Reads the playlist at path into the track list. Returns -2 when it cannot
// be opened or is not a regular file (nothing printed; *reason, when given,
// gets the errno value that says why: EISDIR for a directory, EINVAL for a
// FIFO, a device or a socket, which are never opened in a way that waits),
// otherwise the new track_count.
int load_playlist(const char* path, int* reason = nullptr);

// Reads the playlist at path again by the same rules into a list of its own;
// only when that names at least one entry does it take the place of the
// track list (the old entries freed). Returns the new count, -2 (as
// load_playlist, the old list kept) or 0 (no entry, the old list kept).
int reload_playlist(const char* path, int* reason = nullptr);

// True when path names an M3U playlist by its ending, .m3u or .m3u8 in any case.
bool is_m3u_name(const char* path);

// True when the bytes begin, after an optional UTF-8 byte-order mark, with
// the line #EXTM3U (alone, or followed by white space and attributes).
bool begins_with_extm3u(const unsigned char* data, std::size_t size);

// The entries of an M3U playlist's bytes, in order and as written: a UTF-8
// byte-order mark at the start is dropped, lines end at LF with the CRs before
// it taken off, lines that begin with '#' and blank lines (nothing, or only
// spaces and tabs) are skipped, and an entry ends at a NUL. At most limit
// entries. titles, when given, gets one title per entry: the text after the
// first comma (outside double quotes) of the #EXTINF line before it, empty
// without one. Pure: no I/O.
std::vector<std::string> parse_m3u(const unsigned char* data, std::size_t size,
                                   std::vector<std::string>* titles = nullptr,
                                   std::size_t limit = TRACK_SLOTS);

// Where an M3U entry leads, read from the playlist at playlist_path: a
// file:// URI of this host (file:///music/a%20b.mp3, as desktop players save
// them) as its path with the %XX escapes decoded, an absolute path or another
// URL (scheme://...) as it is, anything else relative to the playlist's own
// folder.
std::string resolve_m3u_entry(const std::string& playlist_path, const std::string& entry);

// Reorders the n entries starting at run: n * n draws of two positions,
// exchanged when they differ (above TRACK_SLOTS entries, one draw per entry
// instead, as a longer list would take hours). Seeds the generator with the
// calendar time first, so calls within one second draw the same values.
// Returns 0.
int shuffle_tracks(char** run, int n);

// The generator: state = state * 1103515245 + 12345 (mod 2^32); each value
// is bits 16 to 30 of the new state, 0 to 32767.
void seed_random(std::uint32_t seed);
int next_random();

// Frees every entry and empties the list.
void clear_playlist();

// What the playlist file said about the entry now at track_list[slot]: its
// number in the file (from 0; -1 for an entry not read from the file) and
// its #EXTINF title (empty when it had none).
int entry_number(int slot);
std::string entry_title(int slot);

// The entries' numbers in the file, in the order they now play.
std::vector<int> playing_order();

// Puts the entries in the given order of their numbers in the file. Only an
// order that names every entry once is taken; returns whether it was.
bool arrange_playlist(const std::vector<int>& order);

// The state file (--state-file): the playlist, the entry that started last
// and its file, and under -r the order the entries play in, so that a
// restart goes on after it rather than from the top or in a new order.
//
// As text: the line "torvane-state 1", then "playlist=", "entry=" (its place
// in the playing order, from 1), "file=" and with -r "order=" (the entries'
// numbers in the file, from 0, in playing order, between spaces), one a
// line, and last the line "end", each ended by LF; a backslash, LF or CR in
// a value is written \\, \n or \r.
constexpr long STATE_ENTRIES_MAX = 1L << 22;

struct PlayState {
  std::string playlist;
  int entry = 0;
  std::string file;
  bool shuffled = false;
  std::vector<int> order;
  // Where in the file the audio sent so far ends ("position="), and the file
  // as it was ("file-size=", "file-time=" in nanoseconds): a restart goes on
  // in the same file from there when it has not changed. 0 and -1: none.
  std::int64_t position = 0;
  std::int64_t file_size = -1;
  std::int64_t file_modified_ns = 0;
};

std::string state_text(const PlayState& state);

// The state of the track being played, and where it is kept: remember_state
// takes it as the track starts, keep_position writes it again with the
// position in the file reached, as the track plays. Returns 0 or the errno
// value (0 when no state is remembered).
void remember_state(const std::string& state_file, const PlayState& state);
int keep_position(std::int64_t position);

// Reads state_text's text. False, *state untouched, for anything else: no
// first line, a key of the three missing, a number that is not one, no
// "end" line last (a file cut short). Other keys are passed over. Pure.
bool parse_state(const unsigned char* data, std::size_t size, PlayState* state);

// Where playing resumes in the track list: after the recorded entry when it
// still holds the recorded file, else after that file where it now is (the
// first place at or after the recorded one, going round), else from the top.
// The entry after the last is the first.
struct Resume {
  enum How { AT_ENTRY, BY_NAME, GONE } how = GONE;
  int after = -1;  // the index of the recorded file found, -1 when gone
  int next = 0;    // the index to play next
};
Resume resume_point(const PlayState& state);
