// The reply parser of the HTTP login, on buffers: whole replies, and every
// truncation of them.
#include "server_link/server_link.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A head must be read in full and nothing after it. Input that is not HTTP must also come back
// complete, with status 0 and length 0, so that a caller does not wait for more bytes.
TEST(HttpReply, HeadsAreReadWhole) {
  struct Row {
    const char* name;
    std::string bytes;
    bool is_http;
    int status;
    std::string reason;
    std::string content_type;
    // Counts through the empty line: "HTTP/1.0 200 OK" is 15 bytes, and two CR LF pairs make 19.
    // The login adds this length to find a final answer sent right behind a 100 Continue.
    std::size_t length;  // of the head
  };
  // The body "Mountpoint in use" is 17 bytes, which the row below takes off the size to get the
  // head's length. The charset parameter must not appear in the content type.
  const std::string icecast_403 =
      "HTTP/1.0 403 Forbidden\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nMountpoint in use";
  // The literal with control bytes is split after \x7f because the b would otherwise be read as
  // another hex digit.
  const Row rows[] = {
      {"Icecast's 100 Continue", "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\nHTTP/1.0 200 OK\r\n\r\n",
       true, 100, "Continue", "", 44},
      {"200 without headers", "HTTP/1.0 200 OK\r\n\r\n", true, 200, "OK", "", 19},
      {"403 with a body", icecast_403, true, 403, "Forbidden", "text/plain", icecast_403.size() - 17},
      {"LF line ends", "HTTP/1.1 401 Authentication Required\nContent-type:TEXT/HTML\n\nx", true, 401,
       "Authentication Required", "text/html", 61},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", true, 204, "", "", 16},
      {"reason with control bytes", "HTTP/1.1 500 a\x01\x7f" "b\r\n\r\n", true, 500, "ab", "", 21},
      {"garbage", "ERROR - Bad Password\r\n", false, 0, "", "", 0},
      {"OK2 of the legacy port", "OK2\r\nicy-caps:11\r\n\r\n", false, 0, "", "", 0},
      {"bad status digits", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", "", 0},
      {"status out of range", "HTTP/1.1 000 Zero\r\n\r\n", false, 0, "", "", 0},
      {"no space after the status", "HTTP/1.1 200OK\r\n\r\n", false, 0, "", "", 0},
      {"HTTP in lower case", "http/1.1 200 OK\r\n\r\n", false, 0, "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpReply reply = read_http_reply(row.bytes.data(), row.bytes.size());
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.is_http, row.is_http);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.reason, row.reason);
    EXPECT_EQ(reply.content_type, row.content_type);
    EXPECT_EQ(reply.length, row.length);
  }
}

// A reply arriving in pieces: before the head's end it is never complete,
// and from the end on it reads as the whole does.
TEST(HttpReply, EveryTruncationIsIncompleteUntilTheHeadEnds) {
  // One reply has CR LF ends and a body, so sizes beyond the head are tried as well; the other has
  // bare LF ends.
  const std::string replies[] = {
      "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nMountpoint in use",
      "HTTP/1.1 100 Continue\nContent-Length: 0\n\n",
  };
  for (const std::string& whole : replies) {
    SCOPED_TRACE(whole);
    HttpReply full = read_http_reply(whole.data(), whole.size());
    // Starts at 0 bytes: an empty buffer, or just "HT", may still become an HTTP reply and must
    // not be refused yet.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
      SCOPED_TRACE(size);
      std::string piece = whole.substr(0, size);  // its own buffer: reading past it shows under ASan
      HttpReply reply = read_http_reply(piece.data(), piece.size());
      EXPECT_TRUE(reply.is_http);
      // The first reply's head is 24 + 26 + 2 = 52 bytes, so sizes 0 to 51 are incomplete and 52
      // to 69 complete.
      EXPECT_EQ(reply.complete, size >= full.length);
      if (reply.complete) {
        EXPECT_EQ(reply.status, full.status);
        EXPECT_EQ(reply.content_type, full.content_type);
        EXPECT_EQ(reply.length, full.length);
      } else if (reply.status != 0) {
        // The status stays 0 until the first line's LF is in, at 24 bytes for the 403. The login
        // relies on it to judge a head too long for its buffer.
        EXPECT_EQ(reply.status, full.status) << "a status line once whole does not change";
      }
    }
  }
}

TEST(HttpReply, PrintableTextIsOneSafeLine) {
  struct Row {
    std::string bytes;
    std::string text;
  };
  // Control bytes are dropped singly, so an escape sequence loses its ESC but keeps the rest.
  // Bytes from 0x80 up stay, which keeps UTF-8 whole here. The string with a NUL needs its length
  // given, or it would end at the a. The 500 bytes are cut to MOST_REASON_BYTES.
  const Row rows[] = {
      {"Mountpoint in use", "Mountpoint in use"},
      {"  padded  \r\nsecond line", "padded"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {std::string("a\0b", 3), "ab"},
      {std::string(500, 'x'), std::string(200, 'x')},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(printable_text(row.bytes.data(), row.bytes.size()), row.text);
  }
}

}  // namespace
