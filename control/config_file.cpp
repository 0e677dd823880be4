// The config file's lines: name = value, [output NAME], comments and blank lines.
#include "control/control.h"

#include <string>
#include <vector>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Plain ASCII ranges, so the locale has no say and a byte of 0x80 or more is never a name
// character. Setting names and output names share this set.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const char* const SECTION_FORM = "a section line is [output NAME]";

// A section line from its '[' at `at`: "[output NAME]", blanks allowed
// inside the brackets and a comment after them. Returns "" with *name
// set, else the reason.
std::string read_section_line(const std::string& line, std::size_t at, std::string* name) {
  // The first ']' ends the section, so a later one in a trailing comment does no harm.
  std::size_t close = line.find(']', at);
  if (close == std::string::npos) return std::string(SECTION_FORM) + ": its closing ']' is missing";
  std::size_t after = close + 1;
  while (after < line.size() && is_blank(line[after])) ++after;
  if (after < line.size() && line[after] != '#') return "text after the section line's ']'";
  std::vector<std::string> words;
  // Splits what is between the brackets at blanks. For "[ output mobile ]" the words are "output"
  // and "mobile"; the blank before ']' leaves end == i, so no empty word is added.
  for (std::size_t i = at + 1; i < close;) {
    while (i < close && is_blank(line[i])) ++i;
    std::size_t end = i;
    while (end < close && !is_blank(line[end])) ++end;
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end;
  }
  if (words.empty() || words[0] != "output") return SECTION_FORM;
  if (words.size() != 2 || !is_output_name(words[1]))
    return "an output's name is 1 to " + std::to_string(OUTPUT_NAME_MOST) + " letters, digits, '-' or '_'";
  *name = words[1];
  return "";
}

// Reads one line without its line end. Returns "" with *entry filled (or
// entry->name empty for a line that says nothing, *section filled for a
// section line), else the reason.
std::string read_line(const std::string& line, ConfigEntry* entry, std::string* section) {
  // The whole line is checked first, comments and quoted values included. The cast matters where
  // char is signed: a UTF-8 byte such as 0xC3 would be negative there, less than 0x20, and
  // refused.
  for (char c : line) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return "a control character in the line";
  }
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  if (at == line.size() || line[at] == '#') return "";
  if (line[at] == '[') return read_section_line(line, at, section);
  std::size_t name_end = at;
  while (name_end < line.size() && is_name_character(line[name_end])) ++name_end;
  if (name_end == at) return "a line begins with a name (name = value)";
  entry->name = line.substr(at, name_end - at);
  at = name_end;
  while (at < line.size() && is_blank(line[at])) ++at;
  if (at == line.size()) return "";
  if (line[at] != '=') return "'=' must follow the name " + entry->name;
  ++at;
  while (at < line.size() && is_blank(line[at])) ++at;
  // Set before the value is read, so "name =" counts as given an empty value, unlike a lone
  // "name".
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
      if (quote == '"' && c == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == '\\')) c = line[++at];
      entry->value += c;
    }
    if (!closed) return std::string("the value's closing ") + quote + " is missing";
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at < line.size() && line[at] != '#') return "text after the value's closing quote";
    return "";
  }
  // A bare value runs to the line's end, '#' included: title = A #1 gives "A #1". Only a quoted
  // value can have a comment after it.
  std::size_t end = line.size();
  while (end > at && is_blank(line[end - 1])) --end;
  entry->value = line.substr(at, end - at);
  return "";
}

}  // namespace

bool is_output_name(const std::string& name) {
  if (name.empty() || name.size() > OUTPUT_NAME_MOST) return false;
  for (char c : name) {
    if (!is_name_character(c)) return false;
  }
  return true;
}

bool read_config_text(const std::string& text, std::vector<ConfigEntry>* entries, ConfigFault* fault,
                      std::vector<ConfigSection>* sections) {
  entries->clear();
  sections->clear();
  // The mark is skipped at the very start only; left in, its bytes would make the first line fail
  // as one without a name.
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Past a last line without '\n' this is text.size() + 1, which ends the loop; a final '\n'
    // adds no empty line.
    start = end + 1;
    ++number;
    ConfigEntry entry;
    entry.line = number;
    std::string section;
    std::string reason = read_line(line, &entry, &section);
    // A failed read_line leaves section empty, so its reason is not replaced here.
    for (const ConfigSection& before : *sections) {
      if (!section.empty() && before.name == section)
        reason = "a second [output " + section + "] section: the first is at line " + std::to_string(before.line);
    }
    if (!reason.empty()) {
      *fault = {number, reason};
      // Entries and sections read before the fault stay in the vectors.
      return false;
    }
    if (!section.empty()) sections->push_back({number, section});
    // Taken after the push, so it is the latest section's index: -1 before the first, then 0. The
    // cast comes before the subtraction to keep it signed. A name given twice yields two entries,
    // in file order.
    entry.section = static_cast<int>(sections->size()) - 1;
    if (!entry.name.empty()) entries->push_back(entry);
  }
  return true;
}
