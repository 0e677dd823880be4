// The one walk of units for every format: the switch that asks each file's
// reader for its next unit, and what goes out around the units when the
// whole file is sent.
#include "audio/audio.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const char* const VERSION_LABELS[4] = {"1.0", "2.0", "2.5", "???"};
const char* const AAC_OBJECT_NAMES[5] = {"", "AAC Main", "AAC LC", "AAC SSR", "AAC LTP"};

// Where the audio ends: before trailing ID3v1 and APE tags unless the whole
// file goes out.
std::int64_t audio_end(FileWindow* file, bool whole_file, std::int64_t from) {
  if (whole_file) return file->size;
  unsigned char tail[TAIL_TAGS_BYTES];
  std::int64_t want = std::min<std::int64_t>(TAIL_TAGS_BYTES, file->size - from);
  if (want <= 0) return file->size;
  long got = read_file_at(file->descriptor, file->size - want, tail, static_cast<std::size_t>(want));
  if (got != want) return file->size;
  return std::max(from, file->size - trailing_tags_length(tail, want));
}

// The frame in unit with its gain moved: its header and side information
// made again, the rest from the file.
void gain_frame(int steps, FileWindow* file, std::int64_t keep, AudioUnit* unit) {
  hold_window(file, keep, unit->start, MPEG_GAIN_BYTES);
  if (unit->start < file->start || unit->start >= window_end(*file)) return;
  std::int64_t have = std::min(window_end(*file), unit->end) - unit->start;
  int made = gain_mpeg_frame(file->data.data() + (unit->start - file->start), have, steps, unit->made);
  unit->made_length = made;
  unit->start += made;
}

// An Opus link's first page, OpusHead, made again whole with its gain moved.
void gain_opus_head(const AudioWalk* walk, const FileWindow& file, AudioUnit* unit) {
  if (unit->start < file.start || unit->end > window_end(file)) return;
  const unsigned char* at = file.data.data() + (unit->start - file.start);
  const unsigned char* header = unit->made_length > 0 ? walk->ogg.pages.header : at;
  std::int64_t header_length = unit->made_length;
  if (header_length == 0) {
    OggPage page;
    if (!read_ogg_header(at, unit->end - unit->start, &page)) return;
    header_length = page.header_length;
  }
  const unsigned char* body = unit->made_length > 0 ? at : at + header_length;
  std::int64_t body_length = unit->end - unit->start - (unit->made_length > 0 ? 0 : header_length);
  unsigned char page[OPUS_HEAD_PAGE_MOST];
  int made = gain_opus_head_page(header, header_length, body, body_length, walk->opus_gain_q8, page);
  if (made == 0) return;
  std::copy(page, page + made, unit->made);
  unit->made_length = made;
  unit->start = unit->end;
}

// The reader's next unit of audio, without what whole_file adds.
bool next_audio(AudioWalk* walk, FileWindow* file, std::int64_t keep, AudioUnit* unit) {
  unit->made_length = 0;
  switch (walk->format) {
    case AudioFormat::MPEG: {
      MpegFrame frame;
      // An encoder's information frame holds no audio (players take its
      // counts for the whole stream's length): it stays on the disk unless
      // the whole file goes out, as a frame then.
      do {
        if (!next_mpeg_frame(&walk->mpeg, file, keep, &frame)) return false;
      } while (frame.information && !walk->whole_file);
      unit->start = frame.start;
      unit->end = frame.end;
      unit->samples = frame.samples;
      unit->rate_hz = frame.rate_hz;
      if (walk->mpeg_gain_steps != 0) gain_frame(walk->mpeg_gain_steps, file, keep, unit);
      return true;
    }
    case AudioFormat::ADTS: {
      AdtsFrame frame;
      if (!next_adts_frame(&walk->adts, file, keep, &frame)) return false;
      unit->start = frame.start;
      unit->end = frame.end;
      unit->samples = frame.samples;
      unit->rate_hz = frame.rate_hz;
      return true;
    }
    case AudioFormat::MP4: {
      Mp4Sample sample;
      std::string problem;
      std::int64_t bounded = walk->mp4.bounded;
      int got = mp4_next_sample(&walk->mp4, &sample, &problem);
      if (got < 0) print_event("The MP4 track ends early: %s.\n", problem.c_str());
      if (bounded == 0 && walk->mp4.bounded > 0) {
        print_event("The MP4 track's durations are damaged: sample %lld claims %.1f s; such samples play "
                    "as one AAC frame.\n",
                    static_cast<long long>(walk->mp4.first_bounded),
                    static_cast<double>(walk->mp4.first_claim) / walk->mp4.track.time_scale);
      }
      const AacConfig& config = walk->mp4.track.config;
      if (got <= 0 || !write_adts_header(config.object_type, config.sample_rate_index, config.channels,
                                         static_cast<int>(sample.size), unit->made))
        return false;
      unit->made_length = ADTS_HEADER_BYTES;
      unit->start = sample.offset;
      unit->end = sample.offset + sample.size;
      unit->samples = sample.duration;
      unit->rate_hz = static_cast<int>(walk->mp4.track.time_scale);
      return true;
    }
    case AudioFormat::OGG_VORBIS:
    case AudioFormat::OGG_OPUS:
    case AudioFormat::OGG_FLAC: {
      OggFilePage page;
      if (!next_ogg_file_page(&walk->ogg, file, keep, &page)) return false;
      unit->start = page.start;
      unit->end = page.end;
      unit->made_length = page.made_length;
      std::copy(walk->ogg.pages.header, walk->ogg.pages.header + page.made_length, unit->made);
      unit->samples = page.samples;
      unit->rate_hz = page.rate_hz;
      if (walk->opus_gain_q8 != 0 && walk->format == AudioFormat::OGG_OPUS) gain_opus_head(walk, *file, unit);
      return true;
    }
    case AudioFormat::NONE:
      return false;
  }
  return false;
}

// An Ogg file's rate, channels and codec from its first page; its average
// bitrate from its size and the granule of its last page (the nominal one of
// a Vorbis stream when the end cannot be read).
void survey_ogg(int file, std::int64_t file_size, const unsigned char* data, std::int64_t size,
                AudioSurvey* survey) {
  OggProbeResult probe = probe_ogg(data, size, true);
  const OggStreamInfo& info = probe.info;
  if (probe.kind != OggProbe::AUDIO) return;
  survey->sample_rate_hz = info.sample_rate > 0 ? info.sample_rate : info.granule_rate;
  survey->channels = info.channels;
  survey->codec = ogg_codec_name(info.codec);
  survey->bitrate_kbps = (info.bitrate + 500) / 1000;
  OggPage first;
  if (!read_ogg_header(data, size, &first)) return;
  std::int64_t tail_bytes = std::min<std::int64_t>(OGG_PAGE_MAX, file_size);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_bytes));
  long got = read_file_at(file, file_size - tail_bytes, tail.data(), tail.size());
  std::int64_t last = got > 0 ? last_ogg_granule(tail.data(), got, first.serial) : -1;
  std::int64_t samples = last - info.start_granule;
  if (last < 0 || samples <= 0) return;
  double seconds = static_cast<double>(samples) / info.granule_rate;
  survey->bitrate_kbps = static_cast<int>(static_cast<double>(file_size) * 8 / seconds / 1000 + 0.5);
}

}  // namespace

double unit_ms(const AudioUnit& unit) {
  if (unit.samples == 0 || unit.rate_hz <= 0) return 0;
  return static_cast<double>(unit.samples) * 1000.0 / unit.rate_hz;
}

AudioWalk start_audio_walk(FileWindow* file, const AudioKind& kind, bool whole_file) {
  AudioWalk walk;
  walk.format = kind.format;
  walk.whole_file = whole_file;
  // A leading tag is passed over by the search (and sent with the first unit
  // when the whole file goes out). The window holds its 10-byte header
  // whenever the file does.
  hold_window(file, 0, 0, 10);
  std::int64_t from = id3v2_tag_length(file->data.data(), file->size);
  std::int64_t end = audio_end(file, whole_file, from);
  switch (kind.format) {
    case AudioFormat::MPEG:
      walk.mpeg = start_mpeg_walk(from, end);
      break;
    case AudioFormat::ADTS:
      walk.adts = start_adts_walk(from, end);
      break;
    case AudioFormat::MP4:
      // The access units go out behind headers made for them: the file's
      // own bytes around them never do, whole_file or not.
      walk.whole_file = false;
      mp4_samples_start(&walk.mp4, file->descriptor, file->size, kind.mp4);
      break;
    case AudioFormat::OGG_VORBIS:
    case AudioFormat::OGG_OPUS:
    case AudioFormat::OGG_FLAC:
      // Only whole pages that pass their check go out: nothing between them.
      walk.whole_file = false;
      walk.ogg = start_ogg_walk(from, end);
      break;
    case AudioFormat::NONE:
      break;
  }
  return walk;
}

bool next_audio_unit(AudioWalk* walk, FileWindow* file, std::int64_t keep, AudioUnit* unit) {
  if (walk->has_waiting) {
    *unit = walk->waiting;
    walk->has_waiting = false;
    walk->sent_to = unit->end;
    return true;
  }
  if (walk->done) return false;
  if (next_audio(walk, file, keep, unit)) {
    if (unit_ms(*unit) > 0) walk->has_audio = true;
    if (walk->whole_file && unit->made_length == 0) {
      unit->start = walk->sent_to;  // what lies before the unit goes with it
      walk->sent_to = unit->end;
    } else if (walk->whole_file) {
      // A gained frame: the bytes before it go first, as a unit of their own.
      std::int64_t frame_start = unit->start - unit->made_length;
      if (frame_start > walk->sent_to) {
        walk->waiting = *unit;
        walk->has_waiting = true;
        unit->made_length = 0;
        unit->start = walk->sent_to;
        unit->end = frame_start;
        unit->samples = 0;
        unit->rate_hz = 0;
      }
      walk->sent_to = unit->end;
    }
    return true;
  }
  walk->done = true;
  // The end of the audio: with the whole file, the rest of it (a trailing
  // tag, bytes of no frame) goes out too, playing no time.
  if (!walk->whole_file || !walk->has_audio || walk->sent_to >= file->size) return false;
  unit->made_length = 0;
  unit->start = walk->sent_to;
  unit->end = file->size;
  unit->samples = 0;
  unit->rate_hz = 0;
  walk->sent_to = file->size;
  return true;
}

bool audio_cut_end(const AudioWalk& walk, AudioUnit* unit) {
  bool ogg = walk.format == AudioFormat::OGG_VORBIS || walk.format == AudioFormat::OGG_OPUS ||
             walk.format == AudioFormat::OGG_FLAC;
  if (walk.done || !ogg || !ogg_link_open(walk.ogg.pages)) return false;
  OggWalk pages = walk.ogg.pages;  // the link stays open in the walk that goes on
  unit->made_length = ogg_end_of_link(&pages);
  std::copy(pages.header, pages.header + unit->made_length, unit->made);
  unit->start = unit->end = walk.ogg.pos;
  unit->samples = 0;
  unit->rate_hz = pages.info.granule_rate;
  return true;
}

bool units_take_gain(const AudioWalk& walk, FileWindow* file) {
  if (walk.format == AudioFormat::OGG_OPUS) return true;
  if (walk.format != AudioFormat::MPEG) return false;
  FrameHeader saved = frame_header;
  int saved_kbps = frame_kbps;
  hold_window(file, INT64_MAX, walk.mpeg.pos, 4096);
  std::int64_t end = std::min(window_end(*file), walk.mpeg.end);
  int length = -1;
  const unsigned char* header = nullptr;
  if (walk.mpeg.pos >= file->start && walk.mpeg.pos < end)
    header = find_frame(file->data.data() + (walk.mpeg.pos - file->start), end - walk.mpeg.pos, &length);
  bool layer3 = header != nullptr && frame_header.layer == 3;
  frame_header = saved;
  frame_kbps = saved_kbps;
  return layer3;
}

std::string audio_status(const AudioWalk& walk) {
  char text[96] = "";
  switch (walk.format) {
    case AudioFormat::MPEG: {
      int version = frame_header.version >= 0 && frame_header.version < 3 ? frame_header.version : 3;
      std::snprintf(text, sizeof text, "MPEG %s Layer %d (%d kbit/s)", VERSION_LABELS[version],
                    frame_header.layer, frame_kbps);
      break;
    }
    case AudioFormat::ADTS: {
      const AdtsHeader& header = walk.adts.last;
      int object = header.object_type >= 1 && header.object_type <= 4 ? header.object_type : 0;
      std::snprintf(text, sizeof text, "%s %d Hz, %d channels (ADTS)", AAC_OBJECT_NAMES[object],
                    ADTS_SAMPLE_RATE_HZ[header.sampling_index], adts_channels(header.channel_config));
      break;
    }
    case AudioFormat::MP4: {
      const AacConfig& c = walk.mp4.track.config;
      int object = c.object_type >= 1 && c.object_type <= 4 ? c.object_type : 0;
      const char* name = c.ps ? "HE-AAC v2" : c.sbr ? "HE-AAC" : AAC_OBJECT_NAMES[object];
      std::snprintf(text, sizeof text, "%s %d Hz, %d channels (MP4)", name, c.output_rate_hz,
                    c.ps ? 2 : adts_channels(c.channels));
      break;
    }
    case AudioFormat::OGG_VORBIS:
    case AudioFormat::OGG_OPUS:
    case AudioFormat::OGG_FLAC: {
      const OggStreamInfo& info = walk.ogg.pages.info;
      std::snprintf(text, sizeof text, "%s %d Hz, %d channel%s", format_name(walk.format),
                    info.sample_rate > 0 ? info.sample_rate : info.granule_rate, info.channels,
                    info.channels == 1 ? "" : "s");
      break;
    }
    case AudioFormat::NONE:
      std::snprintf(text, sizeof text, "%s", format_name(walk.format));
      break;
  }
  return text;
}

void audio_stream_begins() { forget_open_ogg_link(&ogg_links_sent); }

int audio_stream_end(unsigned char* out) { return end_open_flac_link(&ogg_links_sent, out); }

AudioSurvey survey_audio(const char* path, std::int64_t bytes) {
  AudioSurvey survey;
  std::int64_t size = 0;
  int file = open_regular_file(path, &size);
  if (file < 0) {
    survey.kind.what = "a file that cannot be opened";
    return survey;
  }
  unsigned char head[10] = {};
  std::int64_t start = 0;
  // Only the tag's 10-byte header is read; the size lets its length reach past it.
  if (read_file_at(file, 0, head, sizeof head) == static_cast<long>(sizeof head))
    start = id3v2_tag_length(head, size);
  std::vector<unsigned char> data(static_cast<std::size_t>(std::max(bytes, PROBE_BYTES)));
  long got = read_file_at(file, start, data.data(), data.size());
  if (got < 0) got = 0;
  survey.kind = identify_audio(data.data(), got, size - start);
  if (survey.kind.format == AudioFormat::MP4) survey.kind = mp4_kind(file, size);
  switch (survey.kind.format) {
    case AudioFormat::MPEG: {
      AudioSummary summary = summarise_audio(data.data(), got);
      survey.bitrate_kbps = summary.bitrate_kbps;
      survey.sample_rate_hz = summary.sample_rate_hz;
      survey.channels = summary.channels;
      break;
    }
    case AudioFormat::ADTS: {
      AdtsSummary summary = summarise_adts(data.data(), got);
      survey.bitrate_kbps = summary.bitrate_kbps;
      survey.sample_rate_hz = summary.sample_rate_hz;
      survey.channels = summary.channels;
      break;
    }
    case AudioFormat::MP4: {
      const Mp4Track& track = survey.kind.mp4;
      const AacConfig& c = track.config;
      survey.bitrate_kbps = static_cast<int>((track.average_bitrate + 500) / 1000);
      survey.sample_rate_hz = c.output_rate_hz;
      survey.channels = c.ps ? 2 : adts_channels(c.channels);
      break;
    }
    case AudioFormat::OGG_VORBIS:
    case AudioFormat::OGG_OPUS:
    case AudioFormat::OGG_FLAC:
      survey_ogg(file, size, data.data(), got, &survey);
      break;
    case AudioFormat::NONE:
      break;
  }
  close_file(file);
  return survey;
}
