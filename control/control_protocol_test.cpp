// The control socket's protocol: lines as people type them and as scripts
// send them, hostile lines, and the JSON the answers are written in.
#include "control/control.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Holds the line parser, the JSON writers and history_line to fixed inputs, among them hostile
// lines and broken UTF-8. The parser and json_text tests walk tables, so a new case is a new row.
// Parser rows are compared on verb, argument and number, and the reason is looked at only for
// INVALID rows, by a part of its text, so its wording can change around that part. JSON and time
// results are compared whole, apart from the later endings in the history test.
struct LineCase {
  const char* name;
  // A std::string rather than a C string, so that a row can hold a NUL: "status\0" is given with
  // its length of 7, or it would end before the NUL and read as a good command.
  std::string line;
  ControlVerb verb;
  std::string argument;
  int number;
  std::string error;  // a part of the reason, for INVALID
};

TEST(ControlLine, ReadsEachCommandAndRefusesTheRest) {
  // Rows for UNQUEUE expect both the digits as argument and the number read from them; INVALID
  // rows expect an empty argument and 0, even where the line had text after its word.
  const LineCase cases[] = {
      {"status", "status", ControlVerb::STATUS, "", 0, ""},
      {"a CR before the LF", "status\r", ControlVerb::STATUS, "", 0, ""},
      {"blanks at either end", " \tskip  ", ControlVerb::SKIP, "", 0, ""},
      {"any case", "ReLoad", ControlVerb::RELOAD, "", 0, ""},
      {"help", "help", ControlVerb::HELP, "", 0, ""},
      {"a request", "queue /music/a b.mp3", ControlVerb::QUEUE_ADD, "/music/a b.mp3", 0, ""},
      {"a request after blanks", "queue \t /x.mp3 ", ControlVerb::QUEUE_ADD, "/x.mp3", 0, ""},
      {"the queue listed", "queue", ControlVerb::QUEUE_LIST, "", 0, ""},
      {"unqueue", "unqueue 12", ControlVerb::UNQUEUE, "12", 12, ""},
      {"a title with its spaces", "title Live:  the news", ControlVerb::TITLE, "Live:  the news", 0, ""},
      {"a title in UTF-8", "title Björk – Jóga", ControlVerb::TITLE, "Björk – Jóga", 0, ""},
      {"an empty line", "", ControlVerb::INVALID, "", 0, "empty line"},
      {"blanks alone", " \t ", ControlVerb::INVALID, "", 0, "empty line"},
      {"an unknown word", "play now", ControlVerb::INVALID, "", 0, "unknown command \"play\""},
      {"a long unknown word", std::string(5000, 'x'), ControlVerb::INVALID, "", 0, "...\": help"},
      {"an argument where none is taken", "status now", ControlVerb::INVALID, "", 0, "status takes no argument"},
      {"a title without text", "title  ", ControlVerb::INVALID, "", 0, "title needs"},
      {"unqueue without a number", "unqueue", ControlVerb::INVALID, "", 0, "unqueue needs"},
      {"unqueue of 0", "unqueue 0", ControlVerb::INVALID, "", 0, "unqueue needs"},
      {"unqueue of a sign", "unqueue -1", ControlVerb::INVALID, "", 0, "unqueue needs"},
      {"unqueue past the most", "unqueue 99999999999", ControlVerb::INVALID, "", 0, "unqueue needs"},
      {"a NUL", std::string("status\0", 7), ControlVerb::INVALID, "", 0, "control bytes"},
      {"an escape sequence", "queue \x1b[2J/x.mp3", ControlVerb::INVALID, "", 0, "control bytes"},
      {"a CR inside", "title a\rb", ControlVerb::INVALID, "", 0, "control bytes"},
      {"DEL", "skip\x7f", ControlVerb::INVALID, "", 0, "control bytes"},
  };
  for (const LineCase& row : cases) {
    // Names the row in a failure, as the checks below are the same lines for each row.
    SCOPED_TRACE(row.name);
    ControlCommand command = parse_control_line(row.line);
    EXPECT_EQ(command.verb, row.verb);
    EXPECT_EQ(command.argument, row.argument);
    EXPECT_EQ(command.number, row.number);
    if (row.verb == ControlVerb::INVALID) {
      EXPECT_NE(command.error.find(row.error), std::string::npos) << command.error;
      // A reason must not repeat the client's line at length: the unknown word of 5000 bytes comes
      // back as 20 bytes and "...".
      EXPECT_LT(command.error.size(), 200u);
    }
  }
}

TEST(ControlJson, TextIsQuotedAndEscapedAndAlwaysValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a \"quote\" and a \\", "\"a \\\"quote\\\" and a \\\\\""},
      {"line\nend\ttab", "\"line\\nend\\ttab\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"\x7f", "\"\\u007f\""},
      {"Björk – Jóga 🎵", "\"Björk – Jóga 🎵\""},
      {"latin1 \xe9t\xe9", "\"latin1 \\ufffdt\\ufffd\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF \xf4\x90\x80\x80", "\"past U+10FFFF \\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"", "\"\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json_text(text), json) << text;
}

TEST(ControlJson, NumbersObjectsAndArrays) {
  EXPECT_EQ(json_number(1.23456, 3), "1.235");
  // Rounds to nothing, so the minus sign must go as well.
  EXPECT_EQ(json_number(-0.0001, 3), "0.000");
  EXPECT_EQ(json_number(-1.5, 1), "-1.5");
  EXPECT_EQ(json_number(1.0 / 0.0, 3), "null");
  EXPECT_EQ(json_number(0.0 / 0.0, 3), "null");
  EXPECT_EQ(json_object({}), "{}");
  // The values go in untouched, so "1" stays a number and "d" needs json_text to become a string,
  // while the name is escaped by json_object itself.
  EXPECT_EQ(json_object({{"a", "1"}, {"b \"c\"", json_text("d")}}), "{\"a\":1,\"b \\\"c\\\"\":\"d\"}");
  EXPECT_EQ(json_array({}), "[]");
  EXPECT_EQ(json_array({"1", "null", json_object({})}), "[1,null,{}]");
}

TEST(ControlJson, CalendarTimeInIso8601WithMilliseconds) {
  EXPECT_EQ(iso_time_ms(0), "1970-01-01T00:00:00.000Z");
  // 2000 is divisible by 400 and so has a leap day; 2100, below, is not, and its 28 February is
  // the last of the month.
  EXPECT_EQ(iso_time_ms(951782400123), "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(iso_time_ms(1798931227089), "2027-01-02T23:07:07.089Z");
  EXPECT_EQ(iso_time_ms(4107542399999), "2100-02-28T23:59:59.999Z");
  // A time before 1970 must round down to the day before, not towards zero.
  EXPECT_EQ(iso_time_ms(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace

namespace {

TEST(HistoryLine, OneJsonLineWithEveryFieldAndNullsForTheMissingTags) {
  // The quotes in the path show that the file name is escaped in the line.
  TrackRecord record{"/music/a \"b\".mp3", "", "", TrackFrom::REQUEST, 1798931227089, 61.25, TrackEnding::SKIPPED};
  TrackFacts facts;
  facts.title = "Jóga";
  facts.title_sent = "Jóga";
  facts.format = "MPEG audio";
  // Compares the whole line, so the order of the keys, the three decimals of seconds and the
  // newline at the end are all fixed; artist and album were not set and come out as null.
  EXPECT_EQ(history_line(record, facts),
            "{\"start\":\"2027-01-02T23:07:07.089Z\",\"seconds\":61.250,\"file\":\"/music/a \\\"b\\\".mp3\","
            "\"artist\":null,\"title\":\"Jóga\",\"album\":null,\"title_sent\":\"Jóga\",\"format\":\"MPEG audio\","
            "\"from\":\"request\",\"ended\":\"skipped\"}\n");
  // The same record is used again with only its ending changed, so looking for that one key is
  // enough.
  record.ending = TrackEnding::CONNECTION_LOST;
  EXPECT_NE(history_line(record, facts).find("\"ended\":\"connection lost\""), std::string::npos);
  record.ending = TrackEnding::FAILED;
  EXPECT_NE(history_line(record, facts).find("\"ended\":\"failed\""), std::string::npos);
}

}  // namespace
