// Names from outside (paths, hosts), shown so that a terminal only displays them.
#include "platform/platform.h"

namespace {

// C0, DEL and C1 controls (alone, or as UTF-8 characters) and bytes that
// are no part of a UTF-8 character written as \xHH with escape, else left
// out; everything else as it is.
std::string without_controls(const std::string& text, bool escape_them) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  auto escape = [&](unsigned char b) {
    if (escape_them) out += {'\\', 'x', HEX[b >> 4], HEX[b & 15]};
  };
  for (std::size_t i = 0; i < size;) {
    unsigned char b = p[i];
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    bool whole = b >= 0xC2 && b <= 0xF4 && i + length <= size;
    for (std::size_t k = 1; whole && k < length; ++k) whole = (p[i + k] & 0xC0) == 0x80;
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    if (whole && length > 2) {
      unsigned char second = p[i + 1];
      whole = !(b == 0xE0 && second < 0xA0) && !(b == 0xED && second > 0x9F) && !(b == 0xF0 && second < 0x90) &&
              !(b == 0xF4 && second > 0x8F);
    }
    if (whole) {
      // U+0080 to U+009F are the C1 controls.
      if (length == 2 && b == 0xC2 && p[i + 1] <= 0x9F) {
        escape(p[i + 1]);
      } else {
        out.append(text, i, length);
      }
      i += length;
      continue;
    }
    // A byte that begins no character: 0x80 to 0x9F alone are C1 controls to
    // a terminal in 8-bit mode, and any other (a Latin-1 name) would make the
    // whole output binary to grep and the journal.
    if (b < 0x20 || b >= 0x7F) {
      escape(b);
    } else {
      out.push_back(static_cast<char>(b));
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string escape_controls(const std::string& text) { return without_controls(text, true); }

std::string remove_controls(const std::string& text) { return without_controls(text, false); }
