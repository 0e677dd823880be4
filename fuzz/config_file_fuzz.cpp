// The config file's reader over arbitrary bytes: it never reads past the
// text, each entry's name is a run of name characters, no value holds a
// line end or control character but tab, line numbers rise and stay within
// the text's lines, each section's name is an output's and is given once,
// each entry's section is one begun above it; a refusal names a line of the
// text. Then start-up over the same text as a config file (behind a
// playlist and a password file of its own): the outputs it accepts each have
// a name of their own, an HTTP login, a password, a mount no other output
// has and, without conversions, the station's shape.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "control/control.h"
#include "fuzz/fuzz_support.h"
#include "pacing/pacing.h"
#include "playlist/playlist.h"

namespace {

fuzz::ScratchFile* config_file = nullptr;
fuzz::ScratchFile* five_tracks = nullptr;
fuzz::ScratchFile* password_file = nullptr;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void check_reader(const std::string& text) {
  int lines = 1;
  for (char c : text) lines += c == '\n';
  std::vector<ConfigEntry> entries;
  std::vector<ConfigSection> sections;
  ConfigFault fault;
  bool read = read_config_text(text, &entries, &fault, &sections);
  if (!read) {
    fuzz::require(fault.line >= 1 && fault.line <= lines, "a refusal outside the text's lines");
    fuzz::require(!fault.reason.empty(), "a refusal without its reason");
    return;
  }
  std::set<std::string> names;
  int last = 0;
  for (const ConfigSection& section : sections) {
    fuzz::require(section.line > last && section.line <= lines, "sections out of the text's lines or order");
    last = section.line;
    fuzz::require(!section.name.empty() && section.name.size() <= OUTPUT_NAME_MOST, "a section's name of no output's length");
    for (char c : section.name) fuzz::require(is_name_character(c), "a section's name with a character names do not hold");
    fuzz::require(names.insert(section.name).second, "a section's name given twice");
  }
  last = 0;
  for (const ConfigEntry& entry : entries) {
    fuzz::require(entry.line > last && entry.line <= lines, "entries out of the text's lines or order");
    last = entry.line;
    fuzz::require(!entry.name.empty(), "an entry without a name");
    for (char c : entry.name) fuzz::require(is_name_character(c), "a name with a character names do not hold");
    fuzz::require(entry.has_value || entry.value.empty(), "a value for a lone name");
    for (unsigned char c : entry.value) fuzz::require((c >= 0x20 && c != 0x7F) || c == '\t', "a control character in a value");
    fuzz::require(entry.value.size() <= text.size(), "a value longer than the text");
    fuzz::require(entry.section >= -1 && entry.section < static_cast<int>(sections.size()), "an entry in no section");
    if (entry.section >= 0) {
      const ConfigSection& section = sections[static_cast<std::size_t>(entry.section)];
      fuzz::require(section.line < entry.line, "an entry in a section begun below it");
      bool next_is_later = static_cast<std::size_t>(entry.section) + 1 == sections.size() ||
                           sections[static_cast<std::size_t>(entry.section) + 1].line > entry.line;
      fuzz::require(next_is_later, "an entry in a section that has ended");
    } else {
      fuzz::require(sections.empty() || entry.line < sections.front().line, "a top entry below a section");
    }
  }
}

void check_start_up(const std::string& text) {
  // A next-command or a hook would run whatever program the text names; a
  // cache, a history, a state or metrics file or a socket would be written
  // where it says; a playlist or a fallback could walk a folder whole.
  for (const char* acting : {"next-command", "on-track", "cache", "convert", "history", "control", "fallback",
                             "playlist", "state-file", "metrics-file"}) {
    if (text.find(acting) != std::string::npos) return;
  }
  std::string whole = std::string("playlist = ") + five_tracks->path() + "\npassword-file = " + password_file->path() +
                      "\n" + text;
  const char* path = config_file->write(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
  std::vector<std::string> arguments{"torvane", "--config", path};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  buffer_ms = 250;
  CommandLine line;
  int result = start_up(static_cast<int>(arguments.size()), argv.data(), &line);
  clear_playlist();
  fuzz::require(result == RUN_PASSES || result == -1 || result == -2, "an unknown status");
  if (result != RUN_PASSES) return;
  fuzz::require(is_output_name(line.output_name), "the first output of no output's name");
  if (line.outputs.empty()) return;
  fuzz::require(!line.target.mount.empty(), "a legacy login among several outputs");
  std::set<std::string> names{line.output_name};
  std::set<std::tuple<std::string, int, std::string>> mounts{{lower(line.target.host), line.target.port, line.target.mount}};
  for (const OutputSpec& output : line.outputs) {
    fuzz::require(is_output_name(output.name), "an output of no output's name");
    fuzz::require(names.insert(output.name).second, "two outputs of one name");
    fuzz::require(!output.target.mount.empty(), "an output of the legacy login");
    fuzz::require(mounts.insert({lower(output.target.host), output.target.port, output.target.mount}).second,
                  "two outputs to one mount");
    fuzz::require(!output.password.empty(), "an output without a password");
    fuzz::require(output.where.rfind(std::string(path) + ":", 0) == 0, "an output that points at no line");
    fuzz::require(!has_control_character(output.identity.name) && !has_control_character(output.target.user),
                  "a control character bound for a header line");
    const StreamShape& shape = output.shape;
    fuzz::require(shape.format == line.shape.format && shape.sample_rate_hz == line.shape.sample_rate_hz &&
                      shape.channels == line.shape.channels,
                  "an output of another shape without conversions");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  static fuzz::ScratchFile config("station.conf");
  static fuzz::ScratchFile five("five.txt");
  static fuzz::ScratchFile password("password");
  const char list[] = "a.mp3\nb.mp3\nc.mp3\nd.mp3\ne.mp3\n";
  five.write(reinterpret_cast<const std::uint8_t*>(list), sizeof list - 1);
  const char secret[] = "secret\n";
  password.write(reinterpret_cast<const std::uint8_t*>(secret), sizeof secret - 1);
  chmod(password.path(), 0600);  // else each start warns that others may read it
  config_file = &config;
  five_tracks = &five;
  password_file = &password;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check_reader(text);
  check_start_up(text);
  return 0;
}
