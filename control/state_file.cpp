// The state file (--state-file): written as each track starts, read once at
// start to go on after the track last started.
#include "control/control.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "playlist/playlist.h"

namespace {

// Room for the order of a very long shuffled list.
constexpr std::size_t LONGEST_STATE_FILE = 64u << 20;

bool state_unwritable = false;  // said once until it can be written again

}  // namespace

// Resolves links and relative parts through realpath; when that fails, as for a path that does not
// exist, the path comes back as given, so callers always get a usable string.
std::string absolute_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Called as each track is handed out. A failed write is only reported, so playback never depends
// on it, and an empty state_file turns the whole thing off.
void keep_state(const std::string& state_file, const PlayState& state) {
  if (state_file.empty()) return;
  int reason = replace_file(state_file.c_str(), state_text(state));
  if (reason != 0 && !state_unwritable) {
    clear_status();
    print_event("State file %s cannot be written: %s\n", escape_controls(state_file).c_str(), std::strerror(reason));
  }
  // Set on every call, so a success arms the message again: failures at tracks 1, 2 and 3 print
  // once, a good write at 4 clears the flag, and a failure at 5 prints anew.
  state_unwritable = reason != 0;
}

// False means start from the top. A missing file is passed over in silence; any other failure is
// printed here, so the caller need not report it.
bool read_state(const std::string& state_file, PlayState* state) {
  std::vector<unsigned char> data;
  bool others_may_read = false;
  int reason = read_file_head(state_file.c_str(), LONGEST_STATE_FILE, data, &others_may_read);
  const std::string shown = escape_controls(state_file);
  if (reason == ENOENT) return false;  // the first start
  if (reason != 0) {
    print_event("State file %s cannot be read: %s; playing from the top\n", shown.c_str(),
                reason == EINVAL ? "not a regular file" : std::strerror(reason));
    return false;
  }
  if (!parse_state(data.data(), data.size(), state)) {
    print_event("State file %s holds no state that can be read; playing from the top\n", shown.c_str());
    return false;
  }
  return true;
}

int resume_playlist(const std::string& state_file, const std::string& playlist, bool shuffled,
                    std::int64_t* position) {
  if (position != nullptr) *position = 0;
  PlayState state;
  if (state_file.empty() || !read_state(state_file, &state)) return 0;
  const std::string shown = escape_controls(playlist);
  if (state.playlist != absolute_path(playlist)) {
    print_event("State file %s is of another playlist, %s; playing from the top\n",
                escape_controls(state_file).c_str(), escape_controls(state.playlist).c_str());
    return 0;
  }
  // The order it played in, unless the list has changed since.
  if (shuffled && state.shuffled) arrange_playlist(state.order);
  Resume resume = resume_point(state);
  const std::string file = escape_controls(state.file);
  // Within the track, when it is the same file as it was: else after it.
  if (position != nullptr && resume.how != Resume::GONE && state.file_size >= 0) {
    FileIdentity now = file_identity(track_list[resume.after]);
    if (now.exists && now.size == state.file_size && now.modified_ns == state.file_modified_ns &&
        state.position < now.size) {
      print_event("Resuming playlist %s in entry %d, %s, at byte %lld of %lld\n", shown.c_str(), resume.after + 1,
                  file.c_str(), static_cast<long long>(state.position), static_cast<long long>(now.size));
      *position = state.position;
      return resume.after;
    }
  }
  switch (resume.how) {
    case Resume::AT_ENTRY:
      print_event("Resuming playlist %s after entry %d, %s\n", shown.c_str(), state.entry, file.c_str());
      break;
    case Resume::BY_NAME:
      print_event("Resuming playlist %s after %s, now entry %d\n", shown.c_str(), file.c_str(), resume.after + 1);
      break;
    case Resume::GONE:
      print_event("Playlist %s no longer holds %s, the track last started; playing from the top\n",
                  shown.c_str(), file.c_str());
      break;
  }
  return resume.next;
}
