// Box headers, the AudioSpecificConfig and the ADTS header made from it.
//
// The ADTS header (7 bytes without a check word), bit by bit:
//   12 sync (all ones), 1 ID (0: MPEG-4), 2 layer (0), 1 protection absent (1),
//   2 profile (object type - 1), 4 sampling-frequency index, 1 private,
//   3 channel configuration, 1 original, 1 home, 1 copyright id bit,
//   1 copyright id start, 13 frame length (header included),
//   11 buffer fullness (0x7FF: variable rate), 2 raw data blocks - 1 (0).
#include "mp4/mp4.h"

#include <cstring>

namespace {

const int SAMPLE_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

constexpr int OBJECT_SBR = 5;
constexpr int OBJECT_PS = 29;
constexpr int OBJECT_ER_BSAC = 22;

// Big-endian bits from a buffer; reading past its end sets over.
struct Bits {
  const unsigned char* data;
  std::size_t size;
  std::size_t at = 0;  // in bits
  bool over = false;

  std::uint32_t take(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at >= size * 8) {
        over = true;
        return 0;
      }
      value = (value << 1) | ((data[at / 8] >> (7 - at % 8)) & 1);
      ++at;
    }
    return value;
  }
};

int object_type(Bits& bits) {
  int type = static_cast<int>(bits.take(5));
  if (type == 31) type = 32 + static_cast<int>(bits.take(6));
  return type;
}

// A sampling-frequency index, or for an explicit rate the index of that
// rate (-1 when it has none, as ADTS then cannot carry it).
int rate_index(Bits& bits, int* rate) {
  int index = static_cast<int>(bits.take(4));
  if (index == 15) {
    *rate = static_cast<int>(bits.take(24));
    for (int i = 0; i < 13; ++i) {
      if (SAMPLE_RATES[i] == *rate) return i;
    }
    return -1;
  }
  *rate = index < 13 ? SAMPLE_RATES[index] : 0;
  return index < 13 ? index : -1;
}

std::uint64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

std::string read_audio_specific_config(const unsigned char* data, std::size_t size,
                                       AacConfig* config) {
  Bits bits{data, size};
  AacConfig c;
  c.object_type = object_type(bits);
  int rate = 0;
  c.sample_rate_index = rate_index(bits, &rate);
  c.sample_rate_hz = rate;
  c.channels = static_cast<int>(bits.take(4));
  if (c.object_type == OBJECT_SBR || c.object_type == OBJECT_PS) {
    // Explicit signalling: the first rate is the core's, the extension's follows.
    c.sbr = true;
    c.ps = c.object_type == OBJECT_PS;
    int extension_rate = 0;
    rate_index(bits, &extension_rate);
    c.object_type = object_type(bits);
    if (c.object_type == OBJECT_ER_BSAC) bits.take(4);
  }
  if (bits.over) return "AAC with a cut audio configuration in MP4";
  if (c.object_type == 42) return "xHE-AAC (USAC) audio in MP4, which ADTS cannot carry";
  if (c.object_type < 1 || c.object_type > 4) {
    return "AAC of object type " + std::to_string(c.object_type) +
           " in MP4, which ADTS cannot carry";
  }
  if (c.sample_rate_index < 0) {
    return "AAC at " + std::to_string(rate) + " Hz in MP4, a rate ADTS cannot carry";
  }
  if (c.channels < 1 || c.channels > 7) {
    return "AAC with channel configuration " + std::to_string(c.channels) +
           " in MP4, which ADTS cannot carry";
  }
  *config = c;
  return "";
}

void write_adts_header(const AacConfig& config, std::int64_t payload_bytes, unsigned char out[7]) {
  auto length = static_cast<std::uint32_t>(payload_bytes + ADTS_HEADER_BYTES) & 0x1FFF;
  auto profile = static_cast<unsigned>(config.object_type - 1) & 3;
  auto index = static_cast<unsigned>(config.sample_rate_index) & 15;
  auto channels = static_cast<unsigned>(config.channels) & 7;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no check word
  out[2] = static_cast<unsigned char>((profile << 6) | (index << 2) | (channels >> 2));
  out[3] = static_cast<unsigned char>(((channels & 3) << 6) | (length >> 11));
  out[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
  out[5] = static_cast<unsigned char>(((length & 7) << 5) | 0x1F);  // fullness 0x7FF, high bits
  out[6] = 0xFC;  // the rest of the fullness, one raw data block
}

bool read_box_header(const unsigned char* data, std::size_t available, std::int64_t room,
                     BoxHeader* box) {
  if (available < 8 || room < 8) return false;
  std::uint64_t size = big_endian(data, 4);
  box->type = static_cast<std::uint32_t>(big_endian(data + 4, 4));
  box->header_bytes = 8;
  if (size == 1) {
    if (available < 16 || room < 16) return false;
    size = big_endian(data + 8, 8);
    box->header_bytes = 16;
  } else if (size == 0) {
    size = static_cast<std::uint64_t>(room);
  }
  if (size < static_cast<std::uint64_t>(box->header_bytes) ||
      size > static_cast<std::uint64_t>(room)) {
    return false;
  }
  box->size = static_cast<std::int64_t>(size);
  return true;
}

bool is_mp4(const unsigned char* data, std::size_t size) {
  BoxHeader box;
  return size >= 8 && std::memcmp(data + 4, "ftyp", 4) == 0 &&
         read_box_header(data, size, INT64_MAX, &box) && box.size >= 16;
}
