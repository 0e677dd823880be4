// Playlist: the track list read from the playlist file, and its shuffle.
#pragma once

#include <cstdint>

constexpr int TRACK_SLOTS = 4096;

// The entries, each a private copy of one playlist line (or of a 249-character
// piece of a longer one), used as file paths. Filled from index 0 up.
extern char* track_list[TRACK_SLOTS];
extern int track_count;

// Reads the playlist at path into the track list. Returns -2 when it cannot
// be opened (nothing printed), otherwise the new track_count.
int load_playlist(const char* path);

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
