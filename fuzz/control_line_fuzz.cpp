// The control socket's line parser over arbitrary bytes, and the JSON text
// writer over what it gives: a command is either read or refused with a
// short reason, an argument is a run of the line without control bytes, and
// the JSON is valid UTF-8 with no raw control byte, quoted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/control.h"
#include "fuzz/fuzz_support.h"

namespace {

// A JSON string as RFC 8259 has it: quoted, UTF-8, no byte below 0x20.
bool valid_json_string(const std::string& json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
  for (std::size_t at = 1; at + 1 < json.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(json[at]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '"') return false;  // an unescaped quote would end it
    if (c == '\\') {
      char next = json[++at];
      if (next == 'u') {
        at += 4;
        if (at + 1 >= json.size()) return false;
      } else if (std::string("\"\\/bfnrt").find(next) == std::string::npos) {
        return false;
      }
      continue;
    }
    std::size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || c == 0xc0 || c == 0xc1 || c > 0xf4 || at + length > json.size() - 1) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(json[at + k]) & 0xc0) != 0x80) return false;
    }
    at += length - 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  ControlCommand command = parse_control_line(line);
  if (command.verb == ControlVerb::INVALID) {
    fuzz::require(!command.error.empty() && command.error.size() < 200, "a refusal without a short reason");
  } else {
    fuzz::require(command.error.empty(), "a command with a reason");
    fuzz::require(line.find(command.argument) != std::string::npos, "an argument that is not in the line");
    for (unsigned char c : command.argument) fuzz::require(c >= 0x20 || c == '\t', "a control byte in an argument");
  }
  if (command.verb == ControlVerb::UNQUEUE)
    fuzz::require(command.number >= 1 && command.number <= CONTROL_QUEUE_MOST, "a request number out of range");
  fuzz::require(valid_json_string(json_text(line)), "JSON text that is not valid");
  fuzz::require(valid_json_string(json_text(command.error)), "a reason's JSON that is not valid");
  return 0;
}
