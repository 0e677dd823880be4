// The config file's lines: name = value, comments and blank lines.
#include "control/control.h"

#include <string>
#include <vector>

namespace {

// Cuts a text into lines and turns each into a ConfigEntry, stopping at the first line that cannot
// be read. read_config_text finds and counts the lines; read_line takes one apart with an index
// that moves from left to right, and an empty reason means success. Blank and comment lines are
// counted but give no entry. Entries read before a fault stay in the list.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads one line without its line end. Returns "" with *entry filled (or
// entry->name empty for a line that says nothing), else the reason.
std::string read_line(const std::string& line, ConfigEntry* entry) {
  for (char c : line) {
    // Where char is signed, the bytes of UTF-8 text are negative and would pass for control
    // characters without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return "a control character in the line";
  }
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  if (at == line.size() || line[at] == '#') return "";
  std::size_t name_end = at;
  while (name_end < line.size() && is_name_character(line[name_end])) ++name_end;
  if (name_end == at) return "a line begins with a name (name = value)";
  entry->name = line.substr(at, name_end - at);
  at = name_end;
  while (at < line.size() && is_blank(line[at])) ++at;
  // has_value stays false here, so "loop" differs from "loop =", which has a value that is empty.
  if (at == line.size()) return "";
  if (line[at] != '=') return "'=' must follow the name " + entry->name;
  ++at;
  while (at < line.size() && is_blank(line[at])) ++at;
  entry->has_value = true;
  if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
    char quote = line[at++];
    bool closed = false;
    for (; at < line.size(); ++at) {
      char c = line[at];
      if (c == quote) {
        closed = true;
        ++at;
        break;
      }
      // The escaped character is taken here, so its quote cannot end the value; before other
      // characters a backslash stays as it is.
      if (quote == '"' && c == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == '\\')) c = line[++at];
      entry->value += c;
    }
    if (!closed) return std::string("the value's closing ") + quote + " is missing";
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at < line.size() && line[at] != '#') return "text after the value's closing quote";
    return "";
  }
  // A bare value runs to the line's end, '#' included: "name = a # b" gives "a # b".
  std::size_t end = line.size();
  while (end > at && is_blank(line[end - 1])) --end;
  entry->value = line.substr(at, end - at);
  return "";
}

}  // namespace

bool read_config_text(const std::string& text, std::vector<ConfigEntry>* entries, ConfigFault* fault) {
  entries->clear();
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Without a last line end this passes text.size(), which ends the loop.
    start = end + 1;
    ++number;
    ConfigEntry entry;
    entry.line = number;
    std::string reason = read_line(line, &entry);
    if (!reason.empty()) {
      *fault = {number, reason};
      return false;
    }
    if (!entry.name.empty()) entries->push_back(entry);
  }
  return true;
}
