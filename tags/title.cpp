// The title shown to listeners, from the tags' fields or the file's name.
#include "tags/tags.h"

#include <cstring>

namespace {

constexpr std::size_t ID3V1_BYTES = 128;

// Text in UTF-8 with control characters (C0, DEL and C1) left out and bytes
// that are no UTF-8 taken as ISO-8859-1, as file names often are.
std::string clean(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    unsigned char b = p[i];
    std::size_t length = 1;
    std::uint32_t c = b;
    if (b >= 0x80) {
      length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      bool valid = length >= 2 && i + length <= size && b >= 0xC2 && b <= 0xF4;
      c = valid ? (b & (0x7F >> length)) : 0;
      for (std::size_t k = 1; valid && k < length; ++k) {
        valid = (p[i + k] & 0xC0) == 0x80;
        c = (c << 6) | (p[i + k] & 0x3F);
      }
      valid = valid && !(length == 3 && c < 0x800) && !(length == 4 && (c < 0x10000 || c > 0x10FFFF)) &&
              !(c >= 0xD800 && c <= 0xDFFF);
      if (!valid) {  // ISO-8859-1, where 0x80 to 0x9F are control characters
        if (b >= 0xA0) {
          out.push_back(static_cast<char>(0xC0 | (b >> 6)));
          out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
        i += 1;
        continue;
      }
    }
    bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control) out.append(text, i, length);
    i += length;
  }
  std::size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  std::size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

// Cut to TITLE_MAX_BYTES before a character, never inside one.
std::string cut(std::string text) {
  if (text.size() <= TITLE_MAX_BYTES) return text;
  std::size_t end = TITLE_MAX_BYTES;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string latin1_field(const unsigned char* p, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size && p[i] != 0; ++i) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  std::size_t end = out.find_last_not_of(' ');
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

// The file's name without its folder and its extension.
std::string name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string name = slash != nullptr ? slash + 1 : path;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

TagText id3v1_text(const unsigned char* data, std::size_t size) {
  TagText text;
  if (size < ID3V1_BYTES) return text;
  const unsigned char* tag = data + size - ID3V1_BYTES;
  if (std::memcmp(tag, "TAG", 3) != 0) return text;
  text.title = latin1_field(tag + 3, 30);
  text.artist = latin1_field(tag + 33, 30);
  return text;
}

std::string track_title(const TagText& id3v2, const TagText& id3v1, const char* path) {
  std::string title = clean(id3v2.title);
  if (title.empty()) title = clean(id3v1.title);
  if (title.empty()) return cut(clean(name_of(path != nullptr ? path : "")));
  std::string artist = clean(id3v2.artist);
  if (artist.empty()) artist = clean(id3v1.artist);
  return cut(artist.empty() ? title : artist + " - " + title);
}
