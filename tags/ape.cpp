// Reading the loudness items of an APEv2 tag (as mp3gain writes them), on bytes.
//
// The tag ends with a 32-byte footer: "APETAGEX", version (32), the size of
// the items and footer (32), the item count (32), flags (32), 8 reserved
// bytes; numbers little-endian. Each item: its value's size (32), flags
// (32), a key of ASCII ended by a NUL, the value (UTF-8 text for these).
#include "tags/tags.h"

#include <cstring>

namespace {

constexpr int ITEMS_MAX = 256;

std::uint32_t little32(const unsigned char* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

GainText ape_gain_text(const unsigned char* tag, std::size_t size) {
  GainText gain;
  if (size < APE_FOOTER_BYTES) return gain;
  const unsigned char* footer = tag + size - APE_FOOTER_BYTES;
  if (std::memcmp(footer, "APETAGEX", 8) != 0) return gain;
  std::uint32_t claimed = little32(footer + 12);
  std::uint32_t count = little32(footer + 16);
  if (claimed < APE_FOOTER_BYTES || claimed > size) return gain;
  const unsigned char* at = footer - (claimed - APE_FOOTER_BYTES);
  for (std::uint32_t i = 0; i < count && i < ITEMS_MAX; ++i) {
    std::size_t left = static_cast<std::size_t>(footer - at);
    if (left < 9) break;
    std::uint32_t value_size = little32(at);
    std::uint32_t flags = little32(at + 4);
    const unsigned char* key = at + 8;
    const void* nul = std::memchr(key, 0, left - 8);
    if (nul == nullptr) break;
    std::size_t key_size = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - key);
    std::size_t value_at = 8 + key_size + 1;
    if (value_size > left - value_at) break;
    // Bits 1-2 of the flags: 0 for UTF-8 text; binary items (covers) are passed over.
    if (((flags >> 1) & 3) == 0) {
      take_gain_field(&gain, std::string(reinterpret_cast<const char*>(key), key_size),
                      std::string(reinterpret_cast<const char*>(at + value_at), value_size));
    }
    at += value_at + value_size;
  }
  return gain;
}
