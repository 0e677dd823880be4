// MPEG audio framing: finding the next frame header in a buffer held in
// memory, decoding it and computing the frame's length. Runs in place, with
// no allocation and no copying.
//
// The four header bytes (bits numbered 7..0 within each byte):
//   byte 0: 1111 1111                     sync
//   byte 1: 111V VLLE   VV version code (3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved)
//                       LL layer code (3 Layer I, 2 Layer II, 1 Layer III, 0 reserved)
//                       E  0 when a check word follows the header
//   byte 2: BBBB SSPX   bitrate index, sample-rate index (3 reserved), padding, private
//   byte 3: MMmm COEE   mode (3 single channel), mode extension, copyright,
//                       original, emphasis
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct FrameHeader {
  int layer;              // 1, 2 or 3
  int version;            // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
  int error_protection;   // 1 when a check word follows the header
  int bitrate_index;      // 0 to 15
  int sample_rate_index;  // 0 to 2 (3 is reserved and never decoded)
  int padding;
  int private_bit;
  int mode;               // 3 is a single channel
  int mode_extension;
  int copyright_bit;
  int original_bit;
  int emphasis;
  int channels;           // 1 when mode is 3, else 2
};

// The last header decoded by find_frame and its bitrate in kbit/s (0 for the
// free-format index 0 and the forbidden index 15).
// Each thread that walks frames (the stream, the reader, a feed, a
// conversion's look at a file) has its own.
extern thread_local constinit FrameHeader frame_header;
extern thread_local constinit int frame_kbps;

// [version][layer - 1][bitrate_index 0..14], kbit/s.
extern const int BITRATE_KBPS[3][3][15];
// [version][sample_rate_index], Hz; index 3 holds 0.
extern const int SAMPLE_RATE_HZ[3][4];
// [version][layer], samples in one frame; layer 0 holds 0.
extern const unsigned SAMPLES_PER_FRAME[3][4];

// Finds the first frame header at or after data within remaining bytes.
// A sync whose version, layer or sample-rate code is reserved is not a
// header: the search goes on at the next byte. On success decodes it into
// frame_header and frame_kbps, stores the frame's length in *length and
// returns the header's position. Returns nullptr with *length = -1 when no
// header lies wholly within the range (remaining negative included).
const unsigned char* find_frame(const unsigned char* data, std::int64_t remaining, int* length);

// The length in bytes of the frame that header describes, padding included;
// 1 when the sample rate is unknown.
int frame_length(const FrameHeader& header);

// The playing time of the frame that header describes, in milliseconds:
// its samples at its sample rate; 0 when the sample rate is unknown. Exact
// for every frame, padded or not, so VBR streams keep time as CBR ones do.
double frame_duration_ms(const FrameHeader& header);

// The longest free-format frame searched for: MPEG-2.5 Layer II at 8000 Hz
// and 640 kbit/s, padded, is 11521 bytes.
constexpr int FREE_FORMAT_LONGEST = 11524;

// The length of the free-format frame (bitrate index 0) whose header is at
// data: the distance to the next header of the same version, layer, sample
// rate and channel mode within remaining bytes (at most FREE_FORMAT_LONGEST
// on). learned, the unpadded length of the stream's previous free-format
// frame (0 if none), is tried first, so that a false sync inside the frame
// cannot cut it short. Returns -1 when data holds no free-format header, when
// no such next header lies within the range, or when the next one is too
// close for a frame to hold its header and side information (a run of bare
// headers is no audio). Reads only; frame_header is left alone.
int free_format_length(const unsigned char* data, std::int64_t remaining, int learned);

// Whether the four bytes at next are a header that can follow the one at
// first in a stream: the same version, layer and sample rate, and a bitrate
// index that is neither free format nor the forbidden 15 (first's itself may
// be anything). Reads only; frame_header is left alone.
bool header_follows(const unsigned char* first, const unsigned char* next);

// The bytes that the padding bit adds to the frame header describes: 4 in
// Layer I (one slot), 1 in the other layers, 0 without the bit.
int padding_bytes(const FrameHeader& header);

// The length of an ID3v2 tag (header, body and footer) at the start of data
// (of which its ID3V2_HEADER_BYTES are read), never more than size; 0 when
// data does not begin with one.
constexpr int ID3V2_HEADER_BYTES = 10;
std::int64_t id3v2_tag_length(const unsigned char* data, std::int64_t size);

// How many of a frame's first bytes show whether it is an information frame.
constexpr int INFORMATION_FRAME_REACH = 4 + 2 + 32 + 4;

// Whether the frame at frame (length bytes, of which at least the first
// min(length, INFORMATION_FRAME_REACH) are given) that header describes is
// an encoder's information frame: lame's "Xing" or "Info" after the side
// information of Layer III, or Fraunhofer's "VBRI". It holds no audio, only
// counts of the file's frames and bytes, which a player takes for the
// length of the whole stream.
bool is_information_frame(const unsigned char* frame, int length, const FrameHeader& header);

// What a stream's start says about its audio; 0 where nothing is known.
struct AudioSummary {
  int bitrate_kbps = 0;
  int sample_rate_hz = 0;
  int channels = 0;
};

// Summarises the audio in data, the start of a file past any ID3v2 tag. The
// sample rate and channels are the first frame's (a frame that another
// follows, so a false sync in junk before the audio is passed over). The
// bitrate: a Xing or VBRI header's whole-file average; the first frame's own
// for a CBR file (lame's Info header, or one bitrate in every frame here);
// else the average over the whole frames in data. Pure; all 0 without a frame.
AudioSummary summarise_audio(const unsigned char* data, std::int64_t size);

// A walk through a file's MPEG audio, frame by frame, read through a window.
struct MpegWalk {
  std::int64_t pos = 0;           // where the search goes on
  std::int64_t end = 0;           // where the audio ends (before trailing tags, or the size)
  bool bad_header_told = false;   // "bad mpeg header!" is printed once per file
  int free_format_learned = 0;    // the unpadded length of the last free-format frame
  bool in_step = false;           // pos is where the last frame found ended
};

// One frame: the file bytes [start, end) and the samples it plays at rate_hz.
struct MpegFrame {
  std::int64_t start = 0;
  std::int64_t end = 0;
  unsigned samples = 0;
  int rate_hz = 0;
  bool information = false;  // an encoder's information frame (is_information_frame)
};

// The walk from `from` (past a leading tag) to `end`.
MpegWalk start_mpeg_walk(std::int64_t from, std::int64_t end);

// Finds the next frame from the walk's position, sliding the window forward
// but keeping its bytes from keep on where they fit. A header right where
// the last frame ended counts; one found by a search (the walk's first, or
// after bytes passed over) counts when another header follows it at its end
// (header_follows), or its frame ends exactly at the audio's end: a false
// sync in junk or in a picture has none behind it. An ID3v2 tag found
// between frames (files joined, each with its tag) is passed over whole by
// its length. Bytes that hold no frame are passed over; a free-format header
// whose frame cannot be measured prints "bad mpeg header!" (once per walk).
// A frame that claims more than the data holds ends at the data's end.
// Returns false once no frame is left (or the file was cut); frame_header
// then holds the last header decoded.
bool next_mpeg_frame(MpegWalk* walk, FileWindow* file, std::int64_t keep, MpegFrame* frame);

// Whether data, the start of a file past any ID3v2 tag (total: the bytes from
// there to the file's end), holds MPEG audio: a run of three frames of one
// version, layer and sample rate back to back, or fewer that end exactly at
// the file's end. A false sync in text or noise is no run. Pure.
bool holds_mpeg_audio(const unsigned char* data, std::int64_t size, std::int64_t total);

// A gain applied to a Layer III frame without decoding it: every granule's
// global_gain moves by steps of 1.5 dB, held within 0 to 255; a granule that
// codes no bits (silence, an encoder's information frame) is left alone.
// Writes the frame's header, check word (set again) and side information,
// changed, to out (at most MPEG_GAIN_BYTES) and returns their length: the
// frame then goes out as out followed by its own bytes from there on.
// Returns 0, writing nothing that matters, when the frame is no Layer III
// frame, size does not hold its side information, or nothing changes.
constexpr int MPEG_GAIN_BYTES = 4 + 2 + 32;
int gain_mpeg_frame(const unsigned char* frame, std::int64_t size, int steps, unsigned char* out);

// The side information's length of the Layer III frame whose header is at
// header, or 0 for any other frame.
int layer3_side_info_bytes(const unsigned char* header);

// The global_gain of granule-and-channel index (granule * channels +
// channel) of the Layer III frame at frame; -1 when there is none.
int mpeg_global_gain(const unsigned char* frame, std::int64_t size, int index);

// Whether the Layer III frame at frame has a check word that holds.
bool mpeg_check_word_holds(const unsigned char* frame, std::int64_t size);
