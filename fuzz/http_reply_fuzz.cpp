// The HTTP login's reply parser over arbitrary bytes: it reads nothing
// beyond the buffer, every prefix of a reply agrees with the whole, and what
// it hands on to be printed holds no control character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server_link/server_link.h"

namespace {

void require_printable(const std::string& text) {
  fuzz::require(text.size() <= 200, "a text longer than its bound");
  for (unsigned char c : text) fuzz::require(c >= 0x20 && c != 0x7F, "a control character to print");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly size bytes: a read past the end shows under ASan.
  std::vector<char> bytes(data, data + size);
  HttpReply whole = read_http_reply(bytes.data(), bytes.size());
  fuzz::require(whole.length <= size, "a head longer than the data");
  fuzz::require(whole.status >= 0 && whole.status <= 999, "a status out of range");
  require_printable(whole.reason);
  require_printable(whole.content_type);
  require_printable(printable_text(bytes.data(), bytes.size()));
  if (!whole.is_http) fuzz::require(whole.complete && whole.status == 0, "not HTTP, yet a status");
  if (whole.complete && whole.is_http) {
    fuzz::require(whole.length > 0 && bytes[whole.length - 1] == '\n', "a head not ended by a line end");
    fuzz::require(whole.status != 0, "a complete head without a status");
  }

  // The same bytes arriving cut short: never complete before the head ends,
  // and the same head once it has.
  std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  std::vector<char> piece(data, data + cut);
  HttpReply part = read_http_reply(piece.data(), piece.size());
  if (whole.is_http) {
    fuzz::require(part.is_http, "a prefix of HTTP read as not HTTP");
    fuzz::require(part.complete == (whole.complete && cut >= whole.length), "completeness of a prefix");
    if (part.complete) {
      fuzz::require(part.status == whole.status && part.length == whole.length &&
                        part.content_type == whole.content_type && part.reason == whole.reason,
                    "a prefix read differently");
    }
    if (part.status != 0) fuzz::require(part.status == whole.status, "a status line changed");
  }
  return 0;
}
