// Start-up: the banner, the command line, the playlist and the options.
#include "control/control.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mpeg/mpeg.h"
#include "pacing/pacing.h"
#include "platform/platform.h"
#include "playlist/playlist.h"

namespace {

constexpr int SHORTEST_BLOCK_MS = 100;
constexpr int LONGEST_BLOCK_MS = 10000;
constexpr int MOST_KBPS = 9999;
// What is announced when the first track's bitrate cannot be read.
constexpr int UNKNOWN_BITRATE_KBPS = 128;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void print_usage(const char* program) {
  print_event("usage: %s <host[:port]> <password> <playlist> [-r] [-l] [-b msec]\n", program);
  print_event(
      "host[:port] = icecast host and port to connect\n"
      "password = icecast server password\n"
      "playlist = playlist file\n"
      "-r = shuffle playlist\n"
      "-l = loop playlist\n"
      "-b msec = buffer size in milliseconds (250 by default)\n");
}

// Shown after the usage when a long option is not known.
void print_long_options() {
  print_event(
      "host[:port]/mount or http://[user@]host[:port]/mount = Icecast's HTTP source login\n"
      "--user NAME = source user (source by default)\n"
      "--name, --genre, --url, --description TEXT = what the stream says about itself\n"
      "--public / --private = listed in directories or not (public by default)\n"
      "--bitrate KBPS = announced bitrate (the first track's by default)\n"
      "https://[user@]host[:port]/mount = the HTTP source login over TLS (port 443 by default),\n"
      "  the server's certificate verified and its name or address checked\n"
      "--ca-file PATH = trust the CA certificates in PATH instead of the system's\n"
      "--no-titles = send no now-playing titles\n"
      "--mount /MOUNT = the compat mount of host[:port], for titles (else /admin.cgi)\n"
      "--password-file PATH = the password is this file's first line (give - as the password)\n"
      "--reload = read the playlist again when the file changes\n"
      "--metrics-file PATH = keep the station's metrics in PATH (Prometheus text format)\n");
}

// A refusal of the command line: prints its message and gives false; start_up
// then returns -1.
bool refuse(const std::string& message) {
  print_event("%s\n", message.c_str());
  return false;
}

// The long options, one entry each: a value into a text or a number, or a
// flag set without a value.
struct LongOption {
  const char* name;
  std::string* text = nullptr;
  int* number = nullptr;  // a whole number from 1 to MOST_KBPS
  bool* flag = nullptr;
  bool flag_value = false;
};

std::vector<LongOption> long_options(CommandLine* line) {
  return {
      {.name = "user", .text = &line->target.user},
      {.name = "name", .text = &line->identity.name},
      {.name = "genre", .text = &line->identity.genre},
      {.name = "url", .text = &line->identity.url},
      {.name = "description", .text = &line->identity.description},
      {.name = "public", .flag = &line->identity.is_public, .flag_value = true},
      {.name = "private", .flag = &line->identity.is_public, .flag_value = false},
      {.name = "bitrate", .number = &line->identity.bitrate_kbps},
      {.name = "ca-file", .text = &line->target.ca_file},
      {.name = "no-titles", .flag = &line->titles, .flag_value = false},
      {.name = "mount", .text = &line->title_mount},
      {.name = "password-file", .text = &line->password_file},
      {.name = "reload", .flag = &line->playlist.watch, .flag_value = true},
      {.name = "metrics-file", .text = &line->metrics_file},
      {.name = "keep-tags", .flag = &line->keep_tags, .flag_value = true},
  };
}

bool is_long_option(const char* argument) {
  return argument[0] == '-' && argument[1] == '-' && argument[2] != '\0';
}

// Applies the long options among argv[first..argc-1], marking each argument
// they take (the option and its value) in taken. A value is the option's
// own, never read as an option. Prints the refusal and returns false.
bool read_long_options(int argc, char** argv, int first, CommandLine* line,
                       std::vector<bool>* taken) {
  const std::vector<LongOption> options = long_options(line);
  for (int i = first; i < argc; ++i) {
    if (!is_long_option(argv[i])) continue;
    (*taken)[i] = true;
    std::string argument = argv[i] + 2;
    std::size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    const LongOption* option = nullptr;
    for (const LongOption& each : options) {
      if (name == each.name) option = &each;
    }
    if (option == nullptr) {
      if (has_control_character(name)) name = "(a name with control characters)";
      print_event("unknown option: --%s\n", name.c_str());
      print_usage(argv[0] != nullptr ? argv[0] : "torvane");
      print_long_options();
      return false;
    }
    if (option->flag != nullptr) {
      if (equals != std::string::npos) return refuse("option --" + name + " takes no value");
      *option->flag = option->flag_value;
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
      (*taken)[i] = true;
    } else {
      return refuse("option --" + name + " needs a value");
    }
    if (has_control_character(value))
      return refuse("invalid value for --" + name + ": control characters (CR, LF, tab...) are not allowed");
    if (option->text != nullptr) *option->text = value;
    if (option->number != nullptr) {
      int number = 0;
      if (!read_whole_number(value, MOST_KBPS, &number))
        return refuse("invalid value for --" + name + ": a whole number of kbit/s from 1 to " +
                      std::to_string(MOST_KBPS));
      *option->number = number;
    }
  }
  const std::string& mount = line->title_mount;
  if (!mount.empty() && (mount[0] != '/' || mount.find(' ') != std::string::npos))
    return refuse("invalid value for --mount: a mount begins with '/' and holds no spaces");
  // Basic authentication joins user and password with ':'.
  const std::string& user = line->target.user;
  if (user.empty() || user.find(':') != std::string::npos || has_control_character(user))
    return refuse("invalid source user: it must not be empty, nor hold ':' or control characters");
  // Certificates to trust mean nothing without TLS; a plain connection in
  // their place would be a silent downgrade.
  if (!line->target.ca_file.empty() && !line->target.tls)
    return refuse("option --ca-file needs an https:// server address");
  // The HTTP login's mount is in the address; --mount names a legacy login's compat mount.
  if (!line->title_mount.empty() && !line->target.mount.empty())
    return refuse("option --mount is for the legacy login (host[:port]); the mount is " +
                  line->target.mount);
  return true;
}

// A password is one line; more than this is not looked at.
constexpr std::size_t LONGEST_PASSWORD_FILE = 4096;

int upper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// The first track that holds audio to stream, surveyed; the first track's
// survey (format NONE) when none does.
AudioSurvey survey_first_audio() {
  AudioSurvey first;
  for (int i = 0; i < track_count; ++i) {
    AudioSurvey survey = survey_audio(track_list[i]);
    if (i == 0) first = survey;
    if (survey.kind.format != AudioFormat::NONE) return survey;
  }
  return first;
}

}  // namespace

void shuffle_playlist() { shuffle_list(track_list, track_count); }

void shuffle_list(char** list, int count) {
  int half = count / 2;
  shuffle_tracks(list, count);
  shuffle_tracks(list, half);
  shuffle_tracks(list + half, half);
  shuffle_tracks(list, count);
}

int read_password_file(const char* path, std::string* password) {
  std::vector<unsigned char> head;
  bool others_may_read = false;
  int reason = read_file_head(path, LONGEST_PASSWORD_FILE, head, &others_may_read);
  if (reason != 0) {
    // A pipe or a device could block start-up or never end its line.
    print_error("Password file %s cannot be read: %s\n", path,
                reason == EINVAL ? "not a regular file" : std::strerror(reason));
    return -1;
  }
  std::size_t end = 0;
  while (end < head.size() && head[end] != '\n' && head[end] != '\r' && head[end] != '\0') ++end;
  if (end == 0) {
    print_error("Password file %s holds no password: its first line is empty\n", path);
    return -1;
  }
  if (others_may_read) {
    print_error("Warning: password file %s can be read by other users\n", path);
  }
  password->assign(reinterpret_cast<const char*>(head.data()), end);
  std::fill(head.begin(), head.end(), 0);
  return 0;
}

std::string playlist_failure(int reason) {
  return reason == EINVAL ? "not a regular file" : std::strerror(reason);
}

bool read_decimal(const char* text, int* value) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  std::uint32_t gathered = 0;
  for (; *text >= '0' && *text <= '9'; ++text) gathered = gathered * 10u + static_cast<std::uint32_t>(*text - '0');
  if (negative) gathered = 0u - gathered;
  *value = static_cast<int>(gathered);
  return true;
}

int start_up(int argc, char** argv, CommandLine* line) {
  prepare_standard_streams();
  raise_thread_priority();
  // First of all: a reload or a skip asked for while starting must not end the program.
  watch_service_signals();
  print_event("Torvane 0.0.1 an 'encoder' for IceCast internet mpeg streaming server\n");
  if (argc < 4) {
    print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "torvane");
    return -1;
  }

  // Keep the secret out of the process list: blank its argument once copied.
  line->password = argv[2];
  std::memset(argv[2], 0, std::strlen(argv[2]));

  // The whole command line is checked before anything else happens.
  if (!read_target(argv[1], &line->target)) return -1;
  std::vector<bool> taken(static_cast<std::size_t>(argc), false);
  if (!read_long_options(argc, argv, 4, line, &taken)) return -1;

  // Read once, before anything is sent; the positional password is then not used.
  if (!line->password_file.empty() && read_password_file(line->password_file.c_str(), &line->password) < 0)
    return -1;

  // The file is looked at before it is read: a change while it is read shows next time.
  line->playlist.path = argv[3];
  line->playlist.seen = file_identity(argv[3]);
  const std::string shown = escape_controls(argv[3]);
  int reason = 0;
  int loaded = load_playlist(argv[3], &reason);
  if (loaded < 0) {
    print_error("Playlist %s cannot be opened: %s\n", shown.c_str(), playlist_failure(reason).c_str());
    return -2;
  }
  if (loaded == 0) {
    print_error("Playlist %s names no file\n", shown.c_str());
    return -2;
  }
  print_event("Playlist %s loaded, %d tracks\n", shown.c_str(), track_count);

  for (int i = 4; i < argc; ++i) {
    if (taken[i]) continue;  // a long option or its value
    const char* option = argv[i];
    if (option[0] != '-') continue;
    int letter = upper(option[1]);
    if (letter == 'R') {
      shuffle_playlist();
      ++line->playlist.shuffles;
    }
    if (letter == 'L') line->loop = true;
    if (letter == 'B') {
      // With -b last there is no value: buffer_ms stays, and is still held in range.
      if (i + 1 < argc) read_decimal(argv[i + 1], &buffer_ms);
      if (buffer_ms < SHORTEST_BLOCK_MS) buffer_ms = SHORTEST_BLOCK_MS;
      if (buffer_ms > LONGEST_BLOCK_MS) buffer_ms = LONGEST_BLOCK_MS;
    }
  }

  // The stream carries the format of the first track with audio, and
  // announces its bitrate unless told one.
  AudioSurvey first = survey_first_audio();
  if (first.kind.format != AudioFormat::NONE) line->format = sent_as(first.kind.format);
  StreamIdentity& identity = line->identity;
  if (identity.bitrate_kbps == 0)
    identity.bitrate_kbps = first.bitrate_kbps > 0 ? first.bitrate_kbps : UNKNOWN_BITRATE_KBPS;
  identity.sample_rate_hz = first.sample_rate_hz;
  identity.channels = first.channels;
  identity.codec = first.codec;
  identity.content_type = content_type(line->format);
  return RUN_PASSES;
}
