// Finding and checking Ogg pages in a buffer, and setting a page's serial
// number again. libogg computes every CRC, over the header copied to the
// stack and the body where it lies.
#include "ogg/ogg_audio.h"

#include <ogg/ogg.h>

#include <cstring>

namespace {

// Reads page headers out of a byte buffer, searches for the next page whose CRC holds, and writes
// a header again under another serial number. find_ogg_page drives the search: it jumps to each
// 'O', lets read_ogg_header fill a candidate and accepts it only once crc_matches agrees. The
// segment helpers check no bounds, so they need a header that read_ogg_header has accepted.
constexpr unsigned char CAPTURE[4] = {'O', 'g', 'g', 'S'};
constexpr int CRC_AT = 22;

bool crc_matches(const unsigned char* data, const OggPage& page) {
  unsigned char header[OGG_HEADER_BYTES + 255];
  std::memcpy(header, data, static_cast<std::size_t>(page.header_length));
  ogg_page view{};
  view.header = header;
  view.header_len = static_cast<long>(page.header_length);
  // libogg only reads the body.
  view.body = const_cast<unsigned char*>(data + page.header_length);
  view.body_len = static_cast<long>(page.length - page.header_length);
  // libogg stores its result in the header it is given; doing that in the copy leaves the CRC in
  // data to compare with.
  ogg_page_checksum_set(&view);
  return std::memcmp(header + CRC_AT, data + CRC_AT, 4) == 0;
}

// Whether the bytes could begin a page header that they cut short.
bool header_cut(const unsigned char* data, std::int64_t size) {
  if (std::memcmp(data, CAPTURE, static_cast<std::size_t>(size < 4 ? size : 4)) != 0) return false;
  if (size > 4 && data[4] != 0) return false;
  // The first test keeps data[26] from being read before the fixed part of the header is there.
  return size < OGG_HEADER_BYTES || size < OGG_HEADER_BYTES + data[26];
}

}  // namespace

bool read_ogg_header(const unsigned char* data, std::int64_t size, OggPage* page) {
  if (size < OGG_HEADER_BYTES || std::memcmp(data, CAPTURE, 4) != 0) return false;
  std::int64_t header_length = OGG_HEADER_BYTES + data[26];
  if (size < header_length) return false;
  ogg_page view{};
  view.header = const_cast<unsigned char*>(data);  // read only
  view.header_len = static_cast<long>(header_length);
  if (ogg_page_version(&view) != 0) return false;
  std::int64_t body = 0;
  // The lacing values add up to the body: 255, 255 and 10 make 520 bytes.
  for (int i = 0; i < data[26]; ++i) body += data[OGG_HEADER_BYTES + i];
  page->offset = 0;
  page->header_length = header_length;
  // The body may run past size, which was checked against the header alone; callers compare length
  // with what they hold.
  page->length = header_length + body;
  page->granule = ogg_page_granulepos(&view);
  page->serial = static_cast<std::uint32_t>(ogg_page_serialno(&view));
  page->first = ogg_page_bos(&view) != 0;
  page->last = ogg_page_eos(&view) != 0;
  page->continued = ogg_page_continued(&view) != 0;
  return true;
}

int ogg_segment_count(const unsigned char* data) { return data[26]; }

int ogg_lacing_value(const unsigned char* data, int i) { return data[OGG_HEADER_BYTES + i]; }

std::int64_t ogg_first_packet_size(const unsigned char* data) {
  std::int64_t size = 0;
  for (int i = 0; i < data[26]; ++i) {
    size += data[OGG_HEADER_BYTES + i];
    // A value below 255 ends the packet: 255, 10, 30 gives 265. Without one, the sum is only this
    // page's part of it.
    if (data[OGG_HEADER_BYTES + i] < 255) break;
  }
  return size;
}

OggFind find_ogg_page(const unsigned char* data, std::int64_t size, bool at_end, OggPage* page) {
  std::int64_t at = 0;
  while (at < size) {
    const void* found = std::memchr(data + at, 'O', static_cast<std::size_t>(size - at));
    if (found == nullptr) break;
    at = static_cast<const unsigned char*>(found) - data;
    std::int64_t left = size - at;
    OggPage candidate;
    bool header = read_ogg_header(data + at, left, &candidate);
    // A header that the bytes cut, or a body they cut, may be whole once
    // more bytes come.
    bool cut = header ? candidate.length > left : header_cut(data + at, left);
    // Stops at the earliest possible page, so offset tells the caller which bytes to keep. At the
    // end the cut candidate is passed over instead.
    if (cut && !at_end) {
      page->offset = at;
      return OggFind::MORE;
    }
    if (header && !cut && crc_matches(data + at, candidate)) {
      candidate.offset = at;
      *page = candidate;
      return OggFind::PAGE;
    }
    // One byte, not the candidate's length: a header that failed its check may give a wrong length
    // and hide a real page.
    at += 1;
  }
  page->offset = size;
  return at_end ? OggFind::NONE : OggFind::MORE;
}

void reserialise_ogg_page(const unsigned char* header, std::int64_t header_length,
                          const unsigned char* body, std::int64_t body_length,
                          std::uint32_t serial, unsigned char* out) {
  std::memcpy(out, header, static_cast<std::size_t>(header_length));
  for (int i = 0; i < 4; ++i) out[14 + i] = static_cast<unsigned char>(serial >> (8 * i));
  ogg_page view{};
  view.header = out;
  view.header_len = static_cast<long>(header_length);
  view.body = const_cast<unsigned char*>(body);  // read only
  view.body_len = static_cast<long>(body_length);
  // Comes after the serial is written, because the CRC covers it.
  ogg_page_checksum_set(&view);
}
