// A gain in an Opus stream's header: OpusHead's output gain (bytes 16 and
// 17 of the packet, a signed number of 1/256 dB, little-endian) is applied by
// every decoder to all it plays, so a track's loudness moves exactly, with no
// audio changed.
#include "ogg/ogg_audio.h"

#include <ogg/ogg.h>

#include <cstring>

namespace {

constexpr int GAIN_AT = 16;
constexpr std::int64_t OPUS_HEAD_BYTES = 19;

}  // namespace

int gain_opus_head_page(const unsigned char* header, std::int64_t header_length, const unsigned char* body,
                        std::int64_t body_length, int gain_q8, unsigned char* out) {
  if (gain_q8 == 0 || header_length < OGG_HEADER_BYTES || (header[5] & 2) == 0) return 0;
  if (body_length < OPUS_HEAD_BYTES || header_length + body_length > OPUS_HEAD_PAGE_MOST) return 0;
  if (std::memcmp(body, "OpusHead", 8) != 0 || ogg_first_packet_size(header) != body_length) return 0;
  std::memcpy(out, header, static_cast<std::size_t>(header_length));
  unsigned char* head = out + header_length;
  std::memcpy(head, body, static_cast<std::size_t>(body_length));
  int gain = static_cast<std::int16_t>(head[GAIN_AT] | (head[GAIN_AT + 1] << 8)) + gain_q8;
  gain = gain < -32768 ? -32768 : gain > 32767 ? 32767 : gain;
  head[GAIN_AT] = static_cast<unsigned char>(gain & 0xFF);
  head[GAIN_AT + 1] = static_cast<unsigned char>((gain >> 8) & 0xFF);
  ogg_page view{};
  view.header = out;
  view.header_len = static_cast<long>(header_length);
  view.body = head;
  view.body_len = static_cast<long>(body_length);
  ogg_page_checksum_set(&view);
  return static_cast<int>(header_length + body_length);
}

int opus_head_gain(const unsigned char* body, std::int64_t body_length) {
  if (body_length < OPUS_HEAD_BYTES || std::memcmp(body, "OpusHead", 8) != 0) return 0;
  return static_cast<std::int16_t>(body[GAIN_AT] | (body[GAIN_AT + 1] << 8));
}
