// Reading titles from an MP4 file's tags, on bytes.
//
// Boxes: a 32-bit size (1: a 64-bit size follows the type; 0: to the end of
// the parent), a four-character type, the body. The tags sit in
// moov/udta/meta/ilst; meta is a full box (four bytes of version and flags
// before its boxes) except in some QuickTime writers, whose meta begins with
// its hdlr box at once. Each ilst item (©nam, ©ART, ...) holds a data box:
// a type (1: UTF-8; 0: none given, text here), a locale, then the value.
#include "tags/tags.h"

#include <algorithm>
#include <cstring>

#include "mp4/mp4.h"

namespace {

enum Stage { HEADER, META_HEAD, ITEM, DONE };

constexpr std::uint32_t FTYP = box_type("ftyp");
constexpr std::uint32_t MOOV = box_type("moov");
constexpr std::uint32_t UDTA = box_type("udta");
constexpr std::uint32_t META = box_type("meta");
constexpr std::uint32_t ILST = box_type("ilst");
constexpr std::uint32_t HDLR = box_type("hdlr");
constexpr std::uint32_t DATA = box_type("data");
constexpr std::uint32_t NAME = 0xA96E616D;    // ©nam
constexpr std::uint32_t ARTIST = 0xA9415254;  // ©ART
constexpr std::uint32_t ALBUM = 0xA9616C62;   // ©alb
// A freeform item: mean (who names it), name, data; ReplayGain's are
// "com.apple.iTunes" and "replaygain_track_gain"...
constexpr std::uint32_t FREEFORM = box_type("----");
constexpr std::uint32_t NAME_BOX = box_type("name");

constexpr int DEPTH_MAX = 4;

// The header of a box of at most room bytes, as the MP4 reader reads it:
// false when it cannot be one.
bool box_header(const unsigned char* p, std::size_t size, std::int64_t room, std::uint32_t* type,
                std::int64_t* box_size, std::int64_t* header) {
  BoxHeader box;
  if (!read_box_header(p, size, room, &box)) return false;
  *type = box.type;
  *box_size = box.size;
  *header = box.header_bytes;
  return true;
}

void finish(Mp4TagScan* scan) {
  scan->stage = DONE;
  scan->length = 0;
}

void ask(Mp4TagScan* scan, Stage stage, std::int64_t offset, std::int64_t length) {
  scan->stage = stage;
  scan->offset = offset;
  scan->length = std::min(length, MP4_TAG_REQUEST_MAX);
}

void next_box(Mp4TagScan* scan, std::int64_t at) {
  while (scan->depth > 0 && at >= scan->ends[scan->depth - 1]) {
    // Past moov, or past the first ilst, there is nothing more to look for.
    std::uint32_t type = scan->types[--scan->depth];
    if (type == MOOV || type == ILST) return finish(scan);
  }
  if (scan->depth == 0 && scan->file_size - at < 8) return finish(scan);
  if (++scan->boxes > MP4_TAG_BOXES_MAX) return finish(scan);
  if (!scan->want_gain && !scan->text.title.empty() && !scan->text.artist.empty() && !scan->text.album.empty())
    return finish(scan);
  scan->box_at = at;
  ask(scan, HEADER, at, 16);
}

void push(Mp4TagScan* scan, std::int64_t body) {
  scan->ends[scan->depth] = scan->box_at + scan->box_size;
  scan->types[scan->depth++] = scan->box_type;
  next_box(scan, body);
}

void read_header(Mp4TagScan* scan, const unsigned char* p, std::size_t size) {
  std::int64_t end = scan->depth > 0 ? scan->ends[scan->depth - 1] : scan->file_size;
  if (!box_header(p, size, end - scan->box_at, &scan->box_type, &scan->box_size,
                  &scan->box_header)) {
    return finish(scan);
  }
  std::uint32_t parent = scan->depth > 0 ? scan->types[scan->depth - 1] : 0;
  std::uint32_t type = scan->box_type;
  if (scan->box_at == 0 && type != FTYP) return finish(scan);
  std::int64_t body = scan->box_at + scan->box_header;
  std::int64_t box_end = scan->box_at + scan->box_size;
  bool room = scan->depth < DEPTH_MAX;
  if (room && ((parent == 0 && type == MOOV) || (parent == MOOV && type == UDTA) ||
               (parent == META && type == ILST))) {
    return push(scan, body);
  }
  if (room && (parent == MOOV || parent == UDTA) && type == META) {
    return ask(scan, META_HEAD, body, std::min<std::int64_t>(8, box_end - body));
  }
  if (parent == ILST && (type == NAME || type == ARTIST || type == ALBUM || (scan->want_gain && type == FREEFORM))) {
    return ask(scan, ITEM, body, box_end - body);
  }
  next_box(scan, box_end);
}

// meta: its boxes begin after four bytes of version and flags, unless an
// hdlr box begins at once.
void read_meta(Mp4TagScan* scan, const unsigned char* p, std::size_t size) {
  std::int64_t body = scan->box_at + scan->box_header;
  bool bare = size >= 8 && read_big_endian(p + 4, 4) == HDLR;
  std::int64_t first = body + (bare ? 0 : 4);
  if (first > scan->box_at + scan->box_size) return finish(scan);
  push(scan, first);
}

// A freeform item's name (a full box: four bytes of version and flags, then
// the text) and its data box's text, as a loudness field.
void read_freeform(Mp4TagScan* scan, const unsigned char* p, std::size_t size) {
  std::string name, value;
  std::size_t at = 0;
  while (at + 8 <= size) {
    std::uint32_t type = 0;
    std::int64_t box_size = 0, header = 0;
    if (!box_header(p + at, size - at, static_cast<std::int64_t>(size - at), &type, &box_size, &header)) break;
    const char* body = reinterpret_cast<const char*>(p + at + header);
    std::size_t body_size = static_cast<std::size_t>(box_size - header);
    if (type == NAME_BOX && body_size >= 4) name.assign(body + 4, body_size - 4);
    if (type == DATA && body_size >= 8 && (read_big_endian(p + at + header, 4) & 0xFFFFFF) <= 1)
      value.assign(body + 8, body_size - 8);
    at += static_cast<std::size_t>(box_size);
  }
  take_gain_field(&scan->gain, name.c_str(), value.c_str());
}

// An item's first data box, when it holds text.
void read_item(Mp4TagScan* scan, const unsigned char* p, std::size_t size) {
  if (scan->box_type == FREEFORM) {
    read_freeform(scan, p, size);
    return next_box(scan, scan->box_at + scan->box_size);
  }
  std::uint32_t type = 0;
  std::int64_t box_size = 0;
  std::int64_t header = 0;
  if (box_header(p, size, static_cast<std::int64_t>(size), &type, &box_size, &header) &&
      type == DATA && box_size >= header + 8) {
    std::uint64_t kind = read_big_endian(p + header, 4) & 0xFFFFFF;
    if (kind == 0 || kind == 1) {
      std::string value(reinterpret_cast<const char*>(p + header + 8),
                        static_cast<std::size_t>(box_size - header - 8));
      value.resize(std::strlen(value.c_str()));  // up to a NUL, if any
      std::string& field = scan->box_type == NAME     ? scan->text.title
                           : scan->box_type == ARTIST ? scan->text.artist
                                                      : scan->text.album;
      if (field.empty()) field = value;
    }
  }
  next_box(scan, scan->box_at + scan->box_size);
}

}  // namespace

void mp4_tag_scan_start(Mp4TagScan* scan, std::int64_t file_size) {
  *scan = Mp4TagScan{};
  scan->file_size = file_size;
  if (file_size < 8) return finish(scan);
  ask(scan, HEADER, 0, 16);
}

void mp4_tag_scan_feed(Mp4TagScan* scan, const unsigned char* bytes, std::size_t size) {
  if (size > static_cast<std::size_t>(scan->length)) size = static_cast<std::size_t>(scan->length);
  switch (scan->stage) {
    case HEADER: return read_header(scan, bytes, size);
    case META_HEAD: return read_meta(scan, bytes, size);
    case ITEM: return read_item(scan, bytes, size);
    default: return finish(scan);
  }
}

TagText mp4_tag_text(const unsigned char* data, std::size_t size, GainText* gain) {
  Mp4TagScan scan;
  mp4_tag_scan_start(&scan, static_cast<std::int64_t>(size));
  scan.want_gain = gain != nullptr;
  while (scan.length > 0) {
    std::size_t at = static_cast<std::uint64_t>(scan.offset) > size ? size
                                                                   : static_cast<std::size_t>(scan.offset);
    mp4_tag_scan_feed(&scan, data + at, size - at);
  }
  if (gain != nullptr) *gain = scan.gain;
  return scan.text;
}
