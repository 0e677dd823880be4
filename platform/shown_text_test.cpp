/*
 * Feeds a table of byte strings to escape_controls and compares each result with the exact text
 * expected.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownText, ControlCharactersAndBytesOutsideUtf8AreEscapedAndTheRestKept) {
  // A \x escape in a literal takes in every hex digit after it, so "\x9B" "2J" is split to keep
  // the 2 out of the byte.
  struct Row {
    const char* name;
    // Built from a C string, so a row's text ends at its first NUL.
    std::string text;
    std::string shown;
  } rows[] = {
      {"plain", "/music/a b.mp3", "/music/a b.mp3"},
      {"UTF-8 kept", "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x8E\xB5"},
      {"Latin-1 byte escaped", "caf\xE9.mp3", "caf\\xE9.mp3"},
      {"overlong and surrogate forms escaped", "\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"a lone continuation byte", "a\xA9" "b", "a\\xA9" "b"},
      {"terminal title, screen and colour", "\x1b]0;t\x07\x1b[2J\x1b[31m", "\\x1B]0;t\\x07\\x1B[2J\\x1B[31m"},
      {"tab, CR, LF and DEL", "a\tb\rc\nd\x7f", "a\\x09b\\x0Dc\\x0Ad\\x7F"},
      {"C1 in UTF-8", "a\xC2\x9B" "2J", "a\\x9B2J"},
      {"C1 byte alone", "a\x9B" "2J\x85", "a\\x9B2J\\x85"},
      {"NBSP is no control", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"a character cut at the end", "a\xE2\x80", "a\\xE2\\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT lets the later rows run after a mismatch.
    EXPECT_EQ(escape_controls(row.text), row.shown);
  }
}

}  // namespace
