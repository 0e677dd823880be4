/*
 * Checks the text that metrics_text builds from figures passed in by hand, so no report is started
 * and neither the writer's thread nor a file takes part. A small parser splits the text into maps
 * by metric name, and the tests without outputs look samples up there. The test with several
 * outputs searches the raw text instead, since the maps hold one sample per name. The last two
 * tests feed awkward station names and compare the label in its escaped form.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

// The samples of a metrics text by metric name, and every name's HELP and TYPE seen.
struct Parsed {
  // Keyed by metric name, so a later sample of the same name overwrites an earlier one. Label text
  // stays escaped, exactly as it stood between the braces.
  std::map<std::string, std::string> labels, values, types;
  int helps = 0;
};

Parsed parse(const std::string& text) {
  Parsed parsed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the line's start, so this is a prefix test that does
    // not search the rest.
    if (line.rfind("# HELP ", 0) == 0) {
      ++parsed.helps;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      // 7 is the length of "# TYPE ": from "# TYPE torvane_up gauge" the rest is "torvane_up
      // gauge", split at its first space into name and type.
      std::string rest = line.substr(7);
      parsed.types[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    } else {
      // The closing brace is sought from the end because a label value may hold one itself, while
      // the first opening brace always follows the metric's name. The value begins 2 past the
      // closing brace, after the space.
      std::size_t brace = line.find('{'), close = line.rfind('}');
      parsed.labels[line.substr(0, brace)] = line.substr(brace + 1, close - brace - 1);
      parsed.values[line.substr(0, brace)] = line.substr(close + 2);
    }
  }
  return parsed;
}

TEST(Report, MetricsTextHasEveryMetricWithItsTypeAndStation) {
  StationFigures figures;
  figures.connected = true;
  // Too large for 32 bits, so a count narrowed on its way to the text would show.
  figures.bytes_sent = 1234567890123;
  figures.logins = 3;
  figures.reconnect_attempts = 2;
  figures.tracks_played = 41;
  figures.tracks_skipped = 1;
  // The nearest double lies just above 0.2505, so three decimals round it up to 0.251.
  figures.lead_seconds = 0.2505;
  figures.title_updates_failed = 4;
  figures.track_start_seconds = 1766620800;
  figures.track_gain_db = -4.5;
  Parsed parsed = parse(metrics_text("jazz", figures, true));
  const std::map<std::string, std::pair<std::string, std::string>> wanted = {
      {"torvane_up", {"gauge", "1"}},
      {"torvane_connected", {"gauge", "1"}},
      {"torvane_bytes_sent_total", {"counter", "1234567890123"}},
      {"torvane_logins_total", {"counter", "3"}},
      {"torvane_reconnect_attempts_total", {"counter", "2"}},
      {"torvane_tracks_played_total", {"counter", "41"}},
      {"torvane_tracks_skipped_total", {"counter", "1"}},
      {"torvane_lead_seconds", {"gauge", "0.251"}},
      {"torvane_title_updates_failed_total", {"counter", "4"}},
      {"torvane_track_start_timestamp_seconds", {"gauge", "1766620800"}},
      {"torvane_track_gain_db", {"gauge", "-4.50"}},
  };
  // The sizes are compared before the loop, because operator[] there adds an empty entry for a
  // missing name and would hide the difference.
  EXPECT_EQ(parsed.values.size(), wanted.size());
  EXPECT_EQ(parsed.helps, static_cast<int>(wanted.size()));
  for (const auto& [name, type_and_value] : wanted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parsed.types[name], type_and_value.first);
    EXPECT_EQ(parsed.values[name], type_and_value.second);
    EXPECT_EQ(parsed.labels[name], "station=\"jazz\"");
  }
  // The file left at the end: the source is down, and so is its connection.
  Parsed ended = parse(metrics_text("jazz", figures, false));
  EXPECT_EQ(ended.values["torvane_up"], "0");
  EXPECT_EQ(ended.values["torvane_connected"], "0");
  EXPECT_EQ(ended.values["torvane_logins_total"], "3");
}

// With outputs, what each output has of its own is one sample per output,
// labelled with its (escaped) name beside the station; what is the
// station's stays one sample; and no output is connected once it has ended.
TEST(Report, EachOutputHasItsOwnSamples) {
  // The station's own connection, bytes and logins stay at 0: with outputs given, their samples
  // come from the outputs alone.
  StationFigures station;
  station.tracks_played = 7;
  OutputFigures main_output, mobile;
  main_output.name = "main";
  main_output.connected = true;
  main_output.bytes_sent = 160000;
  main_output.logins = 1;
  main_output.lead_seconds = 0.25;
  mobile.name = "mob\"ile";
  mobile.connected = false;
  mobile.bytes_sent = 6000;
  mobile.logins = 2;
  mobile.reconnect_attempts = 5;
  mobile.title_updates_failed = 1;
  std::string text = metrics_text("jazz", station, true, {main_output, mobile});
  // Each wanted line ends in its line feed, so a value with further digits does not match.
  const char* const wanted[] = {
      "torvane_connected{station=\"jazz\",output=\"main\"} 1\n",
      "torvane_connected{station=\"jazz\",output=\"mob\\\"ile\"} 0\n",
      "torvane_bytes_sent_total{station=\"jazz\",output=\"main\"} 160000\n",
      "torvane_bytes_sent_total{station=\"jazz\",output=\"mob\\\"ile\"} 6000\n",
      "torvane_logins_total{station=\"jazz\",output=\"mob\\\"ile\"} 2\n",
      "torvane_reconnect_attempts_total{station=\"jazz\",output=\"mob\\\"ile\"} 5\n",
      "torvane_lead_seconds{station=\"jazz\",output=\"main\"} 0.250\n",
      "torvane_title_updates_failed_total{station=\"jazz\",output=\"mob\\\"ile\"} 1\n",
      "torvane_tracks_played_total{station=\"jazz\"} 7\n",
  };
  for (const char* line : wanted) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("torvane_bytes_sent_total{station=\"jazz\"}"), std::string::npos) << text;
  // Each metric's HELP and TYPE once, however many outputs.
  EXPECT_EQ(text.find("# TYPE torvane_connected"), text.rfind("# TYPE torvane_connected"));
  std::string ended = metrics_text("jazz", station, false, {main_output, mobile});
  EXPECT_NE(ended.find("torvane_connected{station=\"jazz\",output=\"main\"} 0\n"), std::string::npos) << ended;
}

TEST(Report, StationLabelIsEscaped) {
  struct Row {
    const char* name;
    std::string station, label;
  } rows[] = {
      {"plain with spaces", "Night Jazz", "station=\"Night Jazz\""},
      {"quote", "The \"Best\"", "station=\"The \\\"Best\\\"\""},
      {"backslash", "a\\b", "station=\"a\\\\b\""},
      {"UTF-8 kept", "Sigur R\xc3\xb3s", "station=\"Sigur R\xc3\xb3s\""},
      {"four-byte UTF-8 kept", "\xf0\x9f\x8e\xb7 FM", "station=\"\xf0\x9f\x8e\xb7 FM\""},
      {"line feed", "a\nb", "station=\"a\\nb\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One escaped label is shared by all the samples, so looking at torvane_up is enough.
    EXPECT_EQ(parse(metrics_text(row.station, {}, true)).labels["torvane_up"], row.label);
  }
}

// A label of bytes that are no UTF-8 (a --name in Latin-1) made node_exporter
// drop the whole file: each such byte, or a character cut short, is U+FFFD.
TEST(Report, StationLabelIsValidUtf8WhateverTheBytes) {
  const std::string R = "\xef\xbf\xbd";
  // A cut-short start is replaced as a whole: E2 82 at the end gives one mark. In the overlong row
  // C0 can begin nothing, and E0 needs a second byte from A0 up, so 80 leaves E0 alone; the five
  // bytes give five marks. The literal with FF is split in two because the b after it would be
  // read as another hex digit.
  struct Row {
    const char* name;
    std::string station, label;
  } rows[] = {
      {"Latin-1", "Caf\xe9 \"Jazz\"", "Caf" + R + " \\\"Jazz\\\""},
      {"a byte that never begins a character", "a\xff" "b\x80", "a" + R + "b" + R},
      {"a character cut short at the end", "a\xe2\x82", "a" + R},
      {"a character cut short by another", "\xe2\x82\xc3\xa9", R + "\xc3\xa9"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", R + R + R + R + R},
      {"a surrogate", "\xed\xa0\x80", R + R + R},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"the highest character kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse(metrics_text(row.station, {}, true)).labels["torvane_up"],
              "station=\"" + row.label + "\"");
  }
}

}  // namespace
