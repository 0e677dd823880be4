// An Ogg FLAC stream kept in one logical stream across tracks whose
// STREAMINFO matches: which pages of such a track go out, and as what.
//
// Page header fields set again here: 5 header type (the EOS flag cleared
// on every page, BOS on a link that goes on), 6 granule position, 14 serial
// number, 18 sequence number; the CRC then over the new header and the body.
// A link's first page has its STREAMINFO's sample count and MD5 set to
// unknown.
#include "ogg/ogg_audio.h"

#include <cstring>

namespace {

constexpr unsigned char FIRST_PAGE = 2;
constexpr unsigned char LAST_PAGE = 4;

void put_little(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t little32(const unsigned char* at) {
  return at[0] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}

// Whether a page of a FLAC link begins with audio: a packet begins on it
// (it continues none) with a frame's sync code, 14 bits of 1s then 0. A
// metadata block's first byte (last-block flag, type 0 to 126) never is 0xFF.
bool begins_audio(const unsigned char* page_at, const OggPage& page) {
  if (page.continued || page.length <= page.header_length + 1) return false;
  const unsigned char* body = page_at + page.header_length;
  return body[0] == 0xFF && (body[1] & 0xFE) == 0xF8;
}

// The FLAC mapping's first packet, and in it the STREAMINFO's last 21
// bytes: 4 bits of total samples in the low half of byte 13, 32 more in
// bytes 14 to 17, then the MD5 of the audio in bytes 18 to 33.
constexpr std::int64_t FIRST_PACKET_BYTES = 51;
constexpr int STREAMINFO_AT = 17;

// Whether the first page holds the first packet alone (one segment of 51
// bytes) with a sample count or an MD5 in its STREAMINFO.
bool knows_its_length(const unsigned char* page_at, const OggPage& page) {
  if (ogg_segment_count(page_at) != 1 || page.length - page.header_length != FIRST_PACKET_BYTES)
    return false;
  const unsigned char* info = page_at + page.header_length + STREAMINFO_AT;
  if ((info[13] & 0x0F) != 0) return true;
  for (int i = 14; i < 34; ++i)
    if (info[i] != 0) return true;
  return false;
}

void forget_length(unsigned char* packet) {
  unsigned char* info = packet + STREAMINFO_AT;
  info[13] &= 0xF0;
  std::memset(info + 14, 0, 20);
}

}  // namespace

bool flac_goes_on(const OggFlacStream& stream, const OggStreamInfo& info) {
  return stream.open && info.codec == OggCodec::FLAC && info.sample_rate == stream.sample_rate &&
         info.channels == stream.channels && info.bits_per_sample == stream.bits_per_sample;
}

int end_open_flac_link(OggChain* chain, unsigned char* out) {
  OggFlacStream& stream = chain->flac;
  if (!stream.open) return 0;
  unsigned char page[OGG_EOS_PAGE_BYTES] = {'O', 'g', 'g', 'S'};
  page[5] = LAST_PAGE;
  put_little(page + 6, static_cast<std::uint64_t>(stream.granule), 8);
  put_little(page + 18, stream.sequence, 4);
  reserialise_ogg_page(page, OGG_EOS_PAGE_BYTES, page, 0, stream.serial, out);
  stream.open = false;
  return static_cast<int>(OGG_EOS_PAGE_BYTES);
}

void forget_open_ogg_link(OggChain* chain) { chain->flac = OggFlacStream{}; }

// A first page of FLAC: the link goes on in the open one, or begins anew.
void begin_flac_link(OggWalk* walk, const OggChain& chain) {
  walk->goes_on = flac_goes_on(chain.flac, walk->info);
  walk->headers_passed = false;
  walk->granule_base = walk->goes_on ? chain.flac.granule - walk->info.start_granule : 0;
}

// A page of the FLAC link being walked (its samples in unit already): what
// goes out for it. Every page's EOS flag is cleared; a link that goes on
// sends its pages from its first of audio on, in the stream's numbers.
OggStep flac_link_page(OggWalk* walk, OggChain* chain, const unsigned char* at, const OggPage& page,
                       OggUnit* unit) {
  if (page.last) walk->in_link = false;
  OggFlacStream& stream = chain->flac;
  if (walk->goes_on && !walk->headers_passed) {
    if (!begins_audio(at, page)) {
      unit->samples = 0;
      return OggStep::HEADER;
    }
    walk->headers_passed = true;
  }
  std::uint32_t serial = walk->goes_on ? stream.serial : walk->serial_out;
  std::uint32_t sequence = walk->goes_on ? stream.sequence : little32(at + 18);
  std::int64_t granule = page.granule < 0 ? -1 : page.granule + walk->granule_base;
  unsigned char flags = static_cast<unsigned char>(at[5] & ~LAST_PAGE);
  if (walk->goes_on) flags = static_cast<unsigned char>(flags & ~FIRST_PAGE);

  stream.open = true;
  stream.serial = serial;
  stream.sequence = sequence + 1;
  if (granule >= 0) stream.granule = granule;
  stream.sample_rate = walk->info.sample_rate;
  stream.channels = walk->info.channels;
  stream.bits_per_sample = walk->info.bits_per_sample;

  // The first page's STREAMINFO says how many samples and which MD5 the
  // track has; the stream goes on past it, so it goes out with both unknown
  // (0), as a live stream's, or a listener's decoder stops at the count or
  // refuses the recording.
  const unsigned char* body = at + page.header_length;
  std::int64_t body_length = page.length - page.header_length;
  unsigned char first_packet[FIRST_PACKET_BYTES];
  bool unknown_length = page.first && knows_its_length(at, page);
  if (unknown_length) {
    std::memcpy(first_packet, body, FIRST_PACKET_BYTES);
    forget_length(first_packet);
    body = first_packet;
  }

  bool same = !unknown_length && serial == page.serial && flags == at[5] &&
              granule == page.granule && sequence == little32(at + 18);
  if (same) return OggStep::PAGE;
  unsigned char header[OGG_HEADER_BYTES + 255];
  std::memcpy(header, at, static_cast<std::size_t>(page.header_length));
  header[5] = flags;
  put_little(header + 6, static_cast<std::uint64_t>(granule), 8);
  put_little(header + 18, sequence, 4);
  reserialise_ogg_page(header, page.header_length, body, body_length, serial, walk->header);
  unit->header_length = unit->body_offset = page.header_length;
  if (unknown_length) {
    // The whole page is made: its header, then the packet set again.
    std::memcpy(walk->header + page.header_length, first_packet, FIRST_PACKET_BYTES);
    unit->header_length = unit->body_offset = page.length;
  }
  return OggStep::PAGE;
}
