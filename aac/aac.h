// AAC in ADTS frames: reading and writing the frame header, and walking a
// file's frames through a bounded window. Each frame says its own length and
// how many raw data blocks of 1024 samples it holds; its sample rate is the
// AAC core's (half the output rate of HE-AAC, whose frames then play twice
// the samples: the playing time comes out the same).
//
// The header, 7 bytes (9 with a CRC; bits numbered 7..0 within each byte):
//   byte 0: 1111 1111            sync
//   byte 1: 1111 ILLP            I MPEG version (0 MPEG-4, 1 MPEG-2), LL layer (always 0),
//                                P 1 when no CRC follows
//   byte 2: OOSS SSXC            OO object type - 1, SSSS sampling-frequency index,
//                                X private, C channel configuration's high bit
//   byte 3: CCxx xxLL            its two low bits, four flags, frame length's bits 12-11
//   byte 4: LLLL LLLL            frame length's bits 10-3
//   byte 5: LLLF FFFF            frame length's bits 2-0, buffer fullness's high bits
//   byte 6: FFFF FFRR            buffer fullness's low bits, raw data blocks - 1
// A CRC-protected frame of several raw data blocks carries their positions
// (16 bits each but the first) and the CRC after the header.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct AdtsHeader {
  int mpeg2 = 0;             // 1 when the ID bit says MPEG-2
  int protected_by_crc = 0;  // 1 when a CRC follows the header
  int object_type = 0;       // 1 AAC Main, 2 AAC LC, 3 SSR, 4 LTP
  int sampling_index = 0;    // 0 to 12
  int channel_config = 0;    // 0: in the stream (a program config element); 7: 8 channels
  int frame_length = 0;      // bytes, header included
  int raw_blocks = 0;        // 1 to 4
  int header_length = 0;     // 7, or 9 or more with a CRC
};

// [sampling_index], Hz.
extern const int ADTS_SAMPLE_RATE_HZ[13];
constexpr int ADTS_SAMPLES_PER_BLOCK = 1024;
constexpr int ADTS_LONGEST_FRAME = 8191;
constexpr int ADTS_HEADER_BYTES = 7;  // without CRC

// Reads the header at data, within size bytes. False when fewer than 7 bytes
// are there, the sync or layer is wrong, the sampling-frequency index is
// reserved (13 to 15), or the frame is too short for its own header.
bool read_adts_header(const unsigned char* data, std::int64_t size, AdtsHeader* header);

// The sample rate and channels of a channel configuration; 0 when unknown.
int adts_channels(int channel_config);

// Writes a 7-byte header without CRC, of one raw data block, for an access
// unit of payload_length bytes (at least 1) of the given object type (1 to 4),
// sampling-frequency index (0 to 12) and channel configuration (0 to 7).
// Returns false (out untouched) when any of them is out of range or the
// frame would pass ADTS_LONGEST_FRAME.
bool write_adts_header(int object_type, int sampling_index, int channel_config,
                       int payload_length, unsigned char out[ADTS_HEADER_BYTES]);

// Whether data, the start of a file past any ID3v2 tag (total: the bytes from
// there to the file's end), holds ADTS audio: three frames of one sampling
// rate back to back, or fewer that end exactly at the file's end. Pure.
bool holds_adts_audio(const unsigned char* data, std::int64_t size, std::int64_t total);

// What the start of an ADTS stream says: the first frame's rate and
// channels, the average bitrate over the whole frames in data.
struct AdtsSummary {
  int bitrate_kbps = 0;
  int sample_rate_hz = 0;
  int channels = 0;
  int object_type = 0;
};
AdtsSummary summarise_adts(const unsigned char* data, std::int64_t size);

// A walk through a file's ADTS frames.
struct AdtsWalk {
  std::int64_t pos = 0;
  std::int64_t end = 0;          // where the audio ends (before trailing tags, or the size)
  bool bad_header_told = false;  // "bad adts header!" is printed once per file
  AdtsHeader last;               // the header of the last frame found
  bool in_step = false;          // pos is where the last frame found ended
};

struct AdtsFrame {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int samples = 0;
  int rate_hz = 0;
};

AdtsWalk start_adts_walk(std::int64_t from, std::int64_t end);

// Finds the next frame from the walk's position, sliding the window forward
// but keeping its bytes from keep on where they fit. A header right after
// the last frame counts; one found by a search counts when another follows
// it at its end, or its frame ends at the audio's end; bytes
// between frames are passed over, with "bad adts header!" once per walk. A
// frame that claims more than the data holds ends at the data's end. Returns
// false once no frame is left. A window of less than twice a frame and a
// header (16400 bytes) cannot always show the next header: a header found
// by a search then counts without it.
bool next_adts_frame(AdtsWalk* walk, FileWindow* file, std::int64_t keep, AdtsFrame* frame);
