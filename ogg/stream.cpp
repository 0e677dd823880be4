// The codec of a logical stream from its first packet, what a file's first
// pages say about it, and its time by granule position.
//
// First packets:
//   Vorbis  1 "vorbis", version (32, 0), channels (8), rate (32), maximum,
//           nominal and minimum bitrates (32 each), block sizes, framing: 30 bytes
//   Opus    "OpusHead", version (8, major 0), channels (8), pre-skip (16),
//           input rate (32), gain (16), mapping family (8): 19 bytes at least
//   FLAC    0x7F "FLAC", mapping version (8, 8), header packets (16), "fLaC", the
//           STREAMINFO block's header (4) and body (34), whose bytes 10 to 13
//           hold the rate (20 bits), channels - 1 (3), bits per sample - 1 (5)
//           and more: 51 bytes
// Numbers are little-endian except FLAC's, which are big-endian.
#include "ogg/ogg_audio.h"

#include <cstring>

namespace {

std::uint32_t little32(const unsigned char* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

bool begins(const unsigned char* packet, std::int64_t size, const char* magic, std::size_t length) {
  return size >= static_cast<std::int64_t>(length) && std::memcmp(packet, magic, length) == 0;
}

OggStreamInfo vorbis(const unsigned char* p, std::int64_t size) {
  OggStreamInfo info;
  if (size < 30 || little32(p + 7) != 0) return info;
  std::uint32_t rate = little32(p + 12);
  if (p[11] == 0 || rate == 0 || rate > 1000000) return info;
  info.codec = OggCodec::VORBIS;
  info.channels = p[11];
  info.granule_rate = info.sample_rate = static_cast<int>(rate);
  std::uint32_t nominal = little32(p + 20);
  info.bitrate = nominal > 0 && nominal < 0x7FFFFFFF ? static_cast<int>(nominal) : 0;
  return info;
}

OggStreamInfo opus(const unsigned char* p, std::int64_t size) {
  OggStreamInfo info;
  if (size < 19 || (p[8] & 0xF0) != 0 || p[9] == 0) return info;
  info.codec = OggCodec::OPUS;
  info.channels = p[9];
  info.granule_rate = 48000;
  std::uint32_t input = little32(p + 12);
  info.sample_rate = input > 0 && input <= 1000000 ? static_cast<int>(input) : 0;
  info.start_granule = p[10] | (p[11] << 8);
  return info;
}

OggStreamInfo flac(const unsigned char* p, std::int64_t size) {
  OggStreamInfo info;
  if (size < 51 || p[5] != 1 || std::memcmp(p + 9, "fLaC", 4) != 0 || (p[13] & 0x7F) != 0) return info;
  const unsigned char* streaminfo = p + 17;
  int rate = (streaminfo[10] << 12) | (streaminfo[11] << 4) | (streaminfo[12] >> 4);
  if (rate == 0) return info;
  info.codec = OggCodec::FLAC;
  info.granule_rate = info.sample_rate = rate;
  info.channels = ((streaminfo[12] >> 1) & 7) + 1;
  info.bits_per_sample = (((streaminfo[12] & 1) << 4) | (streaminfo[13] >> 4)) + 1;
  return info;
}

OggProbeResult no_audio(const char* reason) {
  OggProbeResult result;
  result.kind = OggProbe::NO_AUDIO;
  result.reason = reason;
  return result;
}

}  // namespace

OggStreamInfo identify_ogg_stream(const unsigned char* packet, std::int64_t size) {
  OggStreamInfo info;
  if (begins(packet, size, "\x01vorbis", 7)) return vorbis(packet, size);
  if (begins(packet, size, "OpusHead", 8)) return opus(packet, size);
  if (begins(packet, size, "\x7F" "FLAC", 5)) return flac(packet, size);
  if (begins(packet, size, "\x80theora", 7) || begins(packet, size, "BBCD\0", 5) ||
      begins(packet, size, "OVP80", 5) || begins(packet, size, "\x80" "daala", 6)) {
    info.codec = OggCodec::VIDEO;
  } else if (begins(packet, size, "fishead\0", 8)) {
    info.codec = OggCodec::SKELETON;
  }
  return info;
}

const char* ogg_codec_name(OggCodec codec) {
  switch (codec) {
    case OggCodec::VORBIS: return "Vorbis";
    case OggCodec::OPUS: return "Opus";
    case OggCodec::FLAC: return "FLAC";
    case OggCodec::VIDEO: return "video";
    case OggCodec::SKELETON: return "skeleton";
    case OggCodec::UNKNOWN: break;
  }
  return "unknown";
}

OggProbeResult probe_ogg(const unsigned char* data, std::int64_t size, bool at_end) {
  OggProbeResult result;
  if (size < 4 || std::memcmp(data, "OggS", 4) != 0) return result;
  OggPage page;
  if (find_ogg_page(data, size, at_end, &page) != OggFind::PAGE || page.offset != 0)
    return no_audio("Ogg whose first page is damaged");
  if (!page.first) return no_audio("Ogg that does not begin a stream");
  OggStreamInfo info = identify_ogg_stream(data + page.header_length, ogg_first_packet_size(data));
  // The first pages of every stream come before any other page: a second one
  // means grouped streams (a film's picture and sound, a skeleton, two sounds).
  bool several = info.codec == OggCodec::SKELETON;
  bool video = info.codec == OggCodec::VIDEO;
  std::int64_t at = page.length;
  for (int grouped = 0; grouped < 16 && at < size; ++grouped) {
    OggPage next;
    if (find_ogg_page(data + at, size - at, at_end, &next) != OggFind::PAGE || next.offset != 0)
      break;
    if (!next.first && next.serial == page.serial) break;
    several = true;
    if (identify_ogg_stream(data + at + next.header_length, ogg_first_packet_size(data + at)).codec ==
        OggCodec::VIDEO)
      video = true;
    at += next.length;
  }
  if (video) return no_audio("Ogg with video");
  if (several) return no_audio("Ogg with several streams");
  if (info.codec == OggCodec::UNKNOWN) return no_audio("Ogg with an unknown codec");
  result.kind = OggProbe::AUDIO;
  result.info = info;
  return result;
}

OggClock start_ogg_clock(const OggStreamInfo& info) {
  OggClock clock;
  clock.last_granule = info.start_granule;
  clock.step_most = std::int64_t{OGG_PAGE_PLAYS_MOST_S} * info.granule_rate;
  return clock;
}

std::int64_t ogg_page_samples(OggClock* clock, const OggPage& page) {
  if (page.granule < 0 || page.granule <= clock->last_granule) return 0;
  std::int64_t samples = page.granule - clock->last_granule;
  clock->last_granule = page.granule;
  return samples <= clock->step_most ? samples : 0;
}

std::int64_t last_ogg_granule(const unsigned char* data, std::int64_t size, std::uint32_t serial) {
  std::int64_t granule = -1;
  std::int64_t at = 0;
  OggPage page;
  while (at < size && find_ogg_page(data + at, size - at, true, &page) == OggFind::PAGE) {
    if (page.serial == serial && page.granule >= 0) granule = page.granule;
    at += page.offset + page.length;
  }
  return granule;
}
