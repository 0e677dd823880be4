// The state file: which entry of which playlist started last (and, when
// shuffled, the order it plays in), as text of one "key=value" a line, and
// where playing resumes from it.
#include "playlist/playlist.h"

#include <cstdint>
#include <cstring>

namespace {

// Turns a PlayState into lines of text and back, and works out where in the loaded track list to
// go on. state_text and parse_state share the same keys and escapes, so a change to one needs the
// same change in the other. remember_state keeps a file name and a state, which keep_position
// later writes out again with a new position. resume_point compares the state with the global
// track_list, so the list has to be loaded before it is called.
const char FIRST_LINE[] = "torvane-state 1";
// Written last: a file without it was cut short, wherever the cut fell.
const char LAST_LINE[] = "end";

// A value on one line: backslash, LF and CR escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

// Undoes escaped in a single pass. Since a backslash takes the next character with it, an escaped
// backslash followed by n comes back as those two characters, not as LF. A lone backslash at the
// end is kept.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char next = text[++i];
    out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
  }
  return out;
}

// Digits only, at most most.
bool read_count(const std::string& text, long most, long* value) {
  // The length is checked before any arithmetic, so 99999999999 is refused for its eleven digits.
  // Leading zeros count too.
  if (text.empty() || text.size() > 10) return false;
  long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number > most) return false;
  *value = number;
  return true;
}

// Appends to order, so the caller clears it first. Two spaces in a row leave an empty piece, which
// read_count refuses, while an empty text is a valid empty order. After a failure, order may hold
// the numbers read so far.
bool read_order(const std::string& text, std::vector<int>* order) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    long number = 0;
    if (!read_count(text.substr(at, end - at), STATE_ENTRIES_MAX - 1, &number)) return false;
    if (order->size() >= static_cast<std::size_t>(STATE_ENTRIES_MAX)) return false;
    order->push_back(static_cast<int>(number));
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string state_text(const PlayState& state) {
  std::string text = std::string(FIRST_LINE) + "\n";
  text += "playlist=" + escaped(state.playlist) + "\n";
  text += "entry=" + std::to_string(state.entry) + "\n";
  text += "file=" + escaped(state.file) + "\n";
  if (state.shuffled) {
    // Written even when the order is empty, because the presence of this line is what sets
    // shuffled on reading.
    text += "order=";
    for (std::size_t i = 0; i < state.order.size(); ++i) {
      if (i > 0) text += ' ';
      text += std::to_string(state.order[i]);
    }
    text += "\n";
  }
  // A negative size leaves out all three lines. read_offset takes no minus sign, so writing it
  // would make parse_state refuse the whole file.
  if (state.file_size >= 0) {
    text += "position=" + std::to_string(state.position) + "\n";
    text += "file-size=" + std::to_string(state.file_size) + "\n";
    text += "file-time=" + std::to_string(state.file_modified_ns) + "\n";
  }
  return text + LAST_LINE + "\n";
}

namespace {

std::string remembered_file;
PlayState remembered;

// Digits only, as a file offset or size is.
bool read_offset(const std::string& text, std::int64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  std::int64_t number = 0;
  for (char c : text) {
    // Checked before multiplying, so number never overflows. After 922337203685477580 a digit 7
    // still fits, giving INT64_MAX, but for 8 the limit drops to 922337203685477579 and the text
    // is refused.
    if (c < '0' || c > '9' || number > (INT64_MAX - (c - '0')) / 10) return false;
    number = number * 10 + (c - '0');
  }
  *value = number;
  return true;
}

}  // namespace

void remember_state(const std::string& state_file, const PlayState& state) {
  remembered_file = state_file;
  remembered = state;
}

// Returns 0 without writing when no file is remembered, otherwise the result of replace_file. The
// position reaches the text only if the remembered file_size is not negative.
int keep_position(std::int64_t position) {
  if (remembered_file.empty()) return 0;
  remembered.position = position;
  return replace_file(remembered_file.c_str(), state_text(remembered));
}

// Collects into a local PlayState and moves it out only after the last check, so a refused text
// leaves the caller's state as it was. Unknown keys are passed over, and of a repeated key the
// last value counts.
bool parse_state(const unsigned char* data, std::size_t size, PlayState* state) {
  PlayState read;
  bool first = true, ended = false, has_playlist = false, has_entry = false, has_file = false;
  std::size_t at = 0;
  while (at < size) {
    const void* found = std::memchr(data + at, '\n', size - at);
    // A last line without its LF was cut short: the whole file is refused.
    if (found == nullptr) return false;
    std::size_t end = static_cast<const unsigned char*>(found) - data;
    std::string line(reinterpret_cast<const char*>(data + at), end - at);
    at = end + 1;
    if (first) {
      if (line != FIRST_LINE) return false;
      first = false;
      continue;
    }
    if (ended) return false;
    if (line == LAST_LINE) {
      ended = true;
      continue;
    }
    // Split at the first equals sign, so a path may contain more of them.
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "playlist") {
      read.playlist = unescaped(value);
      has_playlist = true;
    } else if (key == "entry") {
      long entry = 0;
      if (!read_count(value, STATE_ENTRIES_MAX, &entry) || entry < 1) return false;
      read.entry = static_cast<int>(entry);
      has_entry = true;
    } else if (key == "file") {
      read.file = unescaped(value);
      has_file = true;
    } else if (key == "order") {
      read.order.clear();
      if (!read_order(value, &read.order)) return false;
      read.shuffled = true;
    } else if (key == "position") {
      if (!read_offset(value, &read.position)) return false;
    } else if (key == "file-size") {
      if (!read_offset(value, &read.file_size)) return false;
    } else if (key == "file-time") {
      if (!read_offset(value, &read.file_modified_ns)) return false;
    }
  }
  // Empty data ends up here too: ended can only be set after the first line has matched.
  if (!ended || !has_playlist || !has_entry || !has_file) return false;
  *state = std::move(read);
  return true;
}

Resume resume_point(const PlayState& state) {
  Resume resume;
  if (track_count <= 0) return resume;
  // Entries count from 1, track_list from 0.
  int recorded = state.entry - 1;
  int at = -1;
  if (recorded < track_count && state.file == track_list[recorded]) {
    at = recorded;
    resume.how = Resume::AT_ENTRY;
  } else {
    // The list has changed: the file is looked for, the nearest after the
    // recorded place first.
    for (int step = 0; step < track_count && at < 0; ++step) {
      // The remainder wraps the search round and brings a place past the end back into the list.
      // With entry 4 and two tracks, recorded is 3 and the search starts at index 1.
      int i = (recorded + step) % track_count;
      if (i >= 0 && state.file == track_list[i]) at = i;
    }
    resume.how = at >= 0 ? Resume::BY_NAME : Resume::GONE;
  }
  resume.after = at;
  // After the last track, or when the file is gone and at is -1, the next one is the first.
  resume.next = at >= 0 && at + 1 < track_count ? at + 1 : 0;
  return resume;
}
