// Reading a file's title: its ID3v2 tag piece by piece as the walk asks, and
// its last 128 bytes; or an MP4 file's tags, as their walk asks; or an Ogg
// file's comment packet, page by page; or a FLAC file's comment block. Nothing else of the file is read, and
// no more than one request's worth of it is held at a time.
#include "tags/tags.h"

#include <cstring>
#include <vector>

#include "ogg/ogg_audio.h"
#include "platform/platform.h"

namespace {

constexpr std::int64_t ID3V1_BYTES = 128;
constexpr std::size_t PIECE_BYTES = 4096;
// The comment packet may spread over many pages (a cover picture of some MB);
// a stream whose comments run longer is given up on.
constexpr int OGG_PAGES_MAX = 4096;

TagText mp4_tags(int file, std::int64_t size, GainText* gain) {
  std::vector<unsigned char> piece;
  Mp4TagScan scan;
  mp4_tag_scan_start(&scan, size);
  scan.want_gain = gain != nullptr;
  while (scan.length > 0) {
    piece.resize(static_cast<std::size_t>(scan.length));
    long got = read_file_at(file, scan.offset, piece.data(), piece.size());
    mp4_tag_scan_feed(&scan, piece.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  if (gain != nullptr) *gain = scan.gain;
  return scan.text;
}

TagText id3v2_of(int file, GainText* gain) {
  std::vector<unsigned char> piece;
  Id3v2Scan scan;
  scan.want_gain = gain != nullptr;
  while (scan.length > 0) {
    piece.resize(static_cast<std::size_t>(scan.length));
    long got = read_file_at(file, scan.offset, piece.data(), piece.size());
    id3v2_scan_feed(&scan, piece.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  if (gain != nullptr) *gain = scan.gain;
  return scan.text;
}

// What comes before the comment block in the second packet of a stream whose
// first packet begins with first: Vorbis's packet type and name, "OpusTags",
// or the header of FLAC's metadata block (which must be a VORBIS_COMMENT).
struct CommentPrefix {
  const char* magic = nullptr;
  std::size_t length = 0;
};

CommentPrefix comment_prefix(const unsigned char* first, std::size_t size) {
  if (size >= 7 && std::memcmp(first, "\x01vorbis", 7) == 0) return {"\x03vorbis", 7};
  if (size >= 8 && std::memcmp(first, "OpusHead", 8) == 0) return {"OpusTags", 8};
  if (size >= 5 && std::memcmp(first, "\x7F" "FLAC", 5) == 0) return {"\x04", 4};
  return {};
}

// Feeds the bytes of the comment packet at [from, to) of the file, passing
// over what the walk does not look at. False when the packet is no comment
// packet or the file cannot be read.
bool feed_comments(int file, std::int64_t from, std::int64_t to, const CommentPrefix& prefix,
                   std::size_t* prefix_seen, VorbisCommentScan* scan) {
  unsigned char piece[PIECE_BYTES];
  while (from < to && !scan->done) {
    std::uint32_t skip = vorbis_comment_skippable(*scan);
    if (*prefix_seen >= prefix.length && skip > 0) {
      std::uint32_t step = to - from < skip ? static_cast<std::uint32_t>(to - from) : skip;
      vorbis_comment_skip(scan, step);
      from += step;
      continue;
    }
    std::size_t want = to - from < static_cast<std::int64_t>(sizeof piece) ? static_cast<std::size_t>(to - from)
                                                                           : sizeof piece;
    long got = read_file_at(file, from, piece, want);
    if (got <= 0) return false;
    std::size_t at = 0;
    std::size_t size = static_cast<std::size_t>(got);
    while (*prefix_seen < prefix.length && at < size) {
      // FLAC's block type is the low 7 bits of its first byte; its length follows.
      unsigned char byte = piece[at];
      if (*prefix_seen == 0 && prefix.length == 4) byte &= 0x7F;
      if (*prefix_seen < std::strlen(prefix.magic) && byte != static_cast<unsigned char>(prefix.magic[*prefix_seen]))
        return false;
      ++*prefix_seen;
      ++at;
    }
    if (*prefix_seen >= prefix.length) vorbis_comment_feed(scan, piece + at, size - at);
    from += static_cast<std::int64_t>(size);
  }
  return true;
}

// The comments of the first stream of the Ogg file: its second packet, read
// segment by segment through the pages' headers.
TagText ogg_comments_of(int file, GainText* gain) {
  VorbisCommentScan scan;
  scan.want_gain = gain != nullptr;
  CommentPrefix prefix;
  std::size_t prefix_seen = 0;
  unsigned char header[OGG_HEADER_BYTES + 255];
  unsigned char first[8] = {};
  std::uint32_t serial = 0;
  int packet = 0;  // the packet that the next segment belongs to
  std::int64_t pos = 0;
  for (int pages = 0; pages < OGG_PAGES_MAX && packet < 2 && !scan.done; ++pages) {
    long got = read_file_at(file, pos, header, sizeof header);
    OggPage page;
    if (got <= 0 || !read_ogg_header(header, got, &page)) break;
    if (pages == 0) serial = page.serial;
    if (page.serial != serial) {
      pos += page.length;
      continue;
    }
    std::int64_t body = pos + page.header_length;
    std::int64_t packet_start = body;
    for (int i = 0; i < ogg_segment_count(header) && packet < 2; ++i) {
      int lacing = ogg_lacing_value(header, i);
      body += lacing;
      if (lacing == 255 && i + 1 < ogg_segment_count(header)) continue;
      // [packet_start, body) holds segments of one packet.
      if (packet == 0 && pages == 0) {
        std::size_t in_header = static_cast<std::size_t>(page.header_length);
        std::size_t have = static_cast<std::size_t>(got) > in_header ? static_cast<std::size_t>(got) - in_header : 0;
        std::memcpy(first, header + in_header, have < sizeof first ? have : sizeof first);
        prefix = comment_prefix(first, have < sizeof first ? have : sizeof first);
        if (prefix.magic == nullptr) return {};
      }
      if (packet == 1 && !feed_comments(file, packet_start, body, prefix, &prefix_seen, &scan)) return {};
      if (lacing < 255) packet += 1;
      packet_start = body;
    }
    pos += page.length;
  }
  if (gain != nullptr) *gain = scan.gain;
  return scan.text;
}

// The loudness items of an APEv2 tag that ends where the file does, or
// before its ID3v1 tag (has_id3v1).
GainText ape_gain_of(int file, std::int64_t size, bool has_id3v1) {
  std::int64_t end = size - (has_id3v1 ? ID3V1_BYTES : 0);
  unsigned char footer[APE_FOOTER_BYTES];
  if (end < APE_FOOTER_BYTES || read_file_at(file, end - APE_FOOTER_BYTES, footer, sizeof footer) != APE_FOOTER_BYTES ||
      std::memcmp(footer, "APETAGEX", 8) != 0)
    return {};
  std::int64_t claimed = footer[12] | (footer[13] << 8) | (footer[14] << 16) | (std::int64_t{footer[15]} << 24);
  if (claimed < APE_FOOTER_BYTES || claimed > APE_TAG_READ_MAX || claimed > end) return {};
  std::vector<unsigned char> tag(static_cast<std::size_t>(claimed));
  if (read_file_at(file, end - claimed, tag.data(), tag.size()) != claimed) return {};
  return ape_gain_text(tag.data(), tag.size());
}

// A native FLAC file's comments: its VORBIS_COMMENT metadata block, found by
// walking the blocks' 4-byte headers after "fLaC" (a file that a stream
// converts carries them so, outside Ogg).
constexpr int FLAC_BLOCKS_MAX = 64;
TagText flac_comments_of(int file, GainText* gain) {
  VorbisCommentScan scan;
  scan.want_gain = gain != nullptr;
  std::int64_t pos = 4;
  for (int blocks = 0; blocks < FLAC_BLOCKS_MAX; ++blocks) {
    unsigned char header[4];
    if (read_file_at(file, pos, header, sizeof header) != sizeof header) break;
    std::int64_t length = (std::int64_t{header[1]} << 16) | (header[2] << 8) | header[3];
    if ((header[0] & 0x7F) == 4) {
      std::size_t prefix_seen = 0;
      if (!feed_comments(file, pos, pos + 4 + length, {"\x04", 4}, &prefix_seen, &scan)) return {};
      if (gain != nullptr) *gain = scan.gain;
      return scan.text;
    }
    if (header[0] & 0x80) break;  // the last block
    pos += 4 + length;
  }
  return {};
}

}  // namespace

TrackTags read_track_tags(const char* path, bool want_gain) {
  TrackTags read;
  std::int64_t size = 0;
  int file = open_regular_file(path, &size);
  if (file < 0) return read;
  unsigned char head[8] = {};
  long got = read_file_at(file, 0, head, sizeof head);
  if (got == sizeof head && std::memcmp(head + 4, "ftyp", 4) == 0) {
    read.tags = mp4_tags(file, size, want_gain ? &read.gain : nullptr);
  } else if (got >= 4 && std::memcmp(head, "OggS", 4) == 0) {
    read.tags = ogg_comments_of(file, want_gain ? &read.gain : nullptr);
  } else if (got >= 4 && std::memcmp(head, "fLaC", 4) == 0) {
    read.tags = flac_comments_of(file, want_gain ? &read.gain : nullptr);
  } else {
    read.tags = id3v2_of(file, want_gain ? &read.gain : nullptr);
    bool has_id3v1 = false;
    if (size >= ID3V1_BYTES) {
      unsigned char tail[ID3V1_BYTES];
      if (read_file_at(file, size - ID3V1_BYTES, tail, sizeof tail) == ID3V1_BYTES) {
        read.id3v1 = id3v1_text(tail, sizeof tail);
        has_id3v1 = std::memcmp(tail, "TAG", 3) == 0;
      }
    }
    // An ID3v2 tag's fields come first; the APE tag's fill the rest.
    if (want_gain) {
      GainText ape = ape_gain_of(file, size, has_id3v1);
      GainText& gain = read.gain;
      for (auto field : {&GainText::track_gain, &GainText::track_peak, &GainText::album_gain, &GainText::album_peak})
        if ((gain.*field).empty()) gain.*field = ape.*field;
    }
  }
  close_file(file);
  return read;
}

std::string read_track_title(const char* path, const std::string& format, const std::string& fallback) {
  TrackTags read = read_track_tags(path, false);
  return track_title(read.tags, read.id3v1, path, format, fallback);
}

TagText read_tag_text(const char* path) {
  TrackTags read = read_track_tags(path, false);
  const TagText& first = read.tags;
  const TagText& id3v1 = read.id3v1;
  return TagText{clean_title(first.artist.empty() ? id3v1.artist : first.artist),
                 clean_title(first.title.empty() ? id3v1.title : first.title),
                 clean_title(first.album.empty() ? id3v1.album : first.album)};
}
