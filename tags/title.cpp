// The title shown to listeners, from the tags' fields or the file's name.
#include "tags/tags.h"

#include <cstring>
#include <utility>
#include <vector>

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

// A format read into its fields and the text around them: texts[k] comes
// before fields[k], texts.back() after the last field.
struct Layout {
  std::vector<int> fields;  // into the values: artist, title, album, file name
  std::vector<std::string> texts{""};
};

Layout layout_of(const std::string& format) {
  Layout layout;
  const char* letters = "atAf";
  for (std::size_t i = 0; i < format.size(); ++i) {
    char next = i + 1 < format.size() ? format[i + 1] : '\0';
    const char* which = format[i] == '%' && next != '\0' ? std::strchr(letters, next) : nullptr;
    if (which != nullptr) {
      layout.fields.push_back(static_cast<int>(which - letters));
      layout.texts.emplace_back();
      ++i;
    } else {
      layout.texts.back().push_back(format[i]);
      if (format[i] == '%' && next == '%') ++i;
    }
  }
  return layout;
}

// Whether field k stands in brackets of its own: the text before it ends with
// an opening bracket and the text after it begins with the one that closes it.
bool bracketed(const Layout& layout, std::size_t k) {
  const std::string& before = layout.texts[k];
  const std::string& after = layout.texts[k + 1];
  if (before.empty() || after.empty()) return false;
  static const char OPENING[] = "([{<";
  static const char CLOSING[] = ")]}>";
  const char* opening = std::strchr(OPENING, before.back());
  return before.back() != '\0' && opening != nullptr && after.front() == CLOSING[opening - OPENING];
}

// The format filled in. Between two fields the text is a joiner, less the
// brackets of a bracketed field beside it. A missing field leaves out its
// brackets and one joiner: the one after it (the one before it for the
// last field, or for a bracketed field, which belongs to the field before).
std::string lay_out(const std::string& format, const std::string (&values)[4]) {
  Layout layout = layout_of(format);
  std::size_t n = layout.fields.size();
  std::vector<bool> in_brackets(n);
  for (std::size_t k = 0; k < n; ++k) in_brackets[k] = bracketed(layout, k);
  // Per text: the closing bracket at its head and the opening one at its end,
  // each kept or not, and whether its joiner is kept.
  std::vector<bool> head_kept(n + 1, true), tail_kept(n + 1, true), joiner_kept(n + 1, true);
  for (std::size_t k = 0; k < n; ++k) {
    if (!values[layout.fields[k]].empty()) continue;
    if (in_brackets[k]) tail_kept[k] = head_kept[k + 1] = false;
    // Back or on past joiners already left out for missing fields beside it.
    auto leave_out_joiner = [&](bool backwards) {
      std::size_t at = backwards ? k : k + 1;
      for (;;) {
        if (at == 0 || at == n) return false;
        if (joiner_kept[at]) {
          joiner_kept[at] = false;
          return true;
        }
        std::size_t beyond = backwards ? at - 1 : at;  // the field on the far side
        if (!values[layout.fields[beyond]].empty()) return false;
        at = backwards ? at - 1 : at + 1;
      }
    };
    bool backwards_first = in_brackets[k] || k + 1 == n;
    if (!leave_out_joiner(backwards_first)) leave_out_joiner(!backwards_first);
  }
  std::string out;
  for (std::size_t k = 0; k <= n; ++k) {
    const std::string& text = layout.texts[k];
    std::size_t head = k >= 1 && in_brackets[k - 1] ? 1 : 0;
    std::size_t tail = k < n && in_brackets[k] ? 1 : 0;
    if (head + tail > text.size()) tail = 0;
    if (head > 0 && head_kept[k]) out += text.substr(0, head);
    if (joiner_kept[k]) out += text.substr(head, text.size() - head - tail);
    if (tail > 0 && tail_kept[k]) out += text.substr(text.size() - tail);
    if (k < n) out += values[layout.fields[k]];
  }
  return out;
}

}  // namespace

TagText id3v1_text(const unsigned char* data, std::size_t size) {
  TagText text;
  if (size < ID3V1_BYTES) return text;
  const unsigned char* tag = data + size - ID3V1_BYTES;
  if (std::memcmp(tag, "TAG", 3) != 0) return text;
  text.title = latin1_field(tag + 3, 30);
  text.artist = latin1_field(tag + 33, 30);
  text.album = latin1_field(tag + 63, 30);
  return text;
}

std::string track_title(const TagText& id3v2, const TagText& id3v1, const char* path,
                        const std::string& format, const std::string& fallback) {
  const char* where = path != nullptr ? path : "";
  auto field = [](const std::string& first, const std::string& second) {
    std::string text = clean(first);
    return text.empty() ? clean(second) : text;
  };
  const std::string title = field(id3v2.title, id3v1.title);
  const std::string file_name = clean(name_of(where));
  std::string last_resort = clean(fallback);
  if (last_resort.empty()) last_resort = file_name;
  if (title.empty() && format.find("%t") != std::string::npos) return cut(last_resort);
  const std::string values[] = {field(id3v2.artist, id3v1.artist), title, field(id3v2.album, id3v1.album),
                                file_name};
  std::string laid_out = lay_out(format, values);
  std::string out = clean(laid_out);
  return cut(out.empty() ? last_resort : out);
}

std::string clean_title(const std::string& text) { return cut(clean(text)); }
