// The first argument: where the stream goes, in the legacy form host[:port]
// or the HTTP login's forms host[:port]/mount and http(s)://[user@]host[:port]/mount.
#include "control/control.h"

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

constexpr int HTTP_LOGIN_PORT = 8000;  // Icecast's own port, where host/mount logs in
constexpr int URL_DEFAULT_PORT = 80;
constexpr int TLS_URL_DEFAULT_PORT = 443;
// Every form refuses a port beyond these with this reason; the legacy forms
// read theirs the "%d" way, and the password must not go to its low 16 bits.
const char* const PORT_RANGE = "the port must be a number from 1 to 65535";

bool has_space_or_control(const std::string& text) {
  return has_control_character(text) || text.find(' ') != std::string::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of a URL's user part, decoded.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool starts_with_folded(const std::string& text, const char* prefix) {
  std::size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port" of the new forms into target.
// Returns the reason for a refusal, or "".
std::string split_host_port(const std::string& text, Target* target) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos) return "an IPv6 address needs its closing ']'";
    target->host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "only :port may follow an IPv6 address";
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
      return "an IPv6 address goes in brackets, as [::1]:8000";
    target->host = text.substr(0, colon);
    if (colon != std::string::npos) port_text = text.substr(colon + 1);
  }
  if (target->host.empty()) return "the host is missing";
  if (has_space_or_control(target->host)) return "the host holds a space or a control character";
  if (!port_text.empty() && !read_whole_number(port_text, 65535, &target->port))
    return PORT_RANGE;
  return "";
}

// A legacy port, read the "%d" way: the reason it is refused, or "". A
// number that, taken whole and without wrapping, is not a port is refused
// (one that is, "%d" reads alike), and so is anything after its digits: a
// mount without its '/' ("host:8000live") would otherwise log in to 8000.
// No digit leaves *port alone.
std::string read_legacy_port(const char* text, int* port) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  if (*text < '0' || *text > '9') return "";
  const char* digits = text;
  long long whole = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (whole <= 65535) whole = whole * 10 + (*text - '0');
  }
  if (negative || whole < 1 || whole > 65535) return PORT_RANGE;
  if (*text != '\0') {
    std::string number(digits, text);
    if (has_control_character(text)) return "the port " + number + " is followed by other characters";
    std::string why = "the port " + number + " is followed by \"" + text + "\"";
    bool word = (*text >= 'a' && *text <= 'z') || (*text >= 'A' && *text <= 'Z') || (*text >= '0' && *text <= '9');
    if (word) why += std::string(": a mount goes after a '/', as host:") + number + "/" + text;
    return why;
  }
  *port = static_cast<int>(whole);
  return "";
}

std::string check_mount(const std::string& mount) {
  if (mount.empty() || mount[0] != '/') return "the mount must begin with '/'";
  if (mount.size() == 1) return "the mount is missing after '/'";
  if (has_space_or_control(mount)) return "the mount holds a space or a control character";
  return "";
}

// Where host[:port]/mount has its mount; a '/' inside an IPv6 literal's
// brackets does not count.
std::size_t mount_slash(const std::string& given) {
  std::size_t close = given.find(']');
  if (!given.empty() && given[0] == '[' && close != std::string::npos) return given.find('/', close);
  return given.find('/');
}

// The argument as a refusal may show it: whatever stands between "//" (or
// the start) and the last '@' is a user and perhaps a password, and is
// shown as "***". The last '@': a password may hold '@' or '/' itself.
std::string shown_address(const std::string& given) {
  std::size_t at = given.rfind('@');
  if (at == std::string::npos) return given;
  std::size_t scheme = given.find("//");
  std::size_t from = scheme != std::string::npos && scheme < at ? scheme + 2 : 0;
  return given.substr(0, from) + "***" + given.substr(at);
}

}  // namespace

// CR, LF and the other control characters would end or split a header line.
bool has_control_character(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A number of the new forms (a port, a bitrate): digits only, 1 to most.
bool read_whole_number(const std::string& text, int most, int* value) {
  if (text.empty() || text.size() > 9) return false;
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > most) return false;
  *value = number;
  return true;
}

// The length of a URL's scheme before its "://" ("icecast" of icecast://...), or 0.
std::size_t scheme_length(const std::string& given) {
  std::size_t end = given.find("://");
  if (end == std::string::npos || end == 0) return 0;
  for (std::size_t i = 0; i < end; ++i) {
    char c = given[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return 0;
  }
  return end;
}

bool is_new_form(const std::string& given) {
  return scheme_length(given) > 0 || mount_slash(given) != std::string::npos;
}

// The first argument: host[:port] (the legacy login, as it always was),
// host[:port]/mount or http://[user@]host[:port]/mount (the HTTP login).
// Returns the refusal when it cannot be used.
std::string target_refusal(const std::string& given, Target* target) {
  std::string reason;
  bool url = starts_with_folded(given, "http://");
  bool tls_url = starts_with_folded(given, "https://");
  // icecast://host:port/mount is how ffmpeg's users write Icecast's own
  // login: the HTTP login, on Icecast's port by default.
  bool icecast_url = starts_with_folded(given, "icecast://");
  std::size_t scheme = scheme_length(given);
  if (scheme > 0 && !url && !tls_url && !icecast_url) {
    reason = "the scheme " + given.substr(0, scheme) + ":// is not known: write http://, https:// or icecast://";
  } else if (url || tls_url || icecast_url) {
    std::string rest = given.substr(scheme + 3);
    target->tls = tls_url;
    target->port = tls_url ? TLS_URL_DEFAULT_PORT : icecast_url ? HTTP_LOGIN_PORT : URL_DEFAULT_PORT;
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string user = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (user.find(':') != std::string::npos) {
        reason = "a password does not belong in the URL: give it as the second argument";
      } else {
        target->user = percent_decoded(user);
      }
    }
    if (reason.empty()) reason = split_host_port(authority, target);
    if (reason.empty()) {
      target->mount = slash == std::string::npos ? "" : rest.substr(slash);
      reason = check_mount(target->mount);
    }
  } else if (std::size_t slash = mount_slash(given); slash != std::string::npos) {
    target->port = HTTP_LOGIN_PORT;
    // user@ (or user:password@) without a scheme would read as a host and a port.
    if (given.substr(0, slash).find('@') != std::string::npos)
      reason = "a user goes in a URL, as http://user@host:8000/live, and the password as the second argument";
    else
      reason = split_host_port(given.substr(0, slash), target);
    if (reason.empty()) {
      target->mount = given.substr(slash);
      reason = check_mount(target->mount);
    }
  } else if (!given.empty() && given[0] == '[' && given.find(']') != std::string::npos &&
             (given.find(']') + 1 == given.size() || given[given.find(']') + 1] == ':')) {
    // A bracketed IPv6 address on the legacy login.
    std::size_t close = given.find(']');
    target->host = given.substr(1, close - 1);
    if (close + 1 < given.size()) reason = read_legacy_port(given.c_str() + close + 2, &target->port);
  } else {
    // The legacy login: cut at the first ':', the port read the "%d" way.
    target->host = given;
    std::size_t colon = target->host.find(':');
    if (colon != std::string::npos) {
      reason = read_legacy_port(target->host.c_str() + colon + 1, &target->port);
      target->host.resize(colon);
    }
  }
  if (reason.empty()) return "";
  if (has_control_character(given)) return "invalid server address: " + reason;
  return "invalid server address " + shown_address(given) + ": " + reason;
}

bool read_target(const std::string& given, Target* target) {
  std::string refusal = target_refusal(given, target);
  if (!refusal.empty()) print_event("%s\n", refusal.c_str());
  return refusal.empty();
}

