// Box headers and the AudioSpecificConfig.
#include "mp4/mp4.h"

#include "aac/aac.h"

namespace {

// Decodes two binary layouts of MP4: the bit-packed audio configuration and the header of a box.
// The configuration's helpers share one bit cursor, so they must be called in field order; running
// out of bits is noted in the cursor and judged once, after the last field.
constexpr int OBJECT_SBR = 5;
constexpr int OBJECT_PS = 29;
constexpr int OBJECT_ER_BSAC = 22;

// Big-endian bits from a buffer; reading past its end sets over.
struct Bits {
  const unsigned char* data;
  std::size_t size;
  std::size_t at = 0;  // in bits
  bool over = false;

  // Takes the highest bit first. Bytes 0x12 0x10 give 5 bits = 2, then 4 bits = 4, then 4 bits =
  // 2.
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
  // 31 is an escape: type 42 is stored as 31, then 10 in six bits.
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
      if (ADTS_SAMPLE_RATE_HZ[i] == *rate) return i;
    }
    return -1;
  }
  *rate = index < 13 ? ADTS_SAMPLE_RATE_HZ[index] : 0;
  return index < 13 ? index : -1;
}

}  // namespace

// Returns an empty string on success; otherwise the reason, with *config left untouched.
std::string read_audio_specific_config(const unsigned char* data, std::size_t size,
                                       AacConfig* config) {
  Bits bits{data, size};
  AacConfig c;
  c.object_type = object_type(bits);
  int rate = 0;
  c.sample_rate_index = rate_index(bits, &rate);
  c.sample_rate_hz = rate;
  c.output_rate_hz = rate;
  c.channels = static_cast<int>(bits.take(4));
  if (c.object_type == OBJECT_SBR || c.object_type == OBJECT_PS) {
    // Explicit signalling: the first rate is the core's, the extension's follows.
    c.sbr = true;
    c.ps = c.object_type == OBJECT_PS;
    int extension_rate = 0;
    // The index is dropped: an extension rate outside the ADTS table is no ground for refusal.
    rate_index(bits, &extension_rate);
    c.output_rate_hz = extension_rate;
    c.object_type = object_type(bits);
    if (c.object_type == OBJECT_ER_BSAC) bits.take(4);
  }
  // Must precede the other checks, since missing bits read as zero and would be reported as a
  // wrong type or channel count.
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

// On false, box may already be partly filled.
bool read_box_header(const unsigned char* data, std::size_t available, std::int64_t room,
                     BoxHeader* box) {
  if (available < 8 || room < 8) return false;
  std::uint64_t size = read_big_endian(data, 4);
  box->type = static_cast<std::uint32_t>(read_big_endian(data + 4, 4));
  box->header_bytes = 8;
  if (size == 1) {
    if (available < 16 || room < 16) return false;
    size = read_big_endian(data + 8, 8);
    box->header_bytes = 16;
  } else if (size == 0) {
    size = static_cast<std::uint64_t>(room);
  }
  // Comparing unsigned keeps a 64-bit size with its top bit set from turning negative. A size
  // below the header's, such as 4, is refused too.
  if (size < static_cast<std::uint64_t>(box->header_bytes) ||
      size > static_cast<std::uint64_t>(room)) {
    return false;
  }
  box->size = static_cast<std::int64_t>(size);
  return true;
}
