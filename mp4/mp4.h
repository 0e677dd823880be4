// MP4/M4A files holding AAC: where the AAC track's access units lie, how
// long each plays, and the decoder set-up from which the ADTS header that
// each goes out behind is made (aac/), so that a listener receives a plain
// ADTS stream.
//
// An MP4 file is a sequence of boxes: a 32-bit size (the whole box, header
// included; 1: a 64-bit size follows the type; 0: the box runs to the end of
// its parent), a four-character type, then the body. The AAC track sits at
// moov/trak/mdia: mdhd gives its time scale, hdlr says "soun", and
// minf/stbl holds the sample table: stsd (the sample entry, mp4a, with the
// AudioSpecificConfig in its esds), stsz (sample sizes), stco or co64 (chunk
// offsets), stsc (samples per chunk) and stts (sample durations at the time
// scale). moov may come before the media data or after it.
//
// The box walk (Mp4Scan) is pure: it asks for the bytes it needs, never more
// than MP4_REQUEST_MAX at a time, and notes where the tables lie without
// reading them. Mp4Samples then reads the tables in small pieces as the
// samples are walked, so the memory taken is the same for a file of any
// length (a one-hour M4A has about 155,000 samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The AAC decoder's set-up, as an ADTS header carries it.
struct AacConfig {
  int object_type = 0;        // of the AAC core: 1 Main, 2 LC, 3 SSR, 4 LTP
  int sample_rate_index = 0;  // of the core, 0 (96 kHz) to 12 (7350 Hz)
  int sample_rate_hz = 0;     // the core's rate
  int output_rate_hz = 0;     // what a decoder plays: the extension's rate under SBR
  int channels = 0;           // the channel configuration, 1 to 7
  bool sbr = false;           // HE-AAC: the spectral band replication doubles the core rate
  bool ps = false;            // HE-AAC v2: parametric stereo
};

// Reads an AudioSpecificConfig (ISO/IEC 14496-3): the object type (5 bits,
// 31 escaping to 32 + 6 more), the sampling-frequency index (4 bits, 15
// escaping to an explicit 24-bit rate) and the channel configuration; for
// HE-AAC's explicit signalling (object type 5 or 29) the extension's rate
// index and then the core's object type. Returns an empty string when ADTS
// can carry the audio, else what the audio is, for the line that skips it.
std::string read_audio_specific_config(const unsigned char* data, std::size_t size,
                                       AacConfig* config);

// The longest access unit that a 7-byte ADTS header can frame: its 13-bit
// length counts the header too.
constexpr std::int64_t MP4_SAMPLE_BYTES_MAX = 8191 - 7;

// The unsigned big-endian number in the bytes bytes (at most 8) at p.
inline std::uint64_t read_big_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// One box's header.
struct BoxHeader {
  std::uint32_t type = 0;
  std::int64_t header_bytes = 0;  // 8, or 16 with a 64-bit size
  std::int64_t size = 0;          // the whole box, header included
};

// The four characters as the 32-bit type of a box.
constexpr std::uint32_t box_type(const char (&name)[5]) {
  return (std::uint32_t{static_cast<unsigned char>(name[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(name[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(name[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(name[3])};
}

// Reads the header of a box that begins data (available bytes of it) and may
// run for at most room bytes (to the end of its parent or of the file). A
// size of 0 runs to room. False when available does not hold the header, or
// the size is shorter than the header or runs past room.
bool read_box_header(const unsigned char* data, std::size_t available, std::int64_t room,
                     BoxHeader* box);

// Where one table's entries lie in the file.
struct Mp4Table {
  std::int64_t offset = 0;   // of the first entry
  std::int64_t entries = 0;  // as many as the box holds, never more
  int entry_bytes = 0;
};

// The AAC track: its decoder set-up and its sample table's place.
struct Mp4Track {
  AacConfig config;
  std::uint32_t time_scale = 0;   // units of the sample durations in a second
  std::int64_t sample_count = 0;  // stsz's
  std::uint32_t sample_size = 0;  // every sample's size when stsz gives one, else 0
  std::uint32_t average_bitrate = 0;  // bit/s, from the esds (0 when it says none)
  Mp4Table sizes;                 // stsz's entries (4 bytes), when sample_size is 0
  Mp4Table chunks;                // stco's (4 bytes) or co64's (8 bytes) offsets
  Mp4Table runs;                  // stsc's (first chunk, samples per chunk, entry)
  Mp4Table times;                 // stts's (sample count, duration)
};

// The walk over the boxes up to the end of moov. It asks for length bytes at
// offset; the caller gives them to mp4_scan_feed (fewer when the file ends
// sooner) until length is 0. Then found says whether an AAC track was found
// (the first one), and when not, problem says what the file holds instead,
// for the line that skips it ("fragmented MP4", "Apple Lossless audio in
// MP4", ...). The walk visits at most MP4_BOXES_MAX boxes and descends only
// through moov/trak/mdia/minf/stbl, so it ends on any file.
struct Mp4Scan {
  std::int64_t offset = 0;
  std::int64_t length = 16;
  bool found = false;
  Mp4Track track;
  std::string problem;
  // The walk's own state.
  std::int64_t file_size = 0;
  int stage = 0;
  int depth = 0;
  std::int64_t ends[6] = {};        // where each open box ends
  std::uint32_t types[6] = {};      // and its type
  std::int64_t box_at = 0;          // the box being read
  BoxHeader box;
  int boxes = 0;
  bool fragmented = false;
  bool moov_seen = false;
  // The track being walked.
  bool sound = false;
  bool have_entry = false, have_sizes = false, have_chunks = false, have_runs = false,
       have_times = false;
  std::string track_problem;  // why it cannot be played, when it cannot
  std::string audio_problem;  // the first sound track's, when none is playable
  Mp4Track current;
};

constexpr std::int64_t MP4_REQUEST_MAX = 4096;
constexpr int MP4_BOXES_MAX = 100000;

// Begins a walk over a file of file_size bytes.
void mp4_scan_start(Mp4Scan* scan, std::int64_t file_size);

// Takes the size bytes at scan->offset and moves the walk on; sets length to
// 0 when it is over.
void mp4_scan_feed(Mp4Scan* scan, const unsigned char* bytes, std::size_t size);

// Walks the boxes of the file open as descriptor file (file_size bytes) with
// read_file_at. True with *track set when it holds a playable AAC track; else
// false with *problem set.
bool read_mp4_track(int file, std::int64_t file_size, Mp4Track* track, std::string* problem);

// One access unit: its bytes in the file and its playing time.
struct Mp4Sample {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::uint32_t duration = 0;  // at the track's time scale
};

// The walk over the track's samples in order, reading each table through a
// buffer of MP4_TABLE_PIECE entries as it goes.
constexpr int MP4_TABLE_PIECE = 64;

struct Mp4TableReader {
  Mp4Table table;
  std::int64_t first = 0;  // the index of the entry at bytes[0]
  std::int64_t held = 0;   // entries held
  unsigned char bytes[MP4_TABLE_PIECE * 12] = {};
};

// The most an access unit can play: an AAC frame is 1024 samples at the
// core's rate (2048 output samples under SBR, the same time), and a table's
// odd first or last sample may differ from that, never by a frame. A sample
// whose duration claims more is one of a damaged table: it plays as one
// frame, so that no table can hold the station silent (0xFFFFFFFF units
// would be hours) or rush it.
constexpr std::uint32_t MP4_SAMPLE_FRAMES_MOST = 2;

struct Mp4Samples {
  int file = -1;
  std::int64_t file_size = 0;
  Mp4Track track;
  std::int64_t next = 0;             // the index of the next sample
  std::int64_t chunk = -1;           // the chunk being walked (from 0)
  std::int64_t left_in_chunk = 0;    // its samples still to come
  std::int64_t at = 0;               // the file offset of the next sample in it
  std::int64_t run = 0;              // the stsc entry in force
  std::uint32_t run_samples = 0;     // its samples per chunk
  std::int64_t time_entry = -1;      // the stts entry in force
  std::int64_t time_left = 0;        // its samples still to come
  std::uint32_t duration = 0;        // its duration
  std::int64_t bounded = 0;          // samples that claimed more than the bound
  std::int64_t first_bounded = 0;    // the first of them (from 1), when any
  std::uint32_t first_claim = 0;     // and its duration as claimed
  Mp4TableReader sizes, chunks, runs, times;
};

// Begins the walk over track's samples in the file open as descriptor file.
void mp4_samples_start(Mp4Samples* samples, int file, std::int64_t file_size,
                       const Mp4Track& track);

// The next sample: 1 with *sample set (its duration held to
// MP4_SAMPLE_FRAMES_MOST frames: past it, one frame's, counted in bounded);
// 0 after the last one; -1 when the table cannot go on (it runs out of chunks or durations, a sample lies
// past the end of the file, is empty or longer than ADTS can frame, or a
// table cannot be read), with *problem saying so in a few words.
int mp4_next_sample(Mp4Samples* samples, Mp4Sample* sample, std::string* problem);
