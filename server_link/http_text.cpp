// Pieces of the HTTP requests that the login and the title updates share:
// Basic credentials, the Host header and percent-encoding.
#include "server_link/server_link.h"

#include <cstdint>
#include <string>

namespace {

const char HEX[] = "0123456789ABCDEF";

// Each three bytes form a 24-bit group, written as four 6-bit digits: "a:b" is 0x613A62, digits
// 24, 19, 41 and 34, hence "YTpi".
std::string base64(const std::string& bytes) {
  static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Going through unsigned char keeps a byte above 0x7F from sign-extending over the rest of its
  // group.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {DIGITS[group >> 18], DIGITS[group >> 12 & 63], DIGITS[group >> 6 & 63], DIGITS[group & 63]};
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits and = fills the group to four: "a" alone gives "YQ==".
    std::uint32_t group = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out += {DIGITS[group >> 18], DIGITS[group >> 12 & 63], left == 2 ? DIGITS[group >> 6 & 63] : '=', '='};
  }
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must pass a hex digit; nothing here checks it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// Escapes already in the mount are kept and a stray % is escaped, so "/a b%20c%" becomes
// "/a%20b%20c%25".
std::string request_path(const std::string& mount) {
  // Without ? and #, which would end the path, and without %, which is decided below.
  static const char KEEP[] = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (std::size_t i = 0; i < mount.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(mount[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c != 0 && std::char_traits<char>::find(KEEP, sizeof KEEP - 1, static_cast<char>(c)));
    bool escape = c == '%' && i + 2 < mount.size() && is_hex(mount[i + 1]) && is_hex(mount[i + 2]);
    if (plain || escape) {
      out += static_cast<char>(c);
    } else {
      out += {'%', HEX[c >> 4], HEX[c & 15]};
    }
  }
  return out;
}

// Decodes what request_path made, so "/a b" and "/a%20b" both give "/a b". In that path two hex
// digits follow each %, as hex_value needs.
std::string served_mount(const std::string& mount) {
  std::string path = request_path(mount);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string basic_credentials(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

// An IPv6 address is bracketed so that its colons are not taken for the port's: "::1" with port
// 8000 gives "[::1]:8000". The scheme's default port is left out.
std::string host_header(const std::string& host, int port, bool tls) {
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The same 16 bits that open_server_connection uses to connect.
  port &= 0xFFFF;
  return port == (tls ? 443 : 80) ? name : name + ":" + std::to_string(port);
}

// Stricter than request_path: / & = and % are escaped too, so "%20" becomes "%2520".
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', HEX[c >> 4], HEX[c & 15]};
    }
  }
  return out;
}
