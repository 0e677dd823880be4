// --check: every entry of the playlist looked at as the stream would look at
// it, one line each and a summary; nothing is connected to.
#include "control/control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/audio.h"
#include "pacing/pacing.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "tags/tags.h"

namespace {

// "3:25", "1:02:03".
std::string clock_text(double ms) {
  long seconds = static_cast<long>(ms / 1000 + 0.5);
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
  }
  return text;
}

// The playing time of the file open in the window: every unit walked.
double playing_ms(FileWindow* file, const AudioKind& kind) {
  AudioWalk walk = start_audio_walk(file, kind, false);
  AudioUnit unit;
  double ms = 0;
  while (next_audio_unit(&walk, file, -1, &unit)) ms += unit_ms(unit);
  return ms;
}

}  // namespace

EntryCheck check_entry(const char* path, const std::string& fallback_title, AudioFormat stream) {
  EntryCheck check;
  FileWindow file;
  if (open_window(path, DEFAULT_WINDOW_BYTES, &file) < 0) {
    std::vector<unsigned char> none;
    bool others_may_read = false;
    int reason = read_file_head(path, 0, none, &others_may_read);
    check.problem = std::string("cannot be opened: ") +
                    (reason == EINVAL ? "not a regular file" : std::strerror(reason != 0 ? reason : EIO));
    return check;
  }
  AudioKind kind = probe_audio(&file);
  if (kind.format == AudioFormat::NONE) {
    check.problem = "skipped: " + kind.what;
  } else if (sent_as(kind.format) != stream) {
    check.problem = std::string("skipped: ") + format_name(kind.format) + ", and the stream is " + format_name(stream);
  } else {
    check.plays = true;
    check.format = format_name(kind.format);
    check.ms = playing_ms(&file, kind);
  }
  close_window(&file);
  if (!check.plays) return check;
  AudioSurvey survey = survey_audio(path);
  check.sample_rate_hz = survey.sample_rate_hz;
  check.channels = survey.channels;
  if (!survey.codec.empty() && check.format.find(survey.codec) == std::string::npos)
    check.format += " " + survey.codec;
  check.title = read_track_title(path, title_format, fallback_title);
  return check;
}

std::string check_line(int number, const char* path, const EntryCheck& check) {
  std::string line = std::to_string(number) + " - " + escape_controls(path) + ": ";
  if (!check.plays) return line + check.problem;
  line += check.format;
  if (check.sample_rate_hz > 0) line += ", " + std::to_string(check.sample_rate_hz) + " Hz";
  if (check.channels > 0) line += ", " + std::to_string(check.channels) + (check.channels == 1 ? " channel" : " channels");
  line += ", " + clock_text(check.ms);
  if (!check.title.empty()) line += ", title " + check.title;
  return line;
}

int check_playlist(const CommandLine& line) {
  int playing = 0;
  double total_ms = 0;
  for (int i = 0; i < track_count; ++i) {
    EntryCheck check = check_entry(track_list[i], entry_title(i), line.format);
    print_event("%s\n", check_line(i + 1, track_list[i], check).c_str());
    if (check.plays) {
      ++playing;
      total_ms += check.ms;
    }
  }
  int failing = track_count - playing;
  print_event("Checked %d %s: %d %s, %d %s not; %s of audio, as %s\n", track_count,
              track_count == 1 ? "entry" : "entries", playing, playing == 1 ? "plays" : "play", failing,
              failing == 1 ? "does" : "do", clock_text(total_ms).c_str(), format_name(line.format));
  if (failing == 0) return 0;
  return playing == 0 ? -2 : 1;
}
