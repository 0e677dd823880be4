// A track looked at before it plays: whether it can be played as the stream
// carries it, and its facts (tags, format, length) for the status and the
// history. Read beside the stream, never by the streaming thread.
#include "control/control.h"

#include <cerrno>
#include <cstring>

#include "audio/audio.h"
#include "pacing/pacing.h"
#include "platform/platform.h"
#include "tags/tags.h"

std::string track_refusal(const std::string& path) {
  std::vector<unsigned char> none;
  bool others_may_read = false;
  int reason = read_file_head(path.c_str(), 0, none, &others_may_read);
  if (reason != 0) return reason == EINVAL ? "not a regular file" : std::strerror(reason);
  FileWindow file;
  if (open_window(path.c_str(), window_bytes, &file) < 0) return "it cannot be opened";
  AudioKind kind = probe_audio(&file);
  close_window(&file);
  if (kind.format == AudioFormat::NONE) return kind.what;
  if (sent_as(kind.format) != stream_format)
    return std::string(format_name(kind.format)) + ", and the stream is " + format_name(stream_format);
  return "";
}

TrackFacts read_track_facts(const std::string& path, const std::string& given_title,
                            const std::string& fallback_title) {
  TrackFacts facts;
  TagText tags = read_tag_text(path.c_str());
  facts.artist = tags.artist;
  facts.title = tags.title;
  facts.album = tags.album;
  facts.title_sent = clean_title(given_title);
  if (facts.title_sent.empty()) facts.title_sent = read_track_title(path.c_str(), title_format, fallback_title);
  AudioSurvey survey = survey_audio(path.c_str());
  if (survey.kind.format != AudioFormat::NONE) facts.format = format_name(survey.kind.format);
  FileIdentity identity = file_identity(path.c_str());
  if (survey.bitrate_kbps > 0 && identity.exists)
    facts.duration_s = static_cast<double>(identity.size) * 8.0 / (survey.bitrate_kbps * 1000.0);
  return facts;
}
