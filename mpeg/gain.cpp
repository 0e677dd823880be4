// A gain applied to Layer III frames without decoding them: every granule's
// global_gain, in the side information right after the header (and its
// check word), scales that granule's and channel's whole spectrum by
// 2^(1/4) a step, 1.5 dB. Only those 8-bit fields change; the frame's
// length and its main data stay as they are.
//
// The side information, bit by bit:
//   MPEG-1:     main_data_begin 9, private 5 (mono) or 3, scfsi 4 per
//               channel, then 2 granules x channels of 59 bits each
//   MPEG-2/2.5: main_data_begin 8, private 1 (mono) or 2, then 1 granule x
//               channels of 63 bits each
// and within each granule and channel: part2_3_length 12, big_values 9,
// global_gain 8, ... The check word, when the header's bit asks for one, is
// CRC-16 (0x8005, from 0xFFFF) over the header's last two bytes and the side
// information.
#include "mpeg/mpeg.h"

int layer3_side_info_bytes(const unsigned char* header) {
  int version_code = (header[1] >> 3) & 3;
  int layer_code = (header[1] >> 1) & 3;
  if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0 || layer_code != 1 || version_code == 1) return 0;
  bool mono = (header[3] >> 6) == 3;
  if (version_code == 3) return mono ? 17 : 32;
  return mono ? 9 : 17;
}

namespace {

constexpr int HEADER_BYTES = 4;
constexpr int CHECK_BYTES = 2;

unsigned bits_at(const unsigned char* p, int bit, int count) {
  unsigned value = 0;
  for (int i = 0; i < count; ++i, ++bit) value = (value << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1u);
  return value;
}

void set_bits(unsigned char* p, int bit, int count, unsigned value) {
  for (int i = count - 1; i >= 0; --i, ++bit) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (bit & 7));
    if ((value >> i) & 1u)
      p[bit >> 3] |= mask;
    else
      p[bit >> 3] &= static_cast<unsigned char>(~mask);
  }
}

unsigned crc16(const unsigned char* p, int length, unsigned crc) {
  for (int i = 0; i < length; ++i) {
    crc ^= static_cast<unsigned>(p[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return crc;
}

// Where a Layer III frame's global_gain fields lie: its side information's
// offset and length, and the bit of the first granule-and-channel's fields
// and the bits between one's and the next's.
struct SideInfo {
  int at = 0;
  int bytes = 0;
  int first_bit = 0;
  int each_bits = 0;
  int fields = 0;  // granules times channels
};

// The layout of the frame at frame; false when it is no Layer III frame or
// size does not hold its side information.
bool side_info_of(const unsigned char* frame, std::int64_t size, SideInfo* info) {
  if (size < HEADER_BYTES) return false;
  info->bytes = layer3_side_info_bytes(frame);
  if (info->bytes == 0) return false;
  info->at = HEADER_BYTES + ((frame[1] & 1) == 0 ? CHECK_BYTES : 0);
  if (size < info->at + info->bytes) return false;
  bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
  int channels = (frame[3] >> 6) == 3 ? 1 : 2;
  info->fields = (mpeg1 ? 2 : 1) * channels;
  info->first_bit = mpeg1 ? 9 + (channels == 1 ? 5 : 3) + 4 * channels : 8 + (channels == 1 ? 1 : 2);
  info->each_bits = mpeg1 ? 59 : 63;
  return true;
}

// The check word over the header's last two bytes and the side information.
unsigned check_word(const unsigned char* frame, const SideInfo& info) {
  return crc16(frame + info.at, info.bytes, crc16(frame + 2, 2, 0xFFFF));
}

}  // namespace

int gain_mpeg_frame(const unsigned char* frame, std::int64_t size, int steps, unsigned char* out) {
  SideInfo info;
  if (steps == 0 || !side_info_of(frame, size, &info)) return 0;
  int length = info.at + info.bytes;
  for (int i = 0; i < length; ++i) out[i] = frame[i];
  bool changed = false;
  for (int g = 0; g < info.fields; ++g) {
    int at = info.first_bit + g * info.each_bits;
    // A granule of no coded bits is silence at any gain: left alone, so
    // that an encoder's information frame keeps its own check.
    if (bits_at(out + info.at, at, 12) == 0) continue;
    int gain = static_cast<int>(bits_at(out + info.at, at + 21, 8)) + steps;
    gain = gain < 0 ? 0 : gain > 255 ? 255 : gain;
    set_bits(out + info.at, at + 21, 8, static_cast<unsigned>(gain));
    changed = true;
  }
  if (!changed) return 0;
  if (info.at > HEADER_BYTES) {
    unsigned crc = check_word(out, info);
    out[4] = static_cast<unsigned char>(crc >> 8);
    out[5] = static_cast<unsigned char>(crc & 0xFF);
  }
  return length;
}

int mpeg_global_gain(const unsigned char* frame, std::int64_t size, int index) {
  SideInfo info;
  if (!side_info_of(frame, size, &info) || index < 0 || index >= info.fields) return -1;
  return static_cast<int>(bits_at(frame + info.at, info.first_bit + index * info.each_bits + 21, 8));
}

bool mpeg_check_word_holds(const unsigned char* frame, std::int64_t size) {
  SideInfo info;
  if (!side_info_of(frame, size, &info) || info.at == HEADER_BYTES) return false;
  unsigned crc = check_word(frame, info);
  return frame[4] == (crc >> 8) && frame[5] == (crc & 0xFF);
}
