// Passing over an ID3v2 tag: at the start of a file, or between frames
// where files were joined.
//
// The tag is a 10-byte header ("ID3", two version bytes that are never 0xFF,
// a flags byte and a 28-bit size in four 7-bit bytes), the body of that size,
// and a 10-byte footer when flag bit 4 is set. Cover pictures in the body are
// full of 0xFF bytes, so the frame search must not look inside.
#include "mpeg/mpeg.h"

namespace {

constexpr std::int64_t FOOTER_BYTES = 10;
constexpr unsigned char FOOTER_FLAG = 0x10;

}  // namespace

std::int64_t id3v2_tag_length(const unsigned char* data, std::int64_t size) {
  if (size < ID3V2_HEADER_BYTES) return 0;
  if (data[0] != 'I' || data[1] != 'D' || data[2] != '3') return 0;
  if (data[3] == 0xFF || data[4] == 0xFF) return 0;
  std::int64_t body = 0;
  for (int i = 6; i < 10; ++i) {
    if (data[i] & 0x80) return 0;
    body = (body << 7) | data[i];
  }
  std::int64_t length = ID3V2_HEADER_BYTES + body + ((data[5] & FOOTER_FLAG) ? FOOTER_BYTES : 0);
  return length < size ? length : size;
}
