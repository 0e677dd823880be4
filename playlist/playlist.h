// Playlist: the track list read from the playlist file, and its shuffle.
//
// A playlist whose name ends in .m3u or .m3u8 (any case), or whose first
// line is #EXTM3U, follows M3U rules (parse_m3u); any other is read the way
// a text-mode stream delivers it, one entry per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int TRACK_SLOTS = 4096;

// The entries, each a private copy of one playlist line (or of a 249-character
// piece of a longer one), used as file paths. Filled from index 0 up.
extern char* track_list[TRACK_SLOTS];
extern int track_count;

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

// What a playlist file says beside its entries: the entries in the file's
// order (the same strings as the table read, whatever order that is put in
// later) and their #EXTINF titles in that order.
struct EntryFacts {
  std::vector<char*> file_order;
  std::vector<std::string> titles;
};

// The two halves of reload_playlist, for a reading beside the stream:
// read_playlist fills table (TRACK_SLOTS long) by the same rules and returns
// its count, or -2 (as load_playlist) or 0 with nothing left in table, and
// fills facts when given; adopt_playlist puts table's count entries in place
// of the track list (the old entries freed), leaving table and facts empty.
// Without facts the table's order counts as the file's.
int read_playlist(const char* path, char** table, int* reason = nullptr, EntryFacts* facts = nullptr);
void adopt_playlist(char** table, int count, EntryFacts* facts = nullptr);

// True when path names an M3U playlist by its ending, .m3u or .m3u8 in any case.
bool is_m3u_name(const char* path);

// True when the bytes begin, after an optional UTF-8 byte-order mark, with
// the line #EXTM3U (alone, or followed by white space and attributes).
bool begins_with_extm3u(const unsigned char* data, std::size_t size);

// The entries of an M3U playlist's bytes, in order and as written: a UTF-8
// byte-order mark at the start is dropped, lines end at LF with the CRs before
// it taken off, lines that begin with '#' and blank lines (nothing, or only
// spaces and tabs) are skipped, and an entry ends at a NUL. At most
// TRACK_SLOTS entries. titles, when given, gets one title per entry: the
// text after the first comma (outside double quotes) of the #EXTINF line
// before it, empty without one. Pure: no I/O.
std::vector<std::string> parse_m3u(const unsigned char* data, std::size_t size,
                                   std::vector<std::string>* titles = nullptr);

// Where an M3U entry leads, read from the playlist at playlist_path: an
// absolute path or a URL (scheme://...) as it is, anything else relative to
// the playlist's own folder.
std::string resolve_m3u_entry(const std::string& playlist_path, const std::string& entry);

// Reorders the n entries starting at run: n * n draws of two positions,
// exchanged when they differ. Seeds the generator with the calendar time
// first, so calls within one second draw the same values. Returns 0.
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
