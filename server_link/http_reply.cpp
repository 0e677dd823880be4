// Reading the server's reply to the HTTP source login from the bytes
// received so far: pure, on a buffer, every length checked against its end.
#include "server_link/server_link.h"

#include <cstring>

namespace {

constexpr std::size_t MOST_REASON_BYTES = 200;

char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line from start to the next LF, without its LF and a CR before it;
// false when no LF lies within size.
bool next_line(const char* data, std::size_t size, std::size_t start, std::size_t* line_end,
               std::size_t* next) {
  const void* found = std::memchr(data + start, '\n', size - start);
  if (found == nullptr) return false;
  std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
  *line_end = (lf > start && data[lf - 1] == '\r') ? lf - 1 : lf;
  *next = lf + 1;
  return true;
}

// "HTTP/d.d ddd[ reason]"; fills status and reason.
bool read_status_line(const char* line, std::size_t length, HttpReply* reply) {
  if (length < 12 || std::memcmp(line, "HTTP/", 5) != 0 || !is_digit(line[5]) || line[6] != '.' ||
      !is_digit(line[7]) || line[8] != ' ' || line[9] < '1' || line[9] > '5' || !is_digit(line[10]) ||
      !is_digit(line[11]))
    return false;
  if (length > 12 && line[12] != ' ') return false;
  reply->status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  reply->reason = printable_text(length > 13 ? line + 13 : line, length > 13 ? length - 13 : 0);
  return true;
}

bool starts_with_folded(const char* line, std::size_t length, const char* prefix) {
  std::size_t prefix_length = std::strlen(prefix);
  if (length < prefix_length) return false;
  for (std::size_t i = 0; i < prefix_length; ++i) {
    if (folded(line[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string printable_text(const char* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size && text.size() < MOST_REASON_BYTES; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\r' || c == '\n') break;
    if (c >= 0x20 && c != 0x7F) text += static_cast<char>(c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first);
}

HttpReply read_http_reply(const char* data, std::size_t size) {
  HttpReply reply;
  if (size == 0) return reply;
  // Bytes that cannot begin "HTTP/" are not an HTTP reply, however few.
  std::size_t prefix = size < 5 ? size : 5;
  if (std::memcmp(data, "HTTP/", prefix) != 0) {
    reply.is_http = false;
    reply.complete = true;
    return reply;
  }
  std::size_t line_end = 0;
  std::size_t next = 0;
  if (!next_line(data, size, 0, &line_end, &next)) return reply;
  if (!read_status_line(data, line_end, &reply)) {
    reply.status = 0;
    reply.is_http = false;
    reply.complete = true;
    return reply;
  }
  // The header lines, up to the empty line that ends the block.
  for (std::size_t start = next; next_line(data, size, start, &line_end, &next); start = next) {
    const char* line = data + start;
    std::size_t length = line_end - start;
    if (length == 0) {
      reply.complete = true;
      reply.length = next;
      return reply;
    }
    if (starts_with_folded(line, length, "content-type:")) {
      std::string value = printable_text(line + 13, length - 13);
      std::size_t parameters = value.find(';');
      value = value.substr(0, parameters);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      for (char& c : value) c = folded(c);
      reply.content_type = value;
    }
  }
  return reply;
}
