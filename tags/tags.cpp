// Reading titles from ID3v2 and ID3v1 tags, on bytes.
//
// ID3v2: a 10-byte header ("ID3", major version 2 to 4, a revision, flags,
// the size of what follows in four 7-bit bytes), an optional extended header,
// then frames up to the end of that size, with zero padding after the last.
// A frame is an id (3 characters in 2.2, 4 after), a size (3 plain bytes in
// 2.2, 4 plain bytes in 2.3, 4 syncsafe bytes in 2.4, where some writers still
// put plain ones) and, from 2.3 on, two flag bytes. Text frames begin with an
// encoding byte: 0 ISO-8859-1, 1 UTF-16 with a byte-order mark, 2 UTF-16BE,
// 3 UTF-8. Unsynchronisation puts a 0x00 after every 0xFF; it covers the
// whole tag in 2.2 and 2.3 (so frame sizes count the bytes without it) and
// each frame on its own in 2.4.
#include "tags/tags.h"

#include <cstring>
#include <vector>

namespace {

constexpr std::int64_t HEADER_BYTES = 10;
constexpr std::int64_t TEXT_BYTES_MAX = 4096;  // of a text frame; far more than a title needs
constexpr int FRAMES_MAX = 512;               // a tag of more frames is not walked further

enum Stage { HEADER, EXTENDED, FRAME_HEADER, SIZE_CHECK, BODY, WHOLE_TAG, DONE };

constexpr unsigned char TAG_UNSYNC = 0x80;
constexpr unsigned char TAG_EXTENDED = 0x40;  // compression in 2.2, which is not read

int frame_header_bytes(int version) { return version == 2 ? 6 : 10; }

std::int64_t syncsafe(const unsigned char* p) {
  return (std::int64_t{p[0]} << 21) | (std::int64_t{p[1]} << 14) | (std::int64_t{p[2]} << 7) | p[3];
}

std::int64_t plain(const unsigned char* p, int bytes) {
  std::int64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

bool is_frame_id(const unsigned char* p, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    bool ok = (p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

void finish(Id3v2Scan* scan) {
  scan->stage = DONE;
  scan->length = 0;
}

void ask(Id3v2Scan* scan, Stage stage, std::int64_t offset, std::int64_t length) {
  if (length > ID3V2_REQUEST_MAX) length = ID3V2_REQUEST_MAX;
  scan->stage = stage;
  scan->offset = offset;
  scan->length = length;
}

std::vector<unsigned char> without_unsync(const unsigned char* p, std::size_t size) {
  std::vector<unsigned char> out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(p[i]);
    if (p[i] == 0xFF && i + 1 < size && p[i + 1] == 0x00) ++i;
  }
  return out;
}

void append_utf8(std::string* out, std::uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The next UTF-8 character of p[0..size): its code point and length, or a
// length of 0 when the bytes there are no valid UTF-8 (overlong forms and
// surrogates included) or the character is cut off by the end.
int utf8_character(const unsigned char* p, std::size_t size, std::uint32_t* code) {
  unsigned char b = p[0];
  int length;
  std::uint32_t c;
  if (b < 0x80) {
    *code = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (size < static_cast<std::size_t>(length)) return 0;
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return length;
}

void latin1_to_utf8(const unsigned char* p, std::size_t size, std::string* out) {
  for (std::size_t i = 0; i < size && p[i] != 0; ++i) append_utf8(out, p[i]);
}

// The first string of a UTF-8 text; false when it is not valid UTF-8. A
// character cut off by the end of the bytes read is left out.
bool utf8_first_string(const unsigned char* p, std::size_t size, std::string* out) {
  if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    size -= 3;
  }
  std::size_t i = 0;
  while (i < size && p[i] != 0) {
    std::uint32_t c = 0;
    int length = utf8_character(p + i, size - i, &c);
    if (length == 0) {
      bool cut_off = size - i < 4 && p[i] >= 0xC2 && p[i] <= 0xF4;
      if (cut_off) break;
      return false;
    }
    append_utf8(out, c);
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// The first string of a UTF-16 text: a byte-order mark when there is one
// decides, else big_endian. False on a surrogate without its partner.
bool utf16_first_string(const unsigned char* p, std::size_t size, bool big_endian, std::string* out) {
  if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    big_endian = false;
    p += 2;
    size -= 2;
  } else if (size >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
    big_endian = true;
    p += 2;
    size -= 2;
  }
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return big_endian ? (std::uint32_t{p[i]} << 8) | p[i + 1] : (std::uint32_t{p[i + 1]} << 8) | p[i];
  };
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    std::uint32_t c = unit(i);
    if (c == 0) break;
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= size) break;  // the pair is cut off by the end of the bytes read
      std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, c);
  }
  return true;
}

// The first string of a text frame's body in UTF-8; empty when it cannot be read.
std::string frame_text(const unsigned char* body, std::size_t size) {
  std::string out;
  if (size < 1) return out;
  const unsigned char* p = body + 1;
  std::size_t n = size - 1;
  bool ok = true;
  switch (body[0]) {
    case 0: latin1_to_utf8(p, n, &out); break;
    case 1: ok = utf16_first_string(p, n, false, &out); break;
    case 2: ok = utf16_first_string(p, n, true, &out); break;
    case 3: ok = utf8_first_string(p, n, &out); break;
    default: ok = false;
  }
  if (!ok) out.clear();
  return out;
}

bool wanted_title(const Id3v2Scan& scan) {
  return std::strcmp(scan.frame_id, scan.version == 2 ? "TT2" : "TIT2") == 0 && scan.text.title.empty();
}

bool wanted_artist(const Id3v2Scan& scan) {
  return std::strcmp(scan.frame_id, scan.version == 2 ? "TP1" : "TPE1") == 0 && scan.text.artist.empty();
}

bool wanted_album(const Id3v2Scan& scan) {
  return std::strcmp(scan.frame_id, scan.version == 2 ? "TAL" : "TALB") == 0 && scan.text.album.empty();
}

bool wanted_gain(const Id3v2Scan& scan) {
  return scan.want_gain && std::strcmp(scan.frame_id, scan.version == 2 ? "TXX" : "TXXX") == 0;
}

// Where the first string of a text frame's body ends, past its terminator
// (one NUL, or two on a two-byte boundary in UTF-16); size when it has none.
std::size_t first_string_end(const unsigned char* body, std::size_t size) {
  bool wide = body[0] == 1 || body[0] == 2;
  for (std::size_t i = 1; i < size; i += wide ? 2 : 1) {
    if (!wide && body[i] == 0) return i + 1;
    if (wide && i + 1 < size && body[i] == 0 && body[i + 1] == 0) return i + 2;
  }
  return size;
}

// A TXXX frame: its description, then its value, in the body's encoding.
void take_user_text(Id3v2Scan* scan, const unsigned char* body, std::size_t size) {
  if (size < 2) return;
  std::string description = frame_text(body, size);
  std::size_t end = first_string_end(body, size);
  std::vector<unsigned char> value(1, body[0]);
  value.insert(value.end(), body + end, body + size);
  take_gain_field(&scan->gain, description, frame_text(value.data(), value.size()));
}

void next_frame(Id3v2Scan* scan, std::int64_t body_size) {
  scan->frame_at += frame_header_bytes(scan->version) + body_size;
  bool have_all = !scan->want_gain && !scan->text.title.empty() && !scan->text.artist.empty() &&
                  !scan->text.album.empty();
  if (have_all || ++scan->frames >= FRAMES_MAX) {
    finish(scan);
    return;
  }
  ask(scan, FRAME_HEADER, scan->frame_at, frame_header_bytes(scan->version));
}

// The frame's size is settled: read its body if it is wanted, else pass over it.
void take_frame(Id3v2Scan* scan, std::int64_t body_size) {
  std::int64_t body_at = scan->frame_at + frame_header_bytes(scan->version);
  if (body_at + body_size > scan->frames_end) {
    finish(scan);
    return;
  }
  scan->body_size = body_size;
  if ((wanted_title(*scan) || wanted_artist(*scan) || wanted_album(*scan) || wanted_gain(*scan)) &&
      body_size > 0) {
    ask(scan, BODY, body_at, body_size < TEXT_BYTES_MAX ? body_size : TEXT_BYTES_MAX);
    return;
  }
  next_frame(scan, body_size);
}

void read_header(Id3v2Scan* scan, const unsigned char* p, std::size_t size) {
  if (size < HEADER_BYTES || std::memcmp(p, "ID3", 3) != 0) return finish(scan);
  int version = p[3];
  if (version < 2 || version > 4 || p[4] == 0xFF) return finish(scan);
  if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return finish(scan);
  scan->version = version;
  scan->flags = p[5];
  scan->frames_end = HEADER_BYTES + syncsafe(p + 6);
  scan->frame_at = HEADER_BYTES;
  if (version == 2 && (scan->flags & TAG_EXTENDED)) return finish(scan);  // compressed
  if (version < 4 && (scan->flags & TAG_UNSYNC)) {
    ask(scan, WHOLE_TAG, HEADER_BYTES, scan->frames_end - HEADER_BYTES);
    return;
  }
  if (scan->flags & TAG_EXTENDED) {
    ask(scan, EXTENDED, HEADER_BYTES, 4);
    return;
  }
  ask(scan, FRAME_HEADER, scan->frame_at, frame_header_bytes(version));
}

void read_extended_header(Id3v2Scan* scan, const unsigned char* p, std::size_t size) {
  if (size < 4) return finish(scan);
  // 2.3 counts the bytes after the size; 2.4 counts the whole extended header.
  std::int64_t length = scan->version == 3 ? 4 + plain(p, 4) : syncsafe(p);
  if (scan->version == 4 && ((p[0] | p[1] | p[2] | p[3]) & 0x80)) return finish(scan);
  scan->frame_at = HEADER_BYTES + length;
  ask(scan, FRAME_HEADER, scan->frame_at, frame_header_bytes(scan->version));
}

void read_frame_header(Id3v2Scan* scan, const unsigned char* p, std::size_t size) {
  int header = frame_header_bytes(scan->version);
  int id_bytes = scan->version == 2 ? 3 : 4;
  if (scan->frame_at + header > scan->frames_end || size < static_cast<std::size_t>(header)) {
    return finish(scan);
  }
  if (!is_frame_id(p, id_bytes)) return finish(scan);  // padding, or the tag is damaged
  std::memcpy(scan->frame_id, p, static_cast<std::size_t>(id_bytes));
  scan->frame_id[id_bytes] = '\0';
  scan->frame_flags = scan->version == 2 ? 0 : p[9];
  if (scan->version == 2) return take_frame(scan, plain(p + 3, 3));
  if (scan->version == 3) return take_frame(scan, plain(p + 4, 4));

  // 2.4: syncsafe, unless the bytes cannot be syncsafe or the syncsafe
  // reading lands where no frame begins while the plain one fits.
  std::int64_t as_plain = plain(p + 4, 4);
  if ((p[4] | p[5] | p[6] | p[7]) & 0x80) return take_frame(scan, as_plain);
  std::int64_t as_syncsafe = syncsafe(p + 4);
  if (as_syncsafe == as_plain) return take_frame(scan, as_syncsafe);
  std::int64_t syncsafe_end = scan->frame_at + header + as_syncsafe;
  std::int64_t plain_end = scan->frame_at + header + as_plain;
  if (syncsafe_end > scan->frames_end) {
    return take_frame(scan, plain_end <= scan->frames_end ? as_plain : as_syncsafe);
  }
  if (scan->frames_end - syncsafe_end < header) return take_frame(scan, as_syncsafe);
  scan->body_size = as_syncsafe;
  scan->plain_size = as_plain;
  ask(scan, SIZE_CHECK, syncsafe_end, header);
}

void read_size_check(Id3v2Scan* scan, const unsigned char* p, std::size_t size) {
  std::int64_t as_syncsafe = scan->body_size;
  std::int64_t as_plain = scan->plain_size;
  bool frame_follows = size >= 4 && (p[0] == 0 || is_frame_id(p, 4));
  std::int64_t plain_end = scan->frame_at + frame_header_bytes(scan->version) + as_plain;
  if (frame_follows || plain_end > scan->frames_end) return take_frame(scan, as_syncsafe);
  take_frame(scan, as_plain);
}

void read_body(Id3v2Scan* scan, const unsigned char* p, std::size_t size) {
  std::int64_t body_size = scan->body_size;
  std::size_t skip = 0;
  bool unsync = false;
  unsigned char f = scan->frame_flags;
  if (scan->version == 3) {
    if (f & 0xC0) return next_frame(scan, body_size);  // compressed or encrypted
    if (f & 0x20) skip += 1;                           // group id
  } else if (scan->version == 4) {
    if (f & 0x0C) return next_frame(scan, body_size);  // compressed or encrypted
    if (f & 0x40) skip += 1;                           // group id
    if (f & 0x01) skip += 4;                           // data length
    unsync = (f & 0x02) || (scan->flags & TAG_UNSYNC);
  }
  // A body cut short by the end of the file is not read: a title must not
  // come out truncated.
  if (size == static_cast<std::size_t>(scan->length) && size > skip) {
    std::vector<unsigned char> plain_body;
    const unsigned char* body = p + skip;
    std::size_t body_length = size - skip;
    if (unsync) {
      plain_body = without_unsync(body, body_length);
      body = plain_body.data();
      body_length = plain_body.size();
    }
    if (wanted_gain(*scan)) {
      take_user_text(scan, body, body_length);
      return next_frame(scan, body_size);
    }
    std::string text = frame_text(body, body_length);
    if (wanted_title(*scan)) scan->text.title = text;
    if (wanted_artist(*scan)) scan->text.artist = text;
    if (wanted_album(*scan)) scan->text.album = text;
  }
  next_frame(scan, body_size);
}

// 2.2 and 2.3 with the whole tag unsynchronised: the frames' sizes count the
// bytes as they are without it, so the tag is read in one piece (as far as
// a request goes) and walked in memory.
void read_whole_tag(Id3v2Scan* scan, const unsigned char* p, std::size_t size) {
  std::vector<unsigned char> tag(static_cast<std::size_t>(HEADER_BYTES));
  std::vector<unsigned char> body = without_unsync(p, size);
  std::int64_t length = static_cast<std::int64_t>(body.size());
  const unsigned char header[6] = {'I', 'D', '3', static_cast<unsigned char>(scan->version), 0,
                                   static_cast<unsigned char>(scan->flags & ~TAG_UNSYNC)};
  std::memcpy(tag.data(), header, sizeof header);
  for (int i = 0; i < 4; ++i) tag[6 + i] = static_cast<unsigned char>((length >> (21 - 7 * i)) & 0x7F);
  tag.insert(tag.end(), body.begin(), body.end());
  scan->text = id3v2_text(tag.data(), tag.size(), scan->want_gain ? &scan->gain : nullptr);
  finish(scan);
}

}  // namespace

void id3v2_scan_feed(Id3v2Scan* scan, const unsigned char* bytes, std::size_t size) {
  if (size > static_cast<std::size_t>(scan->length)) size = static_cast<std::size_t>(scan->length);
  switch (scan->stage) {
    case HEADER: return read_header(scan, bytes, size);
    case EXTENDED: return read_extended_header(scan, bytes, size);
    case FRAME_HEADER: return read_frame_header(scan, bytes, size);
    case SIZE_CHECK: return read_size_check(scan, bytes, size);
    case BODY: return read_body(scan, bytes, size);
    case WHOLE_TAG: return read_whole_tag(scan, bytes, size);
    default: return finish(scan);
  }
}

TagText id3v2_text(const unsigned char* data, std::size_t size, GainText* gain) {
  Id3v2Scan scan;
  scan.want_gain = gain != nullptr;
  while (scan.length > 0) {
    std::size_t at = scan.offset < 0 || static_cast<std::uint64_t>(scan.offset) > size
                         ? size
                         : static_cast<std::size_t>(scan.offset);
    id3v2_scan_feed(&scan, data + at, size - at);
  }
  if (gain != nullptr) *gain = scan.gain;
  return scan.text;
}
