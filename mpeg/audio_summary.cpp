// What the opening of a stream says about its audio: the bitrate to
// announce, the sample rate and the channels.
//
// A VBR file from lame (and most encoders) carries in its first frame a
// "Xing" header with the stream's frame and byte counts, or Fraunhofer's
// "VBRI" header with the same; their ratio is the whole file's average. lame
// marks a CBR file's first frame "Info" instead. Without such a header the
// frames at hand are walked: one bitrate throughout is CBR, otherwise their
// average is taken.
#include "mpeg/mpeg.h"

#include <cstring>

namespace {

constexpr int MOST_KBPS = 1000;  // past any MPEG audio bitrate: a count that says more is wrong

std::uint32_t big_endian(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The side information that follows the header (and its check word) is
// where a Xing or Info header begins.
int side_info_bytes(const FrameHeader& header) {
  bool mono = header.channels == 1;
  if (header.version == 0) return mono ? 17 : 32;
  return mono ? 9 : 17;
}

// The average kbit/s of frames frames holding bytes bytes, or 0 when the
// counts cannot be right.
int average_kbps(const FrameHeader& header, std::uint32_t frames, std::uint32_t bytes) {
  double frame_ms = frame_duration_ms(header);
  if (frames == 0 || bytes == 0 || frame_ms <= 0) return 0;
  double kbps = bytes * 8.0 / (frames * frame_ms);
  if (kbps < 1 || kbps > MOST_KBPS) return 0;
  return static_cast<int>(kbps + 0.5);
}

// Where a Xing or Info header begins in a Layer III frame: after the
// header, its check word and the side information.
int xing_offset(const FrameHeader& header) {
  return 4 + (header.error_protection ? 2 : 0) + side_info_bytes(header);
}

constexpr int VBRI_OFFSET = 4 + 32;

enum class Tag { None, Cbr, Vbr };

// Looks for a Xing, Info or VBRI header in the frame at frame (length bytes,
// all within the data). A VBR header with its counts sets *kbps.
Tag vbr_header(const unsigned char* frame, int length, const FrameHeader& header, int* kbps) {
  int at = header.layer == 3 ? xing_offset(header) : 0;
  if (header.layer == 3 && at + 8 <= length) {
    const unsigned char* tag = frame + at;
    bool xing = std::memcmp(tag, "Xing", 4) == 0;
    if (xing || std::memcmp(tag, "Info", 4) == 0) {
      if (!xing) return Tag::Cbr;
      std::uint32_t flags = big_endian(tag + 4);
      const std::uint32_t FRAMES = 1, BYTES = 2;
      if ((flags & FRAMES) && (flags & BYTES) && at + 16 <= length)
        *kbps = average_kbps(header, big_endian(tag + 8), big_endian(tag + 12));
      return Tag::Vbr;
    }
  }
  constexpr int VBRI_AT = VBRI_OFFSET;
  if (VBRI_AT + 18 <= length && std::memcmp(frame + VBRI_AT, "VBRI", 4) == 0) {
    *kbps = average_kbps(header, big_endian(frame + VBRI_AT + 14), big_endian(frame + VBRI_AT + 10));
    return Tag::Vbr;
  }
  return Tag::None;
}

bool looks_like_sync(const unsigned char* p) { return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0; }

}  // namespace

AudioSummary summarise_audio(const unsigned char* data, std::int64_t size) {
  AudioSummary summary;
  int first_kbps = 0;
  bool one_bitrate = true;
  std::int64_t frames = 0;
  double bits = 0;
  double ms = 0;
  std::int64_t pos = 0;
  while (pos < size) {
    int length = -1;
    const unsigned char* header = find_frame(data + pos, size - pos, &length);
    if (header == nullptr) break;
    pos = header - data;
    if (frame_kbps == 0) {
      pos += 1;
      continue;
    }
    if (size - pos < length) break;  // cut off by the end of the data
    if (summary.sample_rate_hz == 0) {
      // The first frame: a false sync (in junk before the audio) has no frame right behind it.
      if (size - pos - length >= 4 && !looks_like_sync(header + length)) {
        pos += 1;
        continue;
      }
      summary.sample_rate_hz = SAMPLE_RATE_HZ[frame_header.version][frame_header.sample_rate_index];
      summary.channels = frame_header.channels;
      first_kbps = frame_kbps;
      int whole_file_kbps = 0;
      Tag tag = vbr_header(header, length, frame_header, &whole_file_kbps);
      if (tag == Tag::Cbr) {
        summary.bitrate_kbps = first_kbps;
        return summary;
      }
      if (whole_file_kbps > 0) {
        summary.bitrate_kbps = whole_file_kbps;
        return summary;
      }
      if (tag == Tag::Vbr) {  // a header without counts is no audio: leave it out
        pos += length;
        first_kbps = 0;
        continue;
      }
    }
    if (first_kbps == 0) first_kbps = frame_kbps;
    if (frame_kbps != first_kbps) one_bitrate = false;
    ++frames;
    bits += length * 8.0;
    ms += frame_duration_ms(frame_header);
    pos += length;
  }
  if (frames == 0) return summary;
  summary.bitrate_kbps = one_bitrate ? first_kbps : static_cast<int>(bits / ms + 0.5);
  return summary;
}

bool is_information_frame(const unsigned char* frame, int length, const FrameHeader& header) {
  if (header.layer == 3) {
    int at = xing_offset(header);
    if (at + 4 <= length && (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0))
      return true;
  }
  return VBRI_OFFSET + 4 <= length && std::memcmp(frame + VBRI_OFFSET, "VBRI", 4) == 0;
}
