// The config file's reader over arbitrary bytes: it never reads past the
// text, each entry's name is a run of name characters, no value holds a
// line end or control character but tab, line numbers rise and stay within
// the text's lines; a refusal names a line of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "control/control.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (char c : text) lines += c == '\n';
  std::vector<ConfigEntry> entries;
  std::vector<ConfigSection> sections;
  ConfigFault fault;
  bool read = read_config_text(text, &entries, &fault, &sections);
  if (!read) {
    fuzz::require(fault.line >= 1 && fault.line <= lines, "a refusal outside the text's lines");
    fuzz::require(!fault.reason.empty(), "a refusal without its reason");
    return 0;
  }
  int last = 0;
  for (const ConfigEntry& entry : entries) {
    fuzz::require(entry.line > last && entry.line <= lines, "entries out of the text's lines or order");
    last = entry.line;
    fuzz::require(!entry.name.empty(), "an entry without a name");
    for (char c : entry.name) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      fuzz::require(plain, "a name with a character names do not hold");
    }
    fuzz::require(entry.has_value || entry.value.empty(), "a value for a lone name");
    for (unsigned char c : entry.value) fuzz::require((c >= 0x20 && c != 0x7F) || c == '\t', "a control character in a value");
    fuzz::require(entry.value.size() <= text.size(), "a value longer than the text");
  }
  return 0;
}
