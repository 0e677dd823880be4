// Start-up: the banner, the command line, the playlist and the options.
#include "control/control.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mpeg/mpeg.h"
#include "pacing/pacing.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "report/report.h"

namespace {

constexpr int SHORTEST_BLOCK_MS = 100;
constexpr int LONGEST_BLOCK_MS = 10000;
constexpr int MOST_KBPS = 9999;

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

// A refusal of the command line: prints its message and gives start_up's -1.
int refuse(const std::string& message) {
  print_event("%s\n", message.c_str());
  return -1;
}

// What an option does when it is met, beyond setting its field.
enum class Act { set, help, version, ask };

// The options, one row each, in the order the help lists them: a value into
// a text, a number or the block length, a flag set (or a count raised)
// without a value, or an act. letter is the short form, value names the
// value in the help (null: the option takes none), help is its one line.
struct LongOption {
  const char* name;
  std::string* text = nullptr;
  int* number = nullptr;  // a whole number from 1 to most
  bool* flag = nullptr;
  bool flag_value = false;
  int* count = nullptr;   // raised each time it is given
  int* held = nullptr;    // milliseconds, held to SHORTEST_BLOCK_MS..LONGEST_BLOCK_MS
  Act act = Act::set;
  char letter = 0;
  const char* value = nullptr;
  const char* help = "";
  bool path = false;      // a file's path: in a config file, relative to its folder
  const char* unit = "kbit/s";  // of the number, for its refusal
  int most = MOST_KBPS;         // the number's largest
};

std::vector<LongOption> long_options(CommandLine* line) {
  return {
      {.name = "help", .act = Act::help, .letter = 'h', .help = "print this help and end"},
      {.name = "version", .act = Act::version, .letter = 'V',
       .help = "print the version and the TLS library's, and end"},
      {.name = "ask", .text = &line->ask, .act = Act::ask, .value = "PATH",
       .help = "send the words after PATH to the control socket PATH, print the answer, end"},
      {.name = "config", .text = &line->config_file, .value = "FILE",
       .help = "read options from FILE, one 'name = value' a line; the command line wins"},
      {.name = "shuffle", .count = &line->playlist.shuffles, .letter = 'r',
       .help = "shuffle the playlist (each -r shuffles again)"},
      {.name = "loop", .flag = &line->loop, .flag_value = true, .letter = 'l',
       .help = "play the playlist over and over"},
      {.name = "block", .held = &buffer_ms, .letter = 'b', .value = "MSEC",
       .help = "block length in milliseconds, 100 to 10000 (250)"},
      {.name = "user", .text = &line->target.user, .value = "NAME",
       .help = "source user of the HTTP login (source)"},
      {.name = "name", .text = &line->identity.name, .value = "TEXT", .help = "the stream's name (Torvane)"},
      {.name = "genre", .text = &line->identity.genre, .value = "TEXT", .help = "its genre (Torvane)"},
      {.name = "url", .text = &line->identity.url, .value = "TEXT",
       .help = "its web site (none; http://localhost:8000 on host[:port])"},
      {.name = "description", .text = &line->identity.description, .value = "TEXT",
       .help = "its description (none)"},
      {.name = "public", .flag = &line->identity.is_public, .flag_value = true,
       .help = "listed in stream directories (the default)"},
      {.name = "private", .flag = &line->identity.is_public, .flag_value = false,
       .help = "not listed in stream directories"},
      {.name = "bitrate", .number = &line->identity.bitrate_kbps, .value = "KBPS",
       .help = "bitrate to announce, 1 to 9999 (the first track's)"},
      {.name = "ca-file", .text = &line->target.ca_file, .value = "PATH",
       .help = "with https://: trust the CA certificates in PATH, not the system's", .path = true},
      {.name = "no-titles", .flag = &line->titles, .flag_value = false,
       .help = "send no now-playing titles"},
      {.name = "mount", .text = &line->title_mount, .value = "/MOUNT",
       .help = "with host[:port]: the compat mount, for titles (else /admin.cgi)"},
      {.name = "password-file", .text = &line->password_file, .value = "PATH",
       .help = "the password is PATH's first line (give - as the password)", .path = true},
      {.name = "reload", .flag = &line->playlist.watch, .flag_value = true,
       .help = "read the playlist again when its file changes"},
      {.name = "metrics-file", .text = &line->metrics_file, .value = "PATH",
       .help = "keep the station's metrics in PATH (Prometheus text format)", .path = true},
      {.name = "keep-tags", .flag = &line->keep_tags, .flag_value = true,
       .help = "send files whole on the HTTP login too, their tags included"},
      {.name = "title-format", .text = &line->title_format, .value = "TEXT",
       .help = "titles of %a artist, %t title, %A album, %f file name (%a - %t)"},
      {.name = "retries", .number = &line->retries, .value = "N",
       .help = "with an HTTP login: give up after N failed logins in a row (never)", .unit = "attempts"},
      {.name = "next-command", .text = &line->next_command, .value = "PATH",
       .help = "in place of PLAYLIST: the program that names each next file", .path = true},
      {.name = "next-timeout", .number = &line->next_timeout_s, .value = "SECONDS",
       .help = "how long the next-command may take (30)", .unit = "seconds"},
      {.name = "state-file", .text = &line->state_file, .value = "PATH",
       .help = "keep the track playing and the position in it in PATH; go on from there at start",
       .path = true},
      {.name = "loudness", .text = &line->loudness, .value = "LUFS",
       .help = "bring each track to this loudness by its ReplayGain tags (-18)"},
      {.name = "loudness-album", .flag = &line->loudness_album, .flag_value = true,
       .help = "with --loudness: the album's gain where the tags give one"},
      {.name = "fallback", .text = &line->fallback, .value = "PATH",
       .help = "play PATH (a file, folder or playlist) whenever there is nothing else", .path = true},
      {.name = "history", .text = &line->history, .value = "PATH",
       .help = "append one JSON line per track played to PATH", .path = true},
      {.name = "on-track", .text = &line->on_track, .value = "PATH",
       .help = "run the program at PATH as each track starts, its title fields in its environment",
       .path = true},
      {.name = "control", .text = &line->control, .value = "PATH",
       .help = "serve a control socket at PATH: status, skip, queue, title (torvane --ask PATH help)", .path = true},
      {.name = "read-ahead", .number = &line->read_ahead_s, .value = "SECONDS",
       .help = "read the files this far ahead of the stream, 1 to 600 (10)", .unit = "seconds"},
      {.name = "check", .flag = &line->check, .flag_value = true,
       .help = "look at every entry of the playlist as the stream would, connect to nothing, and end"},
      {.name = "format", .text = &line->format_name, .value = "FORMAT",
       .help = "the stream's format: mp3, aac, vorbis, opus or flac (the first track's)"},
      {.name = "sample-rate", .number = &line->sample_rate_hz, .value = "HZ",
       .help = "the stream's sample rate (the first track's)", .unit = "Hz", .most = 192000},
      {.name = "channels", .number = &line->channels, .value = "1|2",
       .help = "the stream's channels (the first track's)", .unit = "channels", .most = 2},
      {.name = "mixed-rates", .flag = &line->mixed_rates, .flag_value = true,
       .help = "send tracks of other rates and channel counts as they are, not skipped"},
      {.name = "convert", .flag = &line->convert, .flag_value = true,
       .help = "convert what does not fit the stream with ffmpeg, once, into the cache"},
      {.name = "cache", .text = &line->cache, .value = "DIR",
       .help = "keep conversions in DIR (~/.cache/torvane; $CACHE_DIRECTORY)", .path = true},
      {.name = "cache-size", .text = &line->cache_size, .value = "SIZE",
       .help = "at most SIZE bytes of conversions, or K, M, G (2G)"},
      // Repeatable: start_strict gathers its values, in order.
      {.name = "output", .value = "NAME=SERVER",
       .help = "also stream to SERVER (an HTTP login) as output NAME, with the first one's password"},
  };
}

bool is_long_option(const std::string& argument) {
  return argument.size() > 2 && argument[0] == '-' && argument[1] == '-';
}

// The names a config file may give beside the long options.
constexpr const char* SERVER_NAME = "server";
constexpr const char* PLAYLIST_NAME = "playlist";

void print_help(const char* program, const std::vector<LongOption>& options) {
  print_event(
      "usage: %s SERVER PASSWORD PLAYLIST [OPTION]...\n"
      "       %s --config FILE [SERVER [PASSWORD [PLAYLIST]]] [OPTION]...\n"
      "Streams the audio files of PLAYLIST to an Icecast server, at the pace at which they play.\n"
      "\n"
      "SERVER:\n"
      "  host[:port]/mount                 Icecast's HTTP source login (port 8000)\n"
      "  http://[user@]host[:port]/mount   the same, as a URL (port 80)\n"
      "  https://[user@]host[:port]/mount  the same over TLS (port 443)\n"
      "  icecast://[user@]host[:port]/mount  the same, as ffmpeg writes it (port 8000)\n"
      "  host[:port]                       the legacy source login (port 8001)\n"
      "PASSWORD: the source password, or - with --password-file\n"
      "PLAYLIST: a file of one audio file per line, or an M3U playlist; with an HTTP login also\n"
      "  a folder of audio files, or - for standard input (read once); or none, with\n"
      "  --next-command PATH, a program that names each next file\n"
      "\n"
      "Options may come before, between or after the arguments; -- ends them.\n",
      program, program);
  std::vector<std::string> lefts;
  std::size_t width = 0;
  for (const LongOption& option : options) {
    std::string left = option.letter != 0 ? std::string("  -") + option.letter + ", --" : "      --";
    left += option.name;
    if (option.value != nullptr) left += std::string(" ") + option.value;
    width = std::max(width, left.size());
    lefts.push_back(left);
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    lefts[i].resize(width, ' ');
    print_event("%s  %s\n", lefts[i].c_str(), options[i].help);
  }
  print_event(
      "\n"
      "Exit status: 0 when a pass ended connected (without -l); 255 when the command line,\n"
      "the config file or a start-up check is refused; 254 when the playlist cannot be read\n"
      "or names no file; 246 when the first login failed; 245 when a pass ended without a\n"
      "connection, or --retries gave up; 244 when the host refuses what it needs (file\n"
      "descriptors, memory, a clock to sleep on). --check ends 0 when every entry plays, 254\n"
      "when none does, 1 otherwise. The manual: man torvane.\n");
}

// One option as given: the row, how it was written ("--name", "-b", or a
// config file's "name"), and its value.
struct Given {
  const LongOption* option;
  std::string spelled;
  std::string value;
  int line = 0;  // in a config file
  bool negated = false;  // a flag's other way: an output section's "public = no"
};

// A strict reading of the command line: the positional arguments and their
// places in args, the options in order, an act asked for, or the refusal.
struct Reading {
  std::vector<std::string> positionals;
  std::vector<int> places;
  std::vector<Given> given;
  Act act = Act::set;
  std::string refusal;
  std::string ask_path;                // --ask's PATH
  std::vector<std::string> ask_words;  // and the command after it
};

const LongOption* option_named(const std::vector<LongOption>& options, const std::string& name) {
  for (const LongOption& each : options) {
    if (name == each.name) return &each;
  }
  return nullptr;
}

std::string shown(const std::string& text) {
  return has_control_character(text) ? "(a name with control characters)" : text;
}

// An option refused where the password goes may be the password itself:
// nothing of it is printed.
const char* const REFUSED_IN_PASSWORD_PLACE =
    "unknown option in the password's place, not shown: a password that begins with - "
    "goes after -- (SERVER -- PASSWORD PLAYLIST) or in --password-file";

// Reads args (the program's name first) the way GNU tools do: options
// anywhere, "--" ends them, a value is the next argument or follows '='
// (or, for a short option, the rest of its letters). Stops at the first
// fault, or at --help or --version.
Reading read_strictly(const std::vector<std::string>& args, const std::vector<LongOption>& options) {
  Reading reading;
  bool options_ended = false;
  auto take = [&](const std::string& argument, int place) {
    reading.positionals.push_back(argument);
    reading.places.push_back(place);
  };
  // The server is given and the password is not yet.
  auto in_password_place = [&] { return reading.positionals.size() == 1; };
  for (int i = 1; i < static_cast<int>(args.size()); ++i) {
    const std::string& argument = args[static_cast<std::size_t>(i)];
    auto next_value = [&](std::string* value) {
      if (i + 1 >= static_cast<int>(args.size())) return false;
      *value = args[static_cast<std::size_t>(++i)];
      return true;
    };
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      take(argument, i);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    if (is_long_option(argument)) {
      std::size_t equals = argument.find('=');
      std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const LongOption* option = option_named(options, name);
      if (option == nullptr) {
        reading.refusal = in_password_place() ? REFUSED_IN_PASSWORD_PLACE
                                              : "unknown option: --" + shown(name);
        return reading;
      }
      Given given{option, "--" + name, ""};
      if (option->value == nullptr) {
        if (equals != std::string::npos) {
          reading.refusal = "option --" + name + " takes no value";
          return reading;
        }
      } else if (equals != std::string::npos) {
        given.value = argument.substr(equals + 1);
      } else if (!next_value(&given.value)) {
        reading.refusal = "option --" + name + " needs a value";
        return reading;
      }
      if (option->act == Act::ask) {
        reading.act = Act::ask;
        reading.ask_path = given.value;
        reading.ask_words.assign(args.begin() + i + 1, args.end());
        return reading;
      }
      if (option->act != Act::set) {
        reading.act = option->act;
        return reading;
      }
      reading.given.push_back(given);
      continue;
    }
    // Short options, which may share one dash: -rl, -b300, -rb 300.
    for (std::size_t at = 1; at < argument.size(); ++at) {
      char letter = argument[at];
      // -R, -L and -B as the legacy form reads them.
      char lower = (letter == 'R' || letter == 'L' || letter == 'B') ? static_cast<char>(letter - 'A' + 'a') : letter;
      const LongOption* option = nullptr;
      for (const LongOption& each : options) {
        if (each.letter != 0 && each.letter == lower) option = &each;
      }
      std::string spelled = std::string("-") + letter;
      if (option == nullptr) {
        reading.refusal = in_password_place() ? REFUSED_IN_PASSWORD_PLACE
                                              : "unknown option: " + shown(spelled);
        return reading;
      }
      Given given{option, spelled, ""};
      if (option->value != nullptr) {
        if (at + 1 < argument.size()) {
          given.value = argument.substr(at + 1);
        } else if (!next_value(&given.value)) {
          reading.refusal = "option " + spelled + " needs a value";
          return reading;
        }
        at = argument.size();
      }
      if (option->act != Act::set) {
        reading.act = option->act;
        return reading;
      }
      reading.given.push_back(given);
    }
  }
  return reading;
}

// Sets what one option sets. Returns "" or the refusal; a note to print (a
// block length held to its range) goes into *note.
std::string apply_option(const Given& given, std::string* note) {
  const LongOption& option = *given.option;
  const std::string& value = given.value;
  const std::string& spelled = given.spelled;
  if (option.flag != nullptr) *option.flag = given.negated ? !option.flag_value : option.flag_value;
  if (option.count != nullptr && !given.negated) ++*option.count;
  if (option.value == nullptr) return "";
  if (has_control_character(value))
    return "invalid value for " + spelled + ": control characters (CR, LF, tab...) are not allowed";
  if (option.text != nullptr) *option.text = value;
  if (option.number != nullptr) {
    int number = 0;
    if (!read_whole_number(value, option.most, &number))
      return "invalid value for " + spelled + ": a whole number of " + option.unit + " from 1 to " +
             std::to_string(option.most);
    *option.number = number;
  }
  if (option.held != nullptr) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
      return "invalid value for " + spelled + ": a whole number of milliseconds";
    // Digits past the range need not be read.
    long long number = 0;
    for (char c : value) number = std::min<long long>(number * 10 + (c - '0'), LONGEST_BLOCK_MS + 1);
    int kept = static_cast<int>(std::clamp<long long>(number, SHORTEST_BLOCK_MS, LONGEST_BLOCK_MS));
    if (kept != number)
      *note = "Block length " + value + " ms held to " + std::to_string(kept) + " ms (" + spelled + " takes " +
              std::to_string(SHORTEST_BLOCK_MS) + " to " + std::to_string(LONGEST_BLOCK_MS) + ")";
    *option.held = kept;
  }
  return "";
}

// Basic authentication joins user and password with ':'.
bool is_usable_user(const std::string& user) {
  return !user.empty() && user.find(':') == std::string::npos && !has_control_character(user);
}

// The checks of the options once all are applied. Returns "" or the refusal.
std::string check_options(const CommandLine& line) {
  const std::string& mount = line.title_mount;
  if (!mount.empty() && (mount[0] != '/' || mount.find(' ') != std::string::npos))
    return "invalid value for --mount: a mount begins with '/' and holds no spaces";
  if (!is_usable_user(line.target.user))
    return "invalid source user: it must not be empty, nor hold ':' or control characters";
  // Certificates to trust mean nothing without TLS; a plain connection in
  // their place would be a silent downgrade.
  if (!line.target.ca_file.empty() && !line.target.tls) return "option --ca-file needs an https:// server address";
  // The HTTP login's mount is in the address; --mount names a legacy login's compat mount.
  if (!line.title_mount.empty() && !line.target.mount.empty())
    return "option --mount is for the legacy login (host[:port]); the mount is " + line.target.mount;
  if (!line.title_mount.empty() && !line.titles)
    return "option --mount names the mount for titles, and --no-titles sends none";
  // The legacy login sends the password alone; only titles by /admin/metadata send a user.
  if (line.target.mount.empty() && line.target.user != "source" && (line.title_mount.empty() || !line.titles))
    return "option --user means nothing to the legacy login (host[:port]) without --mount for its titles";
  // A field the layout does not know would show in every title as written.
  const std::string& format = line.title_format;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    char field = i + 1 < format.size() ? format[++i] : '\0';
    if (std::string("atAf%").find(field) == std::string::npos || field == '\0')
      return "invalid value for --title-format: %a, %t, %A, %f and %% are its fields";
  }
  if (!line.loudness.empty()) {
    double lufs = 0;
    if (!read_loudness(line.loudness, &lufs))
      return "invalid value for --loudness: a loudness in LUFS, -70 to -5 (ReplayGain's is -18)";
  }
  if (line.loudness_album && line.loudness.empty()) return "option --loudness-album needs --loudness LUFS";
  if (!line.format_name.empty() && format_named(line.format_name) == AudioFormat::NONE)
    return "invalid value for --format: mp3, aac, vorbis, opus or flac";
  std::int64_t bytes = 0;
  if (!line.cache_size.empty() && !read_cache_size(line.cache_size, &bytes))
    return "invalid value for --cache-size: a whole number of bytes, or of K, M, G or T (2G)";
  if (line.read_ahead_s > MOST_READ_AHEAD_S)
    return "invalid value for --read-ahead: a whole number of seconds from 1 to " + std::to_string(MOST_READ_AHEAD_S);
  // The legacy login keeps its one attempt after a track.
  if (line.retries > 0 && line.target.mount.empty())
    return "option --retries is for the HTTP logins (host[:port]/mount, http:// or https://)";
  return "";
}

// A password is one line; more than this is not looked at.
constexpr std::size_t LONGEST_PASSWORD_FILE = 4096;

int upper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// The first track that holds audio to stream (of the format wanted, unless
// NONE), surveyed; the first track's survey (format NONE) when none does.
AudioSurvey survey_first_audio(AudioFormat wanted) {
  AudioSurvey first;
  for (int i = 0; i < track_count; ++i) {
    AudioSurvey survey = survey_audio(track_list[i]);
    if (i == 0) first = survey;
    if (survey.kind.format != AudioFormat::NONE &&
        (wanted == AudioFormat::NONE || sent_as(survey.kind.format) == wanted))
      return survey;
  }
  return first;
}

}  // namespace

std::string track_count_text(int count, bool legacy) {
  return std::to_string(count) + (count == 1 && !legacy ? " track" : " tracks");
}

void shuffle_playlist() { shuffle_list(track_list.data(), track_count); }

void shuffle_list(char** list, int count) {
  int half = count / 2;
  shuffle_tracks(list, count);
  shuffle_tracks(list, half);
  shuffle_tracks(list + half, half);
  shuffle_tracks(list, count);
}

int read_password_file(const char* path, std::string* password, const std::string& where) {
  std::vector<unsigned char> head;
  bool others_may_read = false;
  int reason = read_file_head(path, LONGEST_PASSWORD_FILE, head, &others_may_read);
  if (reason != 0) {
    // A pipe or a device could block start-up or never end its line.
    print_error("%sPassword file %s cannot be read: %s\n", where.c_str(), path,
                reason == EINVAL ? "not a regular file" : std::strerror(reason));
    return -1;
  }
  std::size_t end = 0;
  while (end < head.size() && head[end] != '\n' && head[end] != '\r' && head[end] != '\0') ++end;
  if (end == 0) {
    print_error("%sPassword file %s holds no password: its first line is empty\n", where.c_str(), path);
    return -1;
  }
  if (others_may_read) {
    print_error("%sWarning: password file %s can be read by other users\n", where.c_str(), path);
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

namespace {

// A config file is a few lines; more than this is not one.
constexpr std::size_t LONGEST_CONFIG_FILE = 1 << 20;

void print_banner() {
  print_event("Torvane " TORVANE_VERSION " an 'encoder' for IceCast internet mpeg streaming server\n");
}

void print_too_few(const char* program) {
  print_usage(program);
  print_event("%s --help for every option\n", program);
}

// One [output NAME] section as read: its server and its other settings,
// in the order written.
struct SectionRead {
  std::string name;
  int line = 0;  // of its [output NAME] line
  std::string server;
  int server_line = 0;
  std::vector<Given> given;
};

// What the config file gives beside its options.
struct FromConfig {
  bool read = false;
  std::string server, playlist;
  std::vector<SectionRead> sections;
};

// What an [output NAME] section takes: the login's and the stream's settings.
constexpr const char* OUTPUT_SETTINGS[] = {"server", "user",    "password-file", "ca-file",     "name",
                                           "genre",  "url",     "description",   "public",      "bitrate",
                                           "format", "sample-rate", "channels",  "no-titles"};

bool is_output_setting(const std::string& name) {
  for (const char* each : OUTPUT_SETTINGS) {
    if (name == each) return true;
  }
  return false;
}

std::string output_settings_text() {
  std::string text;
  for (const char* each : OUTPUT_SETTINGS) text += std::string(text.empty() ? "" : ", ") + each;
  return text;
}

// Where a relative path of the config file at config leads.
std::string beside(const std::string& config, const std::string& path) {
  std::size_t slash = config.rfind('/');
  if (path.empty() || path[0] == '/' || slash == std::string::npos) return path;
  return config.substr(0, slash + 1) + path;
}

// Reads the config file line->config_file into entries (the top's) and
// *from. Prints the refusal and returns false.
bool read_config_file(const std::string& path, const std::vector<LongOption>& options,
                      std::vector<Given>* entries, FromConfig* from) {
  std::vector<unsigned char> bytes;
  bool others_may_read = false;
  int reason = read_file_head(path.c_str(), LONGEST_CONFIG_FILE + 1, bytes, &others_may_read);
  if (reason != 0) {
    print_event("Config file %s cannot be read: %s\n", path.c_str(),
                reason == EINVAL ? "not a regular file" : std::strerror(reason));
    return false;
  }
  if (bytes.size() > LONGEST_CONFIG_FILE) {
    print_event("Config file %s is too long to be one\n", path.c_str());
    return false;
  }
  std::vector<ConfigEntry> read;
  std::vector<ConfigSection> sections;
  ConfigFault fault;
  if (!read_config_text(std::string(bytes.begin(), bytes.end()), &read, &fault, &sections)) {
    print_event("%s:%d: %s\n", path.c_str(), fault.line, fault.reason.c_str());
    return false;
  }
  from->read = true;
  for (const ConfigSection& section : sections) from->sections.push_back({section.name, section.line, "", 0, {}});
  auto refuse_at = [&](int line, const std::string& why) {
    print_event("%s:%d: %s\n", path.c_str(), line, why.c_str());
    return false;
  };
  for (ConfigEntry& entry : read) {
    auto refuse_entry = [&](const std::string& why) { return refuse_at(entry.line, why); };
    SectionRead* section = entry.section >= 0 ? &from->sections[static_cast<std::size_t>(entry.section)] : nullptr;
    if (entry.name == "password")
      return refuse_entry("the password does not belong in a config file, which others may read: "
                          "put it alone in a file of its own and name that as password-file");
    const LongOption* option = option_named(options, entry.name);
    // --check is a run of its own, never a station's setting; --output's
    // outputs are sections here.
    bool known = option != nullptr && option->act == Act::set && entry.name != "config" && entry.name != "check" &&
                 entry.name != "output";
    if (section != nullptr && !is_output_setting(entry.name)) {
      if (known || entry.name == PLAYLIST_NAME)
        return refuse_entry(entry.name + " is the station's, not one output's: it goes above the first [output NAME] line");
      return refuse_entry("unknown name in [output " + section->name + "]: " + shown(entry.name) +
                          " (an output takes " + output_settings_text() + ")");
    }
    if (entry.name == SERVER_NAME || entry.name == PLAYLIST_NAME) {
      if (!entry.has_value || entry.value.empty()) return refuse_entry(entry.name + " needs a value");
      if (section != nullptr) {
        section->server = entry.value;
        section->server_line = entry.line;
      } else if (entry.name == SERVER_NAME) {
        from->server = entry.value;
      } else {
        from->playlist = beside(path, entry.value);
      }
      continue;
    }
    if (!known) {
      if (entry.name == "output") return refuse_entry("unknown name: output (an output of its own is a section: [output NAME])");
      return refuse_entry("unknown name: " + shown(entry.name));
    }
    Given given{option, entry.name, entry.value, entry.line};
    std::vector<Given>* into = section != nullptr ? &section->given : entries;
    if (option->value == nullptr) {
      const std::string& v = entry.value;
      if (!entry.has_value || v == "yes" || v == "true" || v == "on" || v == "1") {
        into->push_back(given);
      } else if (v == "no" || v == "false" || v == "off" || v == "0") {
        // The flag's other way, as --private is to --public; a count stays.
        // A section's is applied over the top's, in its turn.
        given.negated = true;
        if (section != nullptr) section->given.push_back(given);
        else if (option->flag != nullptr) *option->flag = !option->flag_value;
      } else {
        return refuse_entry("invalid value for " + entry.name + ": yes or no");
      }
      continue;
    }
    if (!entry.has_value) return refuse_entry(entry.name + " needs a value");
    if (option->path) given.value = beside(path, given.value);
    into->push_back(given);
  }
  for (const SectionRead& section : from->sections) {
    if (section.server.empty())
      return refuse_at(section.line, "[output " + section.name + "] has no server of its own: give it server = " +
                                         "host[:port]/mount");
    // An output logs in, reconnects and counts its failures on its own: the HTTP login's rules.
    if (!is_new_form(section.server))
      return refuse_at(section.server_line, "the server of [output " + section.name +
                                                "] is the legacy form (host[:port]): an output logs in over HTTP, "
                                                "as host[:port]/mount");
  }
  return true;
}

// Applies entries in order; prints the refusal (after the config file's
// path and line, for its entries) and returns false.
bool apply_all(const std::vector<Given>& entries, const std::string& config) {
  for (const Given& given : entries) {
    std::string note;
    std::string refusal = apply_option(given, &note);
    if (!refusal.empty()) {
      if (given.line > 0) refusal = config + ":" + std::to_string(given.line) + ": " + refusal;
      print_event("%s\n", refusal.c_str());
      return false;
    }
    if (!note.empty()) print_event("%s\n", note.c_str());
  }
  return true;
}

// Loads the playlist at path: the status to return, or RUN_PASSES.
int load_playlist_at(const std::string& path, CommandLine* line) {
  // The legacy login reads its playlist file by the old rules alone.
  line->playlist.path = path;
  line->playlist.legacy = line->target.mount.empty();
  const std::string shown = escape_controls(path);
  SourceRead read = load_source(line->playlist);
  if (read.refusal == AUDIO_FILE_REFUSAL) {
    print_error("Playlist %s cannot be used: it is an audio file. A playlist names one audio file "
                "per line: make one with `ls *.mp3 > list`, or give the folder\n", shown.c_str());
    return -2;
  }
  if (read.refusal != nullptr) {
    print_error("Playlist %s cannot be used: %s\n", shown.c_str(), read.refusal);
    return -2;
  }
  if (read.count < 0) {
    print_error("Playlist %s cannot be opened: %s\n", shown.c_str(), playlist_failure(read.reason).c_str());
    return -2;
  }
  if (read.count == 0) {
    print_error("Playlist %s names no file\n", shown.c_str());
    return -2;
  }
  print_event("Playlist %s loaded, %s\n", shown.c_str(),
              track_count_text(track_count, line->playlist.legacy).c_str());
  if (read.found > 0) print_event("Playlist %s: the first %d of %d entries\n", shown.c_str(), read.count, read.found);
  return RUN_PASSES;
}

// The one line at start that says what the stream is and where that came from.
void tell_stream(const CommandLine& line, bool bitrate_given) {
  const StreamShape& shape = line.shape;
  std::string text = std::string("Stream: ") + format_name(shape.format);
  if (shape.sample_rate_hz > 0) text += ", " + std::to_string(shape.sample_rate_hz) + " Hz";
  if (shape.channels > 0) text += ", " + std::to_string(shape.channels) + (shape.channels == 1 ? " channel" : " channels");
  if (shape.format != AudioFormat::OGG_FLAC) text += ", " + std::to_string(line.identity.bitrate_kbps) + " kbit/s";
  std::vector<std::string> given;
  if (!line.format_name.empty()) given.push_back("--format");
  if (line.sample_rate_hz > 0) given.push_back("--sample-rate");
  if (line.channels > 0) given.push_back("--channels");
  if (bitrate_given) given.push_back("--bitrate");
  if (given.empty()) {
    text += " (from the first track; --format sets it)";
  } else {
    text += " (from ";
    for (std::size_t i = 0; i < given.size(); ++i) text += std::string(i > 0 ? ", " : "") + given[i];
    text += given.size() < 4 ? "; the rest from the first track)" : ")";
  }
  print_event("%s\n", text.c_str());
}

// The stream carries the format --format names, else the first track's with
// audio; its rate and channels are given, or the first track's (of its
// format, unless what does not fit is converted); it announces its bitrate
// unless told one. The conversions follow the same shape. Returns "" or
// the refusal.
std::string announce_stream(const AudioSurvey& first, CommandLine* line) {
  AudioFormat pinned = format_named(line->format_name);
  if (pinned != AudioFormat::NONE) line->format = pinned;
  else if (first.kind.format != AudioFormat::NONE) line->format = sent_as(first.kind.format);
  bool first_fits = first.kind.format != AudioFormat::NONE && sent_as(first.kind.format) == line->format;
  bool from_first = first_fits || line->convert;
  StreamShape& shape = line->shape;
  shape.format = line->format;
  shape.sample_rate_hz = line->sample_rate_hz > 0 ? line->sample_rate_hz : from_first ? first.sample_rate_hz : 0;
  shape.channels = line->channels > 0 ? line->channels : from_first ? first.channels : 0;
  if (line->format == AudioFormat::OGG_OPUS && shape.sample_rate_hz > 0) shape.sample_rate_hz = 48000;
  StreamIdentity& identity = line->identity;
  if (identity.bitrate_kbps == 0)
    identity.bitrate_kbps = first_fits && first.bitrate_kbps > 0 ? first.bitrate_kbps : UNKNOWN_BITRATE_KBPS;
  if (line->sample_rate_hz > 0) {
    std::string problem = rate_problem(line->format, line->sample_rate_hz);
    if (!problem.empty()) return "invalid value for --sample-rate: " + problem;
  }
  if (line->convert) {
    // What ffmpeg makes: a rate and channels the format has, at a bitrate its encoder takes.
    shape.sample_rate_hz = stream_rate_for(shape.format, shape.sample_rate_hz);
    shape.channels = shape.channels == 1 ? 1 : 2;
    shape.bitrate_kbps = stream_bitrate_for(shape.format, identity.bitrate_kbps);
    identity.bitrate_kbps = shape.bitrate_kbps;
  } else {
    shape.bitrate_kbps = identity.bitrate_kbps;
  }
  identity.sample_rate_hz = shape.sample_rate_hz;
  identity.channels = shape.channels;
  identity.codec = first_fits ? first.codec : ogg_codec(line->format);
  identity.content_type = content_type(line->format);
  ConvertRules& rules = line->rules;
  rules.convert = line->convert;
  // The legacy login has always sent every MP3 file as it is.
  rules.mixed_rates = line->mixed_rates || (line->target.mount.empty() && !line->convert);
  rules.cache_folder = cache_folder(line->cache);
  if (!line->cache_size.empty()) read_cache_size(line->cache_size, &rules.cache_bytes);
  return "";
}

// The first track surveyed, the stream settled and told (but on the legacy
// form, whose lines stay as they were), and the conversions begun.
int settle_stream(const AudioSurvey& first, CommandLine* line, bool tell) {
  bool bitrate_given = line->identity.bitrate_kbps != 0;
  std::string refusal = announce_stream(first, line);
  for (OutputSpec& output : line->outputs) {
    if (refusal.empty()) refusal = settle_output(*line, &output);
  }
  if (refusal.empty()) refusal = start_conversions(line->shape, line->rules);
  if (!refusal.empty()) return refuse(refusal);
  if (tell) tell_stream(*line, bitrate_given);
  if (tell && !line->outputs.empty()) {
    print_event("%s\n", output_line(line->output_name, line->target, line->shape).c_str());
    for (const OutputSpec& output : line->outputs)
      print_event("%s\n", output_line(output.name, output.target, output.shape).c_str());
  }
  return RUN_PASSES;
}

int survey_first_track(CommandLine* line, bool tell) {
  AudioFormat wanted = line->convert ? AudioFormat::NONE : format_named(line->format_name);
  return settle_stream(survey_first_audio(wanted), line, tell);
}

// The legacy form, host[:port] with no long option: read loosely, as it
// always was (other letters and words are ignored).
int start_legacy(const std::vector<std::string>& args, CommandLine* line) {
  print_banner();
  line->password = args[2];
  if (!read_target(args[1], &line->target)) return -1;
  line->station = args[1];
  int status = load_playlist_at(args[3], line);
  if (status != RUN_PASSES) return status;
  int argc = static_cast<int>(args.size());
  for (int i = 4; i < argc; ++i) {
    const char* option = args[static_cast<std::size_t>(i)].c_str();
    if (option[0] != '-') continue;
    int letter = upper(option[1]);
    if (letter == 'R') {
      shuffle_playlist();
      ++line->playlist.shuffles;
    }
    if (letter == 'L') line->loop = true;
    if (letter == 'B') {
      // With -b last there is no value: buffer_ms stays, and is still held in range.
      if (i + 1 < argc) read_decimal(args[static_cast<std::size_t>(i) + 1].c_str(), &buffer_ms);
      if (buffer_ms < SHORTEST_BLOCK_MS) buffer_ms = SHORTEST_BLOCK_MS;
      if (buffer_ms > LONGEST_BLOCK_MS) buffer_ms = LONGEST_BLOCK_MS;
    }
  }
  return survey_first_track(line, false);
}

// With --next-command in place of a playlist: the program is found, and
// asked at once for the first track, whose audio the stream announces; its
// answer is kept for the pass loop. TORVANE_PREVIOUS is at first the file the
// state file keeps for this program.
int start_commanded(const std::string& server, CommandLine* line) {
  const std::string shown = escape_controls(line->next_command);
  TrackSource& source = line->playlist;
  int reason = find_next_command(line->next_command, &source.command);
  if (reason != 0) {
    return refuse("Next command " + shown + " cannot be run: " +
                  (reason == EINVAL ? std::string("not a regular file") : std::strerror(reason)));
  }
  source.kind = SourceKind::COMMAND;
  source.path = line->next_command;
  source.state_file = line->state_file;
  source.command.station = server;
  source.command.timeout_ms = line->next_timeout_s * 1000;
  PlayState state;
  if (!line->state_file.empty() && read_state(line->state_file, &state) && state.playlist == source.command.path)
    source.previous = state.file;
  print_event("Next command %s asked for the first track\n", shown.c_str());
  ask_next_command(source.command, source.previous);
  // Kept for the first track. The wait is said, and the watchdog fed.
  CommandAnswer answer;
  for (int left = source.command.timeout_ms + 1000; left > 0;) {
    report_waiting("Waiting for the next command's first answer");
    int piece = wait_slice_ms(left);
    if (take_next_command_answer(piece, &answer, true)) break;
    left -= piece;
  }
  return settle_stream(answer.file.empty() ? AudioSurvey{} : survey_audio(answer.file.c_str()), line, true);
}

// Whether path names a file that begins as audio does.
bool is_audio_file(const std::string& path) {
  constexpr std::size_t HEAD_BYTES = 64;
  std::vector<unsigned char> head;
  bool others = false;
  return read_file_head(path.c_str(), HEAD_BYTES, head, &others) == 0 && looks_like_audio(head.data(), head.size());
}

// The settings an output takes, out of a command line's top-level fields
// (the first output's), and back into them.
OutputSpec output_settings(const CommandLine& line) {
  OutputSpec spec;
  spec.target = line.target;
  spec.password = line.password;
  spec.password_file = line.password_file;
  spec.identity = line.identity;
  spec.titles = line.titles;
  spec.format_name = line.format_name;
  spec.sample_rate_hz = line.sample_rate_hz;
  spec.channels = line.channels;
  return spec;
}

void put_output_settings(const OutputSpec& spec, CommandLine* line) {
  line->target = spec.target;
  line->password = spec.password;
  line->password_file = spec.password_file;
  line->identity = spec.identity;
  line->titles = spec.titles;
  line->format_name = spec.format_name;
  line->sample_rate_hz = spec.sample_rate_hz;
  line->channels = spec.channels;
}

// What the top (the config file above its sections, the command line over
// it) gives every output that does not set its own.
struct TopSettings {
  OutputSpec spec;
  std::string user;  // --user or user =, as given; empty: not given
};

// An output's own server: the user its URL names, else the top's --user,
// else source; the top's CA file when it logs in over TLS. Returns "" or the
// refusal.
std::string output_target(const std::string& server, const TopSettings& top, Target* target) {
  Target read;
  std::string refusal = target_refusal(server, &read);
  if (!refusal.empty()) return refusal;
  if (server.find('@') == std::string::npos && !top.user.empty()) read.user = top.user;
  if (read.tls) read.ca_file = top.spec.target.ca_file;
  *target = read;
  return "";
}

// The output an [output NAME] section describes: the top's settings with
// the section's own over them, its password file read. Prints the refusal
// (after the config file's path and line) and returns false.
bool read_section(const SectionRead& section, const TopSettings& top, const std::string& config, OutputSpec* spec) {
  auto at = [&](int line) { return config + ":" + std::to_string(line) + ": "; };
  auto refuse_at = [&](int line, const std::string& why) {
    print_event("%s%s\n", at(line).c_str(), why.c_str());
    return false;
  };
  CommandLine scratch;
  put_output_settings(top.spec, &scratch);
  std::string refusal = output_target(section.server, top, &scratch.target);
  if (!refusal.empty()) return refuse_at(section.server_line, refusal);
  // The section's settings, each by its row of the options bound to this output.
  const std::vector<LongOption> options = long_options(&scratch);
  std::vector<Given> given;
  auto line_of = [&](const char* name) {
    int found = section.line;
    for (const Given& each : section.given) found = each.spelled == name ? each.line : found;
    return found;
  };
  for (Given each : section.given) {
    each.option = option_named(options, each.spelled);
    given.push_back(each);
  }
  if (!apply_all(given, config)) return false;
  const Target& target = scratch.target;
  if (!scratch.format_name.empty() && format_named(scratch.format_name) == AudioFormat::NONE)
    return refuse_at(line_of("format"), "invalid value for format: mp3, aac, vorbis, opus or flac");
  if (!is_usable_user(target.user))
    return refuse_at(line_of("user") != section.line ? line_of("user") : section.server_line,
                     "invalid source user: it must not be empty, nor hold ':' or control characters");
  if (!target.ca_file.empty()) {
    if (!target.tls) return refuse_at(line_of("ca-file"), "ca-file needs an https:// server address");
    std::string problem = ca_file_problem(target.ca_file.c_str());
    if (!problem.empty()) return refuse_at(line_of("ca-file"), "CA file " + target.ca_file + " " + problem);
  }
  // Its own password file is read once, here; else the top's password is its.
  if (line_of("password-file") != section.line) {
    if (read_password_file(scratch.password_file.c_str(), &scratch.password, at(line_of("password-file"))) < 0)
      return false;
  }
  if (scratch.password.empty())
    return refuse_at(section.line, "no password for output " + section.name +
                                       ": give password-file = in its section or above the first [output NAME] line");
  *spec = output_settings(scratch);
  spec->name = section.name;
  spec->where = config + ":" + std::to_string(section.line);
  return true;
}

// --output NAME=SERVER: an output logging in with password, every other
// setting the top's. Returns "" or the refusal.
std::string read_output_option(const std::string& value, const TopSettings& top, const std::string& password,
                               OutputSpec* spec) {
  std::size_t equals = value.find('=');
  std::string name = value.substr(0, equals);
  std::string server = equals == std::string::npos ? "" : value.substr(equals + 1);
  if (!is_output_name(name) || server.empty())
    return "invalid value for --output: NAME=SERVER, the NAME of 1 to " + std::to_string(OUTPUT_NAME_MOST) +
           " letters, digits, '-' or '_'";
  if (!is_new_form(server))
    return "invalid value for --output: the server of output " + name +
           " is the legacy form (host[:port]): an output logs in over HTTP, as host[:port]/mount";
  *spec = top.spec;
  std::string refusal = output_target(server, top, &spec->target);
  if (!refusal.empty()) return refusal;
  if (!is_usable_user(spec->target.user))
    return "invalid source user: it must not be empty, nor hold ':' or control characters";
  spec->password = password;
  spec->name = name;
  spec->where = "--output";
  return "";
}

// The station's outputs from the config file's sections and --output: the
// first in line's top-level fields (the top's server, named main, or else
// the first section), the others in line->outputs. *server becomes the
// first's. Prints the refusal and returns false.
bool gather_outputs(const FromConfig& from, const std::vector<std::string>& output_values, const TopSettings& top,
                    std::string* server, CommandLine* line) {
  const std::string& config = line->config_file;
  auto fail = [](const std::string& refusal) {
    refuse(refusal);
    return false;
  };
  std::vector<OutputSpec> all;
  if (!server->empty()) {
    all.push_back(output_settings(*line));
    all.back().name = line->output_name;
  }
  auto taken = [&](const std::string& name) {
    for (const OutputSpec& spec : all) {
      if (spec.name == name) return true;
    }
    return false;
  };
  for (const SectionRead& section : from.sections) {
    if (taken(section.name))
      return fail(config + ":" + std::to_string(section.line) + ": a second output named " + section.name +
                  ": the server above the first [output NAME] line is output " + line->output_name);
    OutputSpec spec;
    if (!read_section(section, top, config, &spec)) return false;
    all.push_back(spec);
  }
  for (const std::string& value : output_values) {
    OutputSpec spec;
    std::string refusal = read_output_option(value, top, all.front().password, &spec);
    if (refusal.empty() && taken(spec.name)) refusal = "invalid value for --output: a second output named " + spec.name;
    if (!refusal.empty()) return fail(refusal);
    all.push_back(spec);
  }
  if (server->empty()) {
    put_output_settings(all.front(), line);
    line->output_name = all.front().name;
    *server = from.sections.front().server;
  }
  line->outputs.assign(all.begin() + 1, all.end());
  std::string refusal = shared_server(*line);
  return refusal.empty() || fail(refusal);
}

// Every other command line, read strictly.
int start_strict(const std::vector<std::string>& args, const std::vector<LongOption>& options,
                 const Reading& reading, CommandLine* line) {
  const char* program = args.empty() ? "torvane" : args[0].c_str();
  if (reading.act == Act::help) {
    print_help(program, options);
    return 0;
  }
  if (reading.act == Act::ask) {
    std::string command;
    for (const std::string& word : reading.ask_words) command += (command.empty() ? "" : " ") + word;
    return ask_station(reading.ask_path, command);
  }
  if (reading.act == Act::version) {
    print_event("torvane " TORVANE_VERSION "\n%s\n", tls_library_version().c_str());
    return 0;
  }
  print_banner();
  if (!reading.refusal.empty()) return refuse(reading.refusal);
  if (reading.positionals.size() > 3) {
    // torvane host/live pw /music/*.mp3: the shell made the pattern a list of files.
    if (is_audio_file(reading.positionals[2]) && is_audio_file(reading.positionals[3]))
      return refuse("unexpected argument: " + shown(reading.positionals[3]) +
                    " (the shell gave the files of a pattern; a playlist names one audio file per line: "
                    "make one with `ls *.mp3 > list`, or give the folder)");
    return refuse("unexpected argument: " + shown(reading.positionals[3]) + " (a value with spaces goes in quotes)");
  }
  // The config file is named on the command line; its options come first, so the command line's win.
  for (const Given& given : reading.given) {
    if (given.option->text == &line->config_file) line->config_file = given.value;
  }
  std::vector<Given> from_file;
  FromConfig from;
  if (!line->config_file.empty() && !read_config_file(line->config_file, options, &from_file, &from)) return -1;
  const std::vector<std::string>& given = reading.positionals;
  std::string server = given.size() > 0 ? given[0] : from.server;
  std::string playlist = given.size() > 2 ? given[2] : from.playlist;
  bool password_given = given.size() > 1;
  // A next-command takes the playlist's place.
  bool commanded = false;
  for (const std::vector<Given>* each : {static_cast<const std::vector<Given>*>(&from_file), &reading.given}) {
    for (const Given& option : *each) commanded = commanded || option.option->text == &line->next_command;
  }
  if (!from.read && given.size() < (commanded ? 2u : 3u)) {
    print_too_few(program);
    return -1;
  }
  // With sections and no server of its own, the top is no output: the first section is the first.
  bool top_server = !server.empty();
  if (!top_server && from.sections.empty())
    return refuse("no server: give it as the first argument or as server = in " + line->config_file);
  std::vector<std::string> output_values;
  for (const Given& option : reading.given) {
    if (std::strcmp(option.option->name, "output") == 0) output_values.push_back(option.value);
  }
  if (commanded && !playlist.empty())
    return refuse("a playlist and --next-command: give one of them (the next-command takes the playlist's place)");
  if (playlist.empty() && !commanded)
    return refuse("no playlist: give it as the third argument or as playlist = in " + line->config_file);

  if (top_server && !read_target(server, &line->target)) return -1;
  // Every output logs in over HTTP, the first too: the legacy login's one
  // attempt after a track is no rule for a station of several.
  if (top_server && line->target.mount.empty() && !from.sections.empty())
    return refuse(line->config_file + ":" + std::to_string(from.sections.front().line) +
                  ": an output section beside the legacy login (host[:port]): every output logs in over HTTP, "
                  "the server above the sections too (host[:port]/mount)");
  if (top_server && line->target.mount.empty() && !output_values.empty())
    return refuse("option --output needs an HTTP login as the first server (host[:port]/mount, http:// or https://): "
                  "every output logs in over HTTP, and host[:port] is the legacy login");
  // The HTTP login names no web site the user did not give: Icecast would
  // link every stream's page to it.
  if (!top_server || !line->target.mount.empty()) line->identity.url.clear();
  if (!apply_all(from_file, line->config_file)) return -1;
  if (!apply_all(reading.given, line->config_file)) return -1;
  std::string refusal = top_server ? check_options(*line) : "";
  if (!refusal.empty()) return refuse(refusal);

  // The password: the argument, or the file's first line when it is "-".
  const std::string password = password_given ? given[1] : "";
  if (password_given && password != "-" && !line->password_file.empty())
    return refuse("a password argument and --password-file: give one of them (- as the argument with the file)");
  if (line->password_file.empty() && password == "-")
    return refuse("the password - is read from --password-file PATH, which is not given");
  if (line->password_file.empty() && !password_given && top_server)
    return refuse("no password: give --password-file PATH (password-file = in the config file)");
  line->password = password;
  if (top_server && !line->target.ca_file.empty()) {
    std::string problem = ca_file_problem(line->target.ca_file.c_str());
    if (!problem.empty()) return refuse("CA file " + line->target.ca_file + " " + problem);
  }
  // Read once, before anything is sent.
  if (!line->password_file.empty() && read_password_file(line->password_file.c_str(), &line->password) < 0)
    return -1;
  if (!from.sections.empty() || !output_values.empty()) {
    TopSettings top{output_settings(*line), ""};
    for (const std::vector<Given>* each : {static_cast<const std::vector<Given>*>(&from_file), &reading.given}) {
      for (const Given& option : *each) top.user = option.option->text == &line->target.user ? option.value : top.user;
    }
    if (!gather_outputs(from, output_values, top, &server, line)) return -1;
    refusal = top_server ? "" : check_options(*line);
    if (!refusal.empty()) return refuse(refusal);
  }
  line->station = server;

  if (!line->fallback.empty() && load_fallback(line->fallback) < 0) return -1;
  if (commanded && line->check)
    return refuse("--check looks at a playlist's entries; a next-command names its files one at a time");
  if (commanded) return start_commanded(server, line);
  int status = load_playlist_at(playlist, line);
  if (status != RUN_PASSES) return status;
  // A check looks at the entries in the playlist's own order, as the first output's stream would.
  if (line->check) {
    line->outputs.clear();
    return survey_first_track(line, false);
  }
  for (int i = 0; i < line->playlist.shuffles; ++i) shuffle_playlist();
  line->playlist.state_file = line->state_file;
  line->playlist.next = resume_playlist(line->state_file, playlist, line->playlist.shuffles > 0,
                                        &line->playlist.resume_position);
  return survey_first_track(line, true);
}

}  // namespace

bool read_loudness(const std::string& text, double* lufs) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digits = 0, points = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && points++ == 0) continue;
    if (text[i] < '0' || text[i] > '9') return false;
    ++digits;
  }
  if (digits == 0 || digits > 6) return false;
  double value = std::strtod(text.c_str(), nullptr);
  if (value < -70 || value > -5) return false;
  *lufs = value;
  return true;
}

int start_up(int argc, char** argv, CommandLine* line) {
  // First of all: a reload or a skip asked for while starting must not end
  // the program, and no core file may hold the password it is given.
  hold_service_signals();
  keep_out_of_core_dumps();
  prepare_standard_streams();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(argv[i] != nullptr ? argv[i] : "");
  // A program started again without its password argument takes it back here.
  std::string hidden;
  int hidden_at = -1;
  bool restarted = take_hidden_argument(&hidden, &hidden_at) && hidden_at > 0 &&
                   hidden_at <= static_cast<int>(args.size());
  if (restarted) args.insert(args.begin() + hidden_at, hidden);
  int count = static_cast<int>(args.size());

  // Strict unless the first argument is host[:port] and no long option follows the three.
  bool strict = count > 1 && ((args[1].size() > 1 && args[1][0] == '-') || is_new_form(args[1]));
  for (int i = count < 4 ? 1 : 4; i < count; ++i) strict = strict || is_long_option(args[i]);
  // host[:port] password --next-command PATH: no playlist, so no legacy form.
  strict = strict || (count > 3 && args[3].rfind("--next-command", 0) == 0);
  const std::vector<LongOption> options = long_options(line);
  Reading reading;
  int password_at = count >= 4 ? 2 : -1;
  if (strict) {
    reading = read_strictly(args, options);
    password_at = reading.places.size() > 1 ? reading.places[1] : -1;
    if (password_at >= 0 && args[static_cast<std::size_t>(password_at)] == "-") password_at = -1;
  }
  // Keep the secret out of the process list: its argument leaves the command line.
  if (!restarted && password_at > 0) hide_argument(argc, argv, password_at);

  raise_thread_priority();
  watch_service_signals();
  if (strict) return start_strict(args, options, reading, line);
  if (count < 4) {
    print_banner();
    print_too_few(count > 0 && argv[0] != nullptr ? argv[0] : "torvane");
    return -1;
  }
  return start_legacy(args, line);
}
