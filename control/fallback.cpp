// The fallback (--fallback): a file, a folder or a playlist whose files play,
// in turn, whenever there is nothing else to play, so that the connection
// and its listeners stay. Read once at start-up.
#include "control/control.h"

#include <cstdlib>

#include "platform/platform.h"
#include "playlist/playlist.h"

namespace {

std::vector<std::string> fallback_files;
std::size_t fallback_next = 0;
std::string fallback_playing;  // the file handed out, which the track's path points into

}  // namespace

int load_fallback(const std::string& path) {
  TrackSource source;
  source.path = path;
  source.kind = is_folder(path.c_str()) ? SourceKind::FOLDER : SourceKind::LIST;
  std::vector<char*> fresh;
  SourceRead read = read_source(source, &fresh);
  const std::string shown = escape_controls(path);
  fallback_files.clear();
  fallback_next = 0;
  if (read.refusal == AUDIO_FILE_REFUSAL) {
    // One audio file: it plays again and again.
    fallback_files.push_back(path);
    return 0;
  }
  if (read.refusal != nullptr) {
    print_event("Fallback %s cannot be used: %s\n", shown.c_str(), read.refusal);
    return -1;
  }
  if (read.count < 0) {
    print_event("Fallback %s cannot be opened: %s\n", shown.c_str(), playlist_failure(read.reason).c_str());
    return -1;
  }
  if (read.count == 0) {
    print_event("Fallback %s names no file\n", shown.c_str());
    return -1;
  }
  for (char* entry : fresh) {
    fallback_files.push_back(entry);
    std::free(entry);
  }
  return 0;
}

bool has_fallback() { return !fallback_files.empty(); }

NextTrack next_fallback() {
  NextTrack next;
  next.from = TrackFrom::FALLBACK;
  fallback_playing = fallback_files[fallback_next];
  fallback_next = (fallback_next + 1) % fallback_files.size();
  next.path = fallback_playing.c_str();
  next.number = static_cast<int>(fallback_next == 0 ? fallback_files.size() : fallback_next);
  return next;
}

void clear_fallback() {
  fallback_files.clear();
  fallback_next = 0;
}
