// The control socket's line protocol: reading one line into a command, and
// the JSON the answers are written in. Pure.
#include "control/control.h"

#include <cmath>
#include <cstdio>

namespace {

// Turns one line of text into a ControlCommand, and builds the JSON fragments that answers are put
// together from, keeping no state between calls. parse_control_line drops a trailing CR, refuses
// control bytes, trims blanks, splits off the first word and matches it in lower case; a refusal
// comes back as an INVALID command with its reason in error. json_object and json_array join
// values as they are given, so a value must already be JSON, and text has to pass through
// json_text first.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Any C0 control but the tab, and DEL: a line that holds one was not typed
// as a command (binary bytes, a terminal's escape sequence).
bool has_control_byte(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

ControlCommand refused(const std::string& reason) {
  ControlCommand command;
  command.verb = ControlVerb::INVALID;
  command.error = reason;
  return command;
}

// How many bytes of a UTF-8 sequence begin at text[at], or 0 when none valid does.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  unsigned char first = static_cast<unsigned char>(text[at]);
  // 0xc0 and 0xc1 could only begin overlong forms, and a lead above 0xf4 only code points past
  // U+10FFFF, so they count as invalid, as does a stray continuation byte.
  std::size_t length = first < 0x80 ? 1 : first >= 0xc2 && first <= 0xdf ? 2 : first >= 0xe0 && first <= 0xef ? 3
                       : first >= 0xf0 && first <= 0xf4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xc0) != 0x80) return 0;
  }
  // At the last byte of the text this falls back to the first byte, which keeps the read in range;
  // the checks below use it only for lengths of 3 and 4, where a second byte exists.
  unsigned char second = static_cast<unsigned char>(text[at + 1 < text.size() ? at + 1 : at]);
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  if (first == 0xe0 && length == 3 && second < 0xa0) return 0;
  if (first == 0xed && length == 3 && second > 0x9f) return 0;
  if (first == 0xf0 && length == 4 && second < 0x90) return 0;
  if (first == 0xf4 && length == 4 && second > 0x8f) return 0;
  return length;
}

}  // namespace

ControlCommand parse_control_line(const std::string& given) {
  std::string line = given;
  // Only one CR goes, and before the control byte check, so a line ended by CR LF passes while a
  // CR anywhere else is refused.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (has_control_byte(line)) return refused("the line holds control bytes: one command a line, as text");
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  std::size_t end = line.size();
  while (end > start && is_blank(line[end - 1])) --end;
  line = line.substr(start, end - start);
  if (line.empty()) return refused("an empty line: help lists the commands");
  std::size_t gap = 0;
  while (gap < line.size() && !is_blank(line[gap])) ++gap;
  // Only the command word is lowered; the rest keeps its case, since it can be a path or a title.
  std::string word = lower(line.substr(0, gap));
  std::size_t rest_at = gap;
  while (rest_at < line.size() && is_blank(line[rest_at])) ++rest_at;
  std::string rest = line.substr(rest_at);

  struct Plain {
    const char* word;
    ControlVerb verb;
  };
  static const Plain plain[] = {{"status", ControlVerb::STATUS}, {"skip", ControlVerb::SKIP},
                                {"reload", ControlVerb::RELOAD}, {"help", ControlVerb::HELP}};
  for (const Plain& each : plain) {
    if (word != each.word) continue;
    if (!rest.empty()) return refused(word + " takes no argument");
    ControlCommand command;
    command.verb = each.verb;
    return command;
  }
  ControlCommand command;
  // Set before the verb is known, so UNQUEUE carries its digits as text too; refused() starts a
  // fresh command, so a refusal has no argument.
  command.argument = rest;
  if (word == "queue") {
    command.verb = rest.empty() ? ControlVerb::QUEUE_LIST : ControlVerb::QUEUE_ADD;
    return command;
  }
  if (word == "title") {
    if (rest.empty()) return refused("title needs the text to send");
    command.verb = ControlVerb::TITLE;
    return command;
  }
  if (word == "unqueue") {
    int number = 0;
    if (!read_whole_number(rest, CONTROL_QUEUE_MOST, &number))
      return refused("unqueue needs the number of a request, as queue lists them from 1");
    command.verb = ControlVerb::UNQUEUE;
    command.number = number;
    return command;
  }
  std::string shown = word.size() > 20 ? word.substr(0, 20) + "..." : word;
  return refused("unknown command " + json_text(shown) + ": help lists the commands");
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t length = utf8_length(text, at);
    // Only one byte is skipped, so reading resumes at the very next one: a cut sequence e2 82
    // gives two replacements, and a valid character after a bad byte is kept.
    if (length == 0) {
      out += "\\ufffd";  // a byte that is no UTF-8: the JSON stays valid
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

std::string json_number(double value, int decimals) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // No "-0.000": a value that rounds to nothing is 0.
  std::string out = text;
  // With 3 decimals -0.0001 prints as "-0.000", which holds nothing but these characters and loses
  // its sign; "-1.5" has other digits and keeps it.
  if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

std::string json_object(const std::vector<JsonField>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ",";
    out += json_text(fields[i].name) + ":" + fields[i].value;
  }
  return out + "}";
}

std::string json_array(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + values[i];
  return out + "]";
}

std::string iso_time_ms(std::int64_t ms) {
  // Rounds down for times before 1970 too, where plain division would round towards zero: -1 gives
  // day -1, and in_day becomes 86399999, the last millisecond of that day.
  std::int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  std::int64_t in_day = ms - days * 86400000;
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, counted from 1 March of year 0, so that a leap day comes
  // last in its year. For 2000-02-29, days is 11016, z 730484, era 4 and day_of_era 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t day_of_era = z - era * 146097;
  // Takes out the leap days before dividing by 365: 146096 - 100 + 4 - 1 is 145999, which gives
  // year 399 of the era; its day_of_year is then 365.
  std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0: day 365 gives mp 11, which is February, and day 365 - 337 + 1 =
  // 29.
  std::int64_t mp = (5 * day_of_year + 2) / 153;
  std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the extra 1: 399 +
  // 1600 + 1 = 2000.
  std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(in_day / 3600000), static_cast<long long>(in_day / 60000 % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return text;
}

std::string json_text_or_null(const std::string& text) { return text.empty() ? "null" : json_text(text); }

const char* track_from_name(TrackFrom from) {
  switch (from) {
    case TrackFrom::REQUEST: return "request";
    case TrackFrom::FALLBACK: return "fallback";
    case TrackFrom::COMMAND: return "next-command";
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case TrackFrom::PLAYLIST: break;
  }
  return "playlist";
}
