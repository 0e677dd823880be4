// The playlist loader over arbitrary file contents: at most TRACK_SLOTS
// entries, each shorter than 250 characters with no line end in it, nothing
// lost from plain text, and nothing leaked once the list is cleared. A file
// that begins with #EXTM3U follows M3U rules (fuzzed by m3u_fuzz): only the
// checks common to both apply. The same bytes are then read by the newer
// rules (the HTTP logins'): refused when they look like audio or hold a NUL,
// otherwise the legacy entries again, a leading byte-order mark dropped, and
// (lines short enough for one read) without blank and '#' comment lines, a
// name with white space at either end trimmed only when that leads to a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "playlist/playlist.h"

namespace {

fuzz::ScratchFile* playlist = nullptr;

constexpr std::size_t LONGEST_ENTRY = 249;
constexpr int LARGEST_SHUFFLE = 64;  // n * n draws: keep each run fast

// Text with none of the characters the text-mode reading treats specially.
bool is_plain(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] == '\r' || data[i] == '\0' || data[i] == 0x1A) return false;
  return true;
}

std::vector<std::string> lines_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void check_plain_text(const std::uint8_t* data, std::size_t size) {
  // Every character but the line ends is kept, long lines coming in pieces.
  if (track_count < TRACK_SLOTS) {
    std::string joined;
    for (int i = 0; i < track_count; ++i) joined += track_list[i];
    std::string text(reinterpret_cast<const char*>(data), size);
    std::erase(text, '\n');
    fuzz::require(joined == text, "characters lost or added");
  }
  // With every line short enough for one read, the entries are the lines.
  std::vector<std::string> lines = lines_of(data, size);
  for (const std::string& line : lines)
    if (line.size() >= LONGEST_ENTRY) return;
  std::size_t expected = lines.size() < TRACK_SLOTS ? lines.size() : TRACK_SLOTS;
  fuzz::require(static_cast<std::size_t>(track_count) == expected, "entries are not the lines");
  for (std::size_t i = 0; i < expected; ++i)
    fuzz::require(lines[i] == track_list[i], "an entry differs from its line");
}

void check_shuffle() {
  if (track_count > LARGEST_SHUFFLE) return;
  std::vector<char*> before(track_list.begin(), track_list.end());
  shuffle_tracks(track_list.data(), track_count);
  std::vector<char*> after(track_list.begin(), track_list.end());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  fuzz::require(before == after, "the shuffle lost or doubled an entry");
}

void check_newer_rules(const std::uint8_t* data, std::size_t size, const std::vector<std::string>& legacy) {
  TrackSource source;
  source.path = playlist->path();
  SourceRead read = load_source(source);
  bool audio = looks_like_audio(data, size);
  bool nul = std::memchr(data, 0, size) != nullptr;
  if (audio || nul) {
    fuzz::require(read.count == -2 && read.refusal == (audio ? AUDIO_FILE_REFUSAL : NUL_BYTES_REFUSAL),
                  "audio or NUL bytes not refused");
    fuzz::require(track_count == 0, "a refused file left entries");
    return;
  }
  fuzz::require(read.count == track_count, "the count read is not track_count");
  fuzz::require(read.found == 0 || read.found > TRACK_SLOTS, "a cut said of a list not cut");
  bool mark = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0;
  if (begins_with_extm3u(data, size) || mark) return;
  std::vector<std::string> entries(track_list.begin(), track_list.end());
  // Pieces are lines when every line is short and no end-of-text mark cuts one.
  if (std::memchr(data, 0x1A, size) != nullptr) return;
  for (const std::string& line : lines_of(data, size))
    if (line.size() >= LONGEST_ENTRY) return;
  std::vector<std::string> expected;
  for (const std::string& entry : legacy) {
    std::size_t lead = entry.find_first_not_of(" \t\v\f");
    if (lead == std::string::npos || entry[lead] == '#') continue;
    std::size_t first = entry.find_first_not_of(" \t");
    std::size_t last = entry.find_last_not_of(" \t");
    std::string trimmed = entry.substr(first, last - first + 1);
    std::error_code error;
    bool trim = trimmed != entry && !std::filesystem::exists(entry, error) && std::filesystem::exists(trimmed, error);
    expected.push_back(trim ? trimmed : entry);
  }
  fuzz::require(entries == expected, "the newer rules read a plain list otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzz::ScratchFile file("playlist.txt");
  playlist = &file;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::require(track_count == 0, "the list was not empty before loading");
  int count = load_playlist(playlist->write(data, size));
  fuzz::require(count == track_count, "the count returned is not track_count");
  std::vector<std::string> legacy(track_list.begin(), track_list.end());
  fuzz::require(count >= 0 && count <= TRACK_SLOTS, "track count out of range");
  bool m3u = begins_with_extm3u(data, size);
  for (int i = 0; i < count; ++i) {
    const char* entry = track_list[i];
    fuzz::require(entry != nullptr, "a missing entry");
    std::size_t length = std::strlen(entry);
    fuzz::require(m3u || length <= LONGEST_ENTRY, "an entry of 250 characters or more");
    fuzz::require(std::memchr(entry, '\n', length) == nullptr, "an LF inside an entry");
    fuzz::require(m3u || std::memchr(entry, '\r', length) == nullptr, "a CR inside an entry");
  }
  fuzz::require(track_list.size() == static_cast<std::size_t>(count), "an entry past the count");
  if (!m3u && is_plain(data, size)) check_plain_text(data, size);
  check_shuffle();

  clear_playlist();
  fuzz::require(track_count == 0 && track_list.empty(),
                "the list was not cleared");
  check_newer_rules(data, size, legacy);
  clear_playlist();
  return 0;
}
