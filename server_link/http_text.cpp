// Pieces of the HTTP requests that the login and the title updates share:
// Basic credentials, the Host header and percent-encoding.
#include "server_link/server_link.h"

#include <cstdint>

namespace {

const char HEX[] = "0123456789ABCDEF";

std::string base64(const std::string& bytes) {
  static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {DIGITS[group >> 18], DIGITS[group >> 12 & 63], DIGITS[group >> 6 & 63], DIGITS[group & 63]};
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t group = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out += {DIGITS[group >> 18], DIGITS[group >> 12 & 63], left == 2 ? DIGITS[group >> 6 & 63] : '=', '='};
  }
  return out;
}

}  // namespace

std::string basic_credentials(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

std::string host_header(const std::string& host, int port, bool tls) {
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  port &= 0xFFFF;
  return port == (tls ? 443 : 80) ? name : name + ":" + std::to_string(port);
}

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
