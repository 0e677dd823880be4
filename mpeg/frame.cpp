// Frame header search, decoding and frame lengths.
//
// The tables follow ISO/IEC 11172-3 (MPEG-1) and ISO/IEC 13818-3 (MPEG-2,
// lower sampling frequencies); MPEG-2.5 uses the MPEG-2 bitrates at half the
// MPEG-2 sample rates.
#include "mpeg/mpeg.h"

#include <cstring>

thread_local constinit FrameHeader frame_header{};
thread_local constinit int frame_kbps = 0;

const int BITRATE_KBPS[3][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

const int SAMPLE_RATE_HZ[3][4] = {
    {44100, 48000, 32000, 0},
    {22050, 24000, 16000, 0},
    {11025, 12000, 8000, 0},
};

// Layer III frames of the lower sample rates carry one granule, half as many samples.
const unsigned SAMPLES_PER_FRAME[3][4] = {
    {0, 384, 1152, 1152},
    {0, 384, 1152, 576},
    {0, 384, 1152, 576},
};

namespace {

// Version codes 3, 2, 0 give versions 0, 1, 2; code 1 is reserved.
constexpr int VERSION_OF_CODE[4] = {2, -1, 1, 0};

// Whether the four bytes at p are a header this module can decode: the
// 11-bit sync, and no reserved version, layer or sample-rate code.
bool is_header(const unsigned char* p) {
  if ((p[1] & 0xE0) != 0xE0) return false;
  if (((p[1] >> 3) & 3) == 1) return false;
  if (((p[1] >> 1) & 3) == 0) return false;
  return ((p[2] >> 2) & 3) != 3;
}

void decode(const unsigned char* p, FrameHeader& header) {
  header.version = VERSION_OF_CODE[(p[1] >> 3) & 3];
  header.layer = 4 - ((p[1] >> 1) & 3);
  header.error_protection = (p[1] & 1) == 0;
  header.bitrate_index = p[2] >> 4;
  header.sample_rate_index = (p[2] >> 2) & 3;
  header.padding = (p[2] >> 1) & 1;
  header.private_bit = p[2] & 1;
  header.mode = p[3] >> 6;
  header.mode_extension = (p[3] >> 4) & 3;
  header.copyright_bit = (p[3] >> 3) & 1;
  header.original_bit = (p[3] >> 2) & 1;
  header.emphasis = p[3] & 3;
  header.channels = header.mode == 3 ? 1 : 2;
}

int kbps_of(const FrameHeader& header) {
  if (header.bitrate_index < 0 || header.bitrate_index > 14) return 0;
  return BITRATE_KBPS[header.version][header.layer - 1][header.bitrate_index];
}

}  // namespace

const unsigned char* find_frame(const unsigned char* data, std::int64_t remaining, int* length) {
  *length = -1;
  if (remaining < 4) return nullptr;
  // The last position whose four header bytes lie within the range.
  const unsigned char* last = data + (remaining - 4);
  const unsigned char* p = data;
  while (p <= last) {
    // memchr skips the long stretches; a run of 0xFF bytes is checked in line.
    if (*p != 0xFF) {
      p = static_cast<const unsigned char*>(
          std::memchr(p, 0xFF, static_cast<std::size_t>(last - p) + 1));
      if (p == nullptr) return nullptr;
    }
    if (is_header(p)) {
      decode(p, frame_header);
      frame_kbps = kbps_of(frame_header);
      *length = frame_length(frame_header);
      return p;
    }
    ++p;
  }
  return nullptr;
}

int frame_length(const FrameHeader& header) {
  if (header.version < 0 || header.version > 2 || header.layer < 1 || header.layer > 3 ||
      header.sample_rate_index < 0 || header.sample_rate_index > 3)
    return 1;
  unsigned rate = static_cast<unsigned>(SAMPLE_RATE_HZ[header.version][header.sample_rate_index]);
  if (rate == 0) return 1;
  unsigned bits_per_second = static_cast<unsigned>(kbps_of(header)) * 1000;
  unsigned padding = header.padding ? 1 : 0;
  // Layer I counts 4-byte slots of 32 bits: 384 samples are 12 slots per bit per second.
  if (header.layer == 1) return static_cast<int>((12 * bits_per_second / rate + padding) * 4);
  unsigned samples = SAMPLES_PER_FRAME[header.version][header.layer];
  return static_cast<int>(samples / 8 * bits_per_second / rate + padding);
}

double frame_duration_ms(const FrameHeader& header) {
  if (header.version < 0 || header.version > 2 || header.layer < 1 || header.layer > 3 ||
      header.sample_rate_index < 0 || header.sample_rate_index > 3)
    return 0;
  int rate = SAMPLE_RATE_HZ[header.version][header.sample_rate_index];
  if (rate == 0) return 0;
  return SAMPLES_PER_FRAME[header.version][header.layer] * 1000.0 / rate;
}

int padding_bytes(const FrameHeader& header) {
  if (!header.padding) return 0;
  return header.layer == 1 ? 4 : 1;
}

int free_format_length(const unsigned char* data, std::int64_t remaining, int learned) {
  if (remaining < 4 || data[0] != 0xFF || !is_header(data) || (data[2] >> 4) != 0) return -1;
  FrameHeader header;
  decode(data, header);
  // The same version and layer (byte 1), sample rate (byte 2) and mode (byte 3).
  auto follows = [data](const unsigned char* p) {
    return p[0] == 0xFF && is_header(p) && ((p[1] ^ data[1]) & 0x1E) == 0 &&
           ((p[2] ^ data[2]) & 0x0C) == 0 && ((p[3] ^ data[3]) & 0xC0) == 0;
  };
  if (learned > 0) {
    std::int64_t at = learned + padding_bytes(header);
    if (at <= remaining - 4 && follows(data + at)) return static_cast<int>(at);
  }
  // Header, check word and side information: Layer III's is 17 or 32 bytes
  // in MPEG-1 and 9 or 17 in the others; the bit allocation of Layers I and
  // II takes at least a few bytes per channel.
  int shortest = 4 + (header.error_protection ? 2 : 0);
  if (header.layer == 3) {
    shortest += header.version == 0 ? (header.channels == 1 ? 17 : 32)
                                     : (header.channels == 1 ? 9 : 17);
  } else {
    shortest += 8 * header.channels;
  }
  std::int64_t last = remaining - 4 < FREE_FORMAT_LONGEST ? remaining - 4 : FREE_FORMAT_LONGEST;
  for (std::int64_t at = 1; at <= last; ++at) {
    if (data[at] != 0xFF) {
      const void* next = std::memchr(data + at, 0xFF, static_cast<std::size_t>(last - at) + 1);
      if (next == nullptr) return -1;
      at = static_cast<const unsigned char*>(next) - data;
    }
    if (follows(data + at)) return at >= shortest ? static_cast<int>(at) : -1;
  }
  return -1;
}

bool header_follows(const unsigned char* first, const unsigned char* next) {
  int bitrate_index = next[2] >> 4;
  return next[0] == 0xFF && is_header(next) && ((next[1] ^ first[1]) & 0x1E) == 0 &&
         ((next[2] ^ first[2]) & 0x0C) == 0 && bitrate_index != 0 && bitrate_index != 15;
}
