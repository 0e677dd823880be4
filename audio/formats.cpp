// The formats' names, and what a file's first bytes say it holds.
#include "audio/audio.h"

#include <algorithm>
#include <cstring>
#include <vector>

bool titles_in_stream(AudioFormat format) {
  return format == AudioFormat::OGG_VORBIS || format == AudioFormat::OGG_OPUS || format == AudioFormat::OGG_FLAC;
}

AudioFormat sent_as(AudioFormat format) {
  return format == AudioFormat::MP4 ? AudioFormat::ADTS : format;
}

const char* content_type(AudioFormat format) {
  // Without a default label a compiler can warn when a new format is missing here; the return at
  // the end serves a value outside the enum.
  switch (format) {
    case AudioFormat::NONE:
    case AudioFormat::MPEG:
      return "audio/mpeg";
    case AudioFormat::ADTS:
    case AudioFormat::MP4:
      return "audio/aac";
    case AudioFormat::OGG_VORBIS:
    case AudioFormat::OGG_OPUS:
    case AudioFormat::OGG_FLAC:
      return "audio/ogg";
  }
  return "audio/mpeg";
}

const char* format_name(AudioFormat format) {
  switch (format) {
    case AudioFormat::NONE:
      return "no audio";
    case AudioFormat::MPEG:
      return "MPEG audio";
    case AudioFormat::ADTS:
      return "AAC (ADTS)";
    case AudioFormat::MP4:
      return "AAC in MP4";
    case AudioFormat::OGG_VORBIS:
      return "Ogg Vorbis";
    case AudioFormat::OGG_OPUS:
      return "Ogg Opus";
    case AudioFormat::OGG_FLAC:
      return "Ogg FLAC";
  }
  return "no audio";
}

namespace {

bool begins_with(const unsigned char* data, std::int64_t size, const char* text) {
  std::size_t length = std::strlen(text);
  return size >= static_cast<std::int64_t>(length) && std::memcmp(data, text, length) == 0;
}

// Whether data looks like text: no byte below a space but tab, CR, LF and
// form feed (UTF-8 and Latin-1 letters pass).
bool looks_like_text(const unsigned char* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) {
    unsigned char c = data[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

AudioKind nothing(const char* what) {
  AudioKind kind;
  kind.what = what;
  return kind;
}

AudioKind streamed(AudioFormat format) {
  AudioKind kind;
  kind.format = format;
  return kind;
}

// An Ogg file: one logical stream of Vorbis, Opus or FLAC, or nothing to stream.
AudioKind identify_ogg(const unsigned char* data, std::int64_t size, std::int64_t total) {
  OggProbeResult probe = probe_ogg(data, size, size >= total);
  // The joined string lives until the end of this statement; nothing() copies it into the kind's
  // own string before that.
  if (probe.kind != OggProbe::AUDIO) return nothing((std::string(probe.reason) + ", nothing to stream").c_str());
  switch (probe.info.codec) {
    case OggCodec::VORBIS:
      return streamed(AudioFormat::OGG_VORBIS);
    case OggCodec::OPUS:
      return streamed(AudioFormat::OGG_OPUS);
    case OggCodec::FLAC:
      return streamed(AudioFormat::OGG_FLAC);
    default:
      break;
  }
  return nothing("an Ogg file of neither Vorbis, Opus nor FLAC, nothing to stream");
}

}  // namespace

// Goes from the surest sign to the weakest: fixed marks at the start, then runs of frames, then
// text. Text comes after the frames because looks_like_text lets 0xFF pass, the byte an ADTS frame
// begins with.
AudioKind identify_audio(const unsigned char* data, std::int64_t size, std::int64_t total) {
  size = std::min(size, PROBE_BYTES);
  // total is negative when an ID3v2 tag claims more bytes than the file has.
  if (total <= 0 || size <= 0) return nothing("an empty file, nothing to stream");
  if (begins_with(data, size, "OggS")) return identify_ogg(data, size, total);
  if (begins_with(data, size, "fLaC"))
    return nothing("FLAC outside Ogg, which Icecast streams in Ogg only");
  // The first 4 bytes hold the box's size, so the mark is at byte 4. The kind has no track yet;
  // probe_audio gets it through mp4_kind.
  if (size >= 12 && std::memcmp(data + 4, "ftyp", 4) == 0) return streamed(AudioFormat::MP4);
  // RIFF is a container for other data too, hence the look at byte 8; other kinds go on to the
  // frame searches.
  if (begins_with(data, size, "RIFF") && size >= 12 && std::memcmp(data + 8, "WAVE", 4) == 0)
    return nothing("WAV, uncompressed audio, which this program does not stream");
  if (holds_adts_audio(data, size, total)) return streamed(AudioFormat::ADTS);
  if (holds_mpeg_audio(data, size, total)) return streamed(AudioFormat::MPEG);
  if (looks_like_text(data, size)) return nothing("text, no audio");
  return nothing("no audio found in it");
}

namespace {

// What the file's start says, past any ID3v2 tag.
AudioKind probe_start(FileWindow* file) {
  // An ID3v2 header is 10 bytes and states the tag's length, so these are enough to find where the
  // audio starts.
  hold_window(file, 0, 0, 10);
  std::int64_t from = id3v2_tag_length(file->data.data(), file->size);
  std::int64_t total = file->size - from;
  if (file->capacity >= PROBE_BYTES) {
    slide_window(file, from);
    return identify_audio(file->data.data(), window_end(*file) - from, total);
  }
  // A window smaller than the probe (in tests): the bytes are read apart.
  std::vector<unsigned char> head(static_cast<std::size_t>(std::min(PROBE_BYTES, std::max<std::int64_t>(total, 0))));
  long got = head.empty() ? 0 : read_file_at(file->descriptor, from, head.data(), head.size());
  // A failed read counts as no bytes, for which identify_audio answers NONE.
  if (got < 0) got = 0;
  return identify_audio(head.data(), got, total);
}

}  // namespace

AudioKind mp4_kind(int file, std::int64_t size) {
  AudioKind kind;
  std::string problem;
  if (read_mp4_track(file, size, &kind.mp4, &problem)) kind.format = AudioFormat::MP4;
  else kind.what = problem + ", no playable audio";
  return kind;
}

AudioKind probe_audio(FileWindow* file) {
  AudioKind kind = probe_start(file);
  // The mark alone does not show that there is a track to play, so mp4_kind looks for one and may
  // turn the answer into NONE with a reason.
  return kind.format == AudioFormat::MP4 ? mp4_kind(file->descriptor, file->size) : kind;
}

// Measures from the end backwards: an ID3v1 tag first, then an APE tag right before it. The APE
// length is what the footer claims, so the result can be larger than size.
std::int64_t trailing_tags_length(const unsigned char* tail, std::int64_t size) {
  size = std::min(size, TAIL_TAGS_BYTES);
  const unsigned char* end = tail + size;
  std::int64_t length = 0;
  constexpr std::int64_t ID3V1_BYTES = 128;
  if (size >= ID3V1_BYTES && std::memcmp(end - ID3V1_BYTES, "TAG", 3) == 0) length = ID3V1_BYTES;
  // An APE tag's 32-byte footer: "APETAGEX", version, the size of its items
  // and footer, the item count, flags (bit 31: a header of 32 bytes before it).
  constexpr std::int64_t APE_FOOTER = 32;
  if (size - length >= APE_FOOTER) {
    const unsigned char* footer = end - length - APE_FOOTER;
    if (std::memcmp(footer, "APETAGEX", 8) == 0) {
      auto little = [footer](int at) {
        // Widening to 64 bits before the shift keeps a high fourth byte from turning the value
        // negative.
        return static_cast<std::int64_t>(footer[at]) | static_cast<std::int64_t>(footer[at + 1]) << 8 |
               static_cast<std::int64_t>(footer[at + 2]) << 16 |
               static_cast<std::int64_t>(footer[at + 3]) << 24;
      };
      std::int64_t ape = little(12);
      // Byte 23 is the top byte of the flags, so 0x80 is bit 31. A footer saying 132 with this bit
      // set makes 164, or 292 with an ID3v1 tag behind it.
      if (footer[23] & 0x80) ape += APE_FOOTER;
      // A size under 32 could not even hold the footer and is ignored.
      if (ape >= APE_FOOTER) length += ape;
    }
  }
  return length;
}
