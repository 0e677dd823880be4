// Ogg pages and the one audio stream they carry: Vorbis, Opus or FLAC. (Named
// so as not to hide libogg's own <ogg/ogg.h>.)
//
// A page is a 27-byte header, a lacing table and a body:
//   0  "OggS"           capture pattern
//   4  version          0
//   5  header type      1 continued packet, 2 first page of a stream, 4 last page
//   6  granule position 64 bits, little-endian; -1 when no packet ends on the page
//   14 serial number    32 bits: which logical stream the page belongs to
//   18 sequence number  32 bits
//   22 CRC              32 bits over the whole page with this field at zero
//   26 segments         n, then n lacing values whose sum is the body's length
// A page is at most 27 + 255 + 255 * 255 = 65307 bytes. libogg computes the CRC
// and reads the fields; the page's bytes are never copied to check it.
//
// Everything here is pure, on bytes: every length is checked against the end
// of what is given, and nothing is read outside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

constexpr std::int64_t OGG_HEADER_BYTES = 27;
constexpr std::int64_t OGG_PAGE_MAX = 27 + 255 + 255 * 255;

// A page found in a buffer.
struct OggPage {
  std::int64_t offset = 0;         // where it begins, from the buffer's start
  std::int64_t header_length = 0;  // the header with its lacing table
  std::int64_t length = 0;         // header and body
  std::int64_t granule = -1;
  std::uint32_t serial = 0;
  bool first = false;      // the first page of a logical stream (BOS)
  bool last = false;       // its last page (EOS)
  bool continued = false;  // the body begins inside a packet of the previous page
};

enum class OggFind {
  PAGE,  // a page that passes every check begins at page->offset
  MORE,  // no page before page->offset; one may begin there that the bytes cut
  NONE,  // no page in the bytes, and no more will come (at_end)
};

// Looks for the first page at or after data within size bytes that passes
// every check: capture pattern, version 0, a lacing table and body within the
// bytes, and the CRC. Bytes that fail are passed over one at a time, so the
// search resynchronises on the next page. at_end says that no bytes follow:
// a page cut short is then no page. When !at_end, MORE sets page->offset to
// the first byte from which the search must go on with more bytes.
OggFind find_ogg_page(const unsigned char* data, std::int64_t size, bool at_end, OggPage* page);

// Reads the header of a page at data without its body or CRC: true when the
// capture pattern, version and lacing table are within size bytes, with
// page->length the length the header claims (which may pass size).
bool read_ogg_header(const unsigned char* data, std::int64_t size, OggPage* page);

// The lacing value of segment i of the page whose header is at data (i below
// the header's segment count, the header wholly within the bytes).
int ogg_lacing_value(const unsigned char* data, int i);
int ogg_segment_count(const unsigned char* data);

// The size of the first packet that begins on the page whose header is at
// data: its segments up to the first lacing value below 255 (the whole body
// when every value is 255).
std::int64_t ogg_first_packet_size(const unsigned char* data);

// The codecs carried, read from a stream's first packet.
enum class OggCodec { UNKNOWN, VORBIS, OPUS, FLAC, VIDEO, SKELETON };

struct OggStreamInfo {
  OggCodec codec = OggCodec::UNKNOWN;
  int granule_rate = 0;        // granule positions count samples at this rate
  int sample_rate = 0;         // the source's (Opus: the input rate; 0 when not given)
  int channels = 0;
  int bitrate = 0;             // the nominal bitrate in bit/s (Vorbis), else 0
  int bits_per_sample = 0;     // FLAC's, from its STREAMINFO, else 0
  std::int64_t start_granule = 0;  // where playing starts: Opus's pre-skip, else 0
};

// Reads the identification packet (Vorbis), OpusHead or the FLAC mapping's
// first packet with its STREAMINFO at packet; VIDEO for Theora, Dirac, VP8 and
// Daala, SKELETON for a skeleton track, UNKNOWN for anything else and for a
// packet that is too short or names a rate of 0.
OggStreamInfo identify_ogg_stream(const unsigned char* packet, std::int64_t size);

const char* ogg_codec_name(OggCodec codec);

// What the start of a file says: Ogg with playable audio, Ogg without (with
// the reason in one phrase), or no Ogg at all.
enum class OggProbe { NOT_OGG, AUDIO, NO_AUDIO };

struct OggProbeResult {
  OggProbe kind = OggProbe::NOT_OGG;
  OggStreamInfo info;
  const char* reason = "";  // for NO_AUDIO: "Ogg with video", ...
};

// The file is Ogg when its first bytes are a page. Its audio is playable when
// the first page is the first of a stream holding Vorbis, Opus or FLAC and the
// page after it does not begin a second stream (grouped streams: video and
// sound, a skeleton, two sounds). data is the file's start (all of it when
// at_end); a window of OGG_PAGE_MAX * 2 bytes is always enough.
OggProbeResult probe_ogg(const unsigned char* data, std::int64_t size, bool at_end);

// Time by granule position within one logical stream: each page that ends a
// packet plays from the previous such page's granule to its own; a page
// without one (-1) plays nothing by itself, its time counted on the next.
struct OggClock {
  std::int64_t last_granule = 0;
  // The most one page can play (OGG_PAGE_PLAYS_MOST_S): a granule further
  // ahead is a leap (a damaged page, files joined without remuxing) that
  // plays nothing, so that it cannot hold the stream up for hours.
  std::int64_t step_most = 0;
};
constexpr int OGG_PAGE_PLAYS_MOST_S = 60;

// A clock at the start of the stream that info describes.
OggClock start_ogg_clock(const OggStreamInfo& info);

// The samples (at info.granule_rate) that the page adds, never negative; a
// granule that goes back plays nothing and leaves the clock where it is; one
// that leaps ahead plays nothing and sets the clock there.
std::int64_t ogg_page_samples(OggClock* clock, const OggPage& page);

// Copies the page header at data (header_length bytes) into out with its
// serial number set to serial and the CRC set again over out and body.
void reserialise_ogg_page(const unsigned char* header, std::int64_t header_length,
                          const unsigned char* body, std::int64_t body_length,
                          std::uint32_t serial, unsigned char* out);

// Through a stream of chained tracks: the serial numbers of the last links
// sent, so that each new link goes out with a number of its own (the same file
// twice, or two files from one encoder, have the same). A decoder that seeks
// in a recording of the stream tells links apart by their numbers.
constexpr int OGG_CHAIN_REMEMBERED = 64;

// An Ogg FLAC stream's logical stream, kept open from track to track. FLAC
// frames do not depend on each other, so a track whose STREAMINFO has the
// stream's rate, channels and bits per sample goes on in it: same serial
// number, sequence and granule positions carried on, its own header pages
// not sent. Browsers stop at a new link of FLAC (a decoder fed the next
// track's header packets as audio) but play on through this. The last
// page of each link goes out without its EOS flag, since what comes next is
// not known then; a link that the next one does not continue is ended by an
// EOS page made for it (no packets, the last granule position).
struct OggFlacStream {
  bool open = false;  // a page of FLAC went out, and no EOS page after it
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;  // the next page's sequence number
  std::int64_t granule = 0;    // the last granule position sent
  int sample_rate = 0;
  int channels = 0;
  int bits_per_sample = 0;
};

struct OggChain {
  std::uint32_t recent[OGG_CHAIN_REMEMBERED] = {};
  int count = 0;  // how many of recent hold a number, up to OGG_CHAIN_REMEMBERED
  int next = 0;   // where the next number goes
  OggFlacStream flac;
};

// A made EOS page: a header of no segments.
constexpr std::int64_t OGG_EOS_PAGE_BYTES = OGG_HEADER_BYTES;

// Whether a link of FLAC described by info goes on in the stream's open one.
bool flac_goes_on(const OggFlacStream& stream, const OggStreamInfo& info);

// Writes into out the EOS page that ends the stream's open FLAC link and
// forgets it: OGG_EOS_PAGE_BYTES, or 0 when no link is open.
int end_open_flac_link(OggChain* chain, unsigned char* out);

// A new connection to the server: its stream begins afresh, each link with
// its headers, whatever was open on the connection before.
void forget_open_ogg_link(OggChain* chain);

// The serial number that a link numbered serial in its file goes out with:
// serial itself when none of the last links sent had it, else the first
// number after it that none had. Remembers it.
std::uint32_t ogg_chain_serial(OggChain* chain, std::uint32_t serial);

// One file's walk over its pages, link by link (a file may itself be a chain:
// a stream's last page, then another's first).
struct OggWalk {
  OggStreamInfo info;  // the current link's
  OggClock clock;
  bool in_link = false;          // a first page was seen, and not yet the last
  std::uint32_t serial_in = 0;   // the link's serial number in the file
  std::uint32_t serial_out = 0;  // ... and as it goes out
  // FLAC: the link goes on in the stream's open one (OggFlacStream); its
  // header pages are not sent, and its granule positions go out this much later.
  bool goes_on = false;
  bool headers_passed = false;  // goes_on: its first page of audio was found
  std::int64_t granule_base = 0;
  OggCodec codec = OggCodec::UNKNOWN;  // the file's first link's: the stream's
  std::int64_t granule = 0;      // Vorbis and Opus: the link's last granule position given
  std::uint32_t sequence = 0;    // ... and the sequence number of its last page
  // The header of the page just found, made again (serial number, sequence,
  // granule, flags) when one differs; or an EOS page made to end a link.
  unsigned char header[OGG_HEADER_BYTES + 255] = {};
};

enum class OggStep {
  PAGE,     // unit: a page to send; or, of length 0, a page made alone (an EOS page)
  FOREIGN,  // unit: a whole page that is not sent (no link of audio holds it)
  HEADER,   // unit: a whole header page of a link that goes on in the stream's: not sent
  MORE,     // unit->offset: bytes before it hold no page; ask again from there with more
  END,      // no page in the rest (unit->offset: all of it)
  OTHER_CODEC,  // unit->offset: a link of another codec than the file's first begins there
};

struct OggUnit {
  std::int64_t offset = 0;  // the page's start in the bytes given; bytes before it are no page
  std::int64_t length = 0;
  std::int64_t header_length = 0;  // header bytes at walk->header instead of the file's, or 0
  std::int64_t body_offset = 0;    // where the bytes from the file begin, from offset
  std::int64_t samples = 0;        // the playing time: samples at rate
  int rate = 0;
};

// Finds the next page in data (size bytes from the walk's position; at_end
// when the file ends there) and says what goes out for it. A first page of
// Vorbis, Opus or FLAC begins a link: its time starts at its start granule,
// and its serial number goes out as ogg_chain_serial says. Pages of the link
// go out with the same number; pages of any other stream, or outside a link,
// are FOREIGN. A link of another codec than the file's first is
// OTHER_CODEC: the stream cannot carry it. A link of FLAC goes on in the
// stream's open one when flac_goes_on says so; else an open one is first
// ended by a made EOS page (a unit of length 0: the first page is found again
// by the next call). So is a link of Vorbis or Opus that has not ended when
// the next first page comes (a file cut and joined to another): its last
// page is made (ogg_end_of_link).
OggStep next_ogg_page(OggWalk* walk, OggChain* chain, const unsigned char* data, std::int64_t size,
                      bool at_end, OggUnit* unit);

// Within next_ogg_page, for links of FLAC: the first page decides whether
// the link goes on in the stream's open one; each page of the link then
// says what goes out for it (PAGE or HEADER), keeping chain->flac.
void begin_flac_link(OggWalk* walk, const OggChain& chain);
OggStep flac_link_page(OggWalk* walk, OggChain* chain, const unsigned char* page_at,
                       const OggPage& page, OggUnit* unit);

// Whether the walk is inside a link of Vorbis or Opus that a made last page
// must end when the file or the track ends there (FLAC's open link is the
// stream's, ended by end_open_flac_link).
bool ogg_link_open(const OggWalk& walk);

// Makes at walk->header the last page (EOS) of the link of Vorbis or Opus
// being walked, which it ends: one empty packet, the link's last granule
// position and the next sequence number. Returns its length (a header alone,
// OGG_LAST_PAGE_BYTES).
constexpr std::int64_t OGG_LAST_PAGE_BYTES = OGG_HEADER_BYTES + 1;
int ogg_end_of_link(OggWalk* walk);

// A walk through one file's pages, read through a window (at least
// OGG_PAGE_MAX bytes: a page that a smaller window cannot hold whole cannot
// be checked, and is not sent).
struct OggFileWalk {
  std::int64_t pos = 0;  // where the search goes on
  std::int64_t end = 0;  // where the file's data ends for the walk
  OggWalk pages;
  bool bad_page_told = false;  // one line per file
  // The state of the stream's links it walks with: a reader that walks
  // ahead of what is sent keeps its own; null, ogg_links_sent.
  OggChain* chain = nullptr;
};

// One page to send: made_length bytes at walk->pages.header (its header with
// the serial number set again), or none, then the file's bytes [start, end).
struct OggFilePage {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int made_length = 0;
  std::int64_t samples = 0;
  int rate_hz = 0;
};

// The serial numbers of the links sent on the stream, kept from track to track.
extern OggChain ogg_links_sent;

OggFileWalk start_ogg_walk(std::int64_t from, std::int64_t end);

// Finds the next page to send from the walk's position, sliding the window
// forward but keeping its bytes from keep on where they fit. Pages that fail
// their check and pages of no link of audio are not sent: the first of them
// prints one line for the file. A link of another codec ends the walk, with
// one line. A link that the file leaves without its last page (cut short)
// gets one made. Returns false once no page is left.
bool next_ogg_file_page(OggFileWalk* walk, FileWindow* file, std::int64_t keep, OggFilePage* page);

// The granule position of the last page of the stream numbered serial in
// data (a file's last bytes), or -1 when no page of it is there whole.
std::int64_t last_ogg_granule(const unsigned char* data, std::int64_t size, std::uint32_t serial);

// The first page of an Opus link with its OpusHead's output gain moved by
// gain_q8 (1/256 dB, the sum held within 16 bits): the page's header (as it
// goes out, its serial set) at header and its body, OpusHead alone, at body,
// written changed to out with the CRC set again. Returns the page's length,
// or 0 when the page is no such page (or longer than OPUS_HEAD_PAGE_MOST).
constexpr int OPUS_HEAD_PAGE_MOST = 27 + 255 + 21 + 255;
int gain_opus_head_page(const unsigned char* header, std::int64_t header_length, const unsigned char* body,
                        std::int64_t body_length, int gain_q8, unsigned char* out);

// The output gain that an OpusHead packet gives, in 1/256 dB; 0 for none.
int opus_head_gain(const unsigned char* body, std::int64_t body_length);
