#include "tags/tags.h"
#include "platform/test_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using test_tools::run;

using Bytes = std::vector<unsigned char>;

// The left operand is taken by value, so a chain such as header + size + body grows a copy and
// leaves the named operands as they were.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Seven bits go in each byte, high bits first, so no size byte reaches 0x80. For 301 the bytes are
// 00 00 02 2D (2 * 128 + 45). Bits above the 28th are dropped, so n has to stay below 2^28.
Bytes syncsafe(std::uint32_t n) {
  return {static_cast<unsigned char>((n >> 21) & 0x7F), static_cast<unsigned char>((n >> 14) & 0x7F),
          static_cast<unsigned char>((n >> 7) & 0x7F), static_cast<unsigned char>(n & 0x7F)};
}

// Big-endian with all eight bits used: 301 gives 00 00 01 2D. ID3v2.3 frame sizes and MP4 box
// sizes are both written this way.
Bytes plain32(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

// An ID3v2 tag of the given version and flags around body (frames, padding).
Bytes tag(int version, unsigned char flags, const Bytes& body) {
  // The size in the header counts the body alone, not these ten bytes. Body must therefore be
  // complete when it is passed in, with padding, extended header and any unsynchronisation bytes
  // already in it.
  return Bytes{'I', 'D', '3', static_cast<unsigned char>(version), 0, flags} +
         syncsafe(static_cast<std::uint32_t>(body.size())) + body;
}

// Version 2.2 has a header of six bytes: an id of three characters and a size of three, with no
// flags. The id's length is not checked, so a four-character id would shift the size.
Bytes frame22(const char* id, const Bytes& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return bytes(id) + Bytes{static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n)} + body;
}

// The size leaves out the ten header bytes: a body of 5 makes a frame of 15. Of the two flag
// bytes, the second is the one a row can set, for instance 0x40 for encryption or 0x20 for
// grouping.
Bytes frame23(const char* id, const Bytes& body, unsigned char format_flags = 0) {
  return bytes(id) + plain32(static_cast<std::uint32_t>(body.size())) + Bytes{0, format_flags} + body;
}

// Differs from frame23 in the syncsafe size, and its flag bits mean other things: in 2.4, 0x02
// marks unsynchronisation and 0x01 a data length ahead of the content. The caller must put into
// body whatever the flags announce.
Bytes frame24(const char* id, const Bytes& body, unsigned char format_flags = 0) {
  return bytes(id) + syncsafe(static_cast<std::uint32_t>(body.size())) + Bytes{0, format_flags} + body;
}

// A 2.4 frame with its size written as a plain number, as some writers do.
Bytes frame24_plain_size(const char* id, const Bytes& body) {
  // Below 128 both ways of writing a size give the same bytes, so it takes a longer body to tell
  // this frame from one made by frame24.
  return bytes(id) + plain32(static_cast<std::uint32_t>(body.size())) + Bytes{0, 0} + body;
}

// The leading byte is ID3v2's text encoding: 0 for ISO-8859-1 here, 3 for UTF-8 in the next
// helper. The text's bytes are copied as given, so a row can also pass bytes that are invalid in
// that encoding.
Bytes latin1(const std::string& text) { return Bytes{0} + bytes(text); }
Bytes utf8(const std::string& text) { return Bytes{3} + bytes(text); }
// Gives no encoding byte; the caller puts 1 (UTF-16 with a byte order mark) or 2 (big-endian
// without one) in front. That lets a row combine encoding, byte order and mark freely.
Bytes utf16(const std::u16string& text, bool big_endian, bool bom) {
  Bytes out;
  if (bom) out = big_endian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
  // Works on code units without checking them. A character beyond U+FFFF goes out as its two
  // surrogates, and a lone surrogate passes through, which the hostile rows depend on.
  for (char16_t c : text) {
    auto hi = static_cast<unsigned char>(c >> 8), lo = static_cast<unsigned char>(c & 0xFF);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  }
  return out;
}
Bytes utf16_bom(const std::u16string& text) { return Bytes{1} + utf16(text, false, true); }

// An ID3v1.1 tag: 128 bytes, fields padded with NULs unless pad says otherwise.
Bytes id3v1(const std::string& title, const std::string& artist, char pad = '\0') {
  Bytes out = bytes("TAG");
  auto field = [&](const std::string& text, std::size_t size) {
    // Text longer than the field is cut to size and shorter text is filled with pad, so the fields
    // after it keep their offsets.
    for (std::size_t i = 0; i < size; ++i) out.push_back(i < text.size() ? text[i] : pad);
  };
  field(title, 30);
  field(artist, 30);
  // Album, year and comment are left as padding in one go. With the marker, the two fields above
  // and the three bytes below, that makes 3 + 30 + 30 + 62 + 3 = 128 bytes.
  field("", 30 + 4 + 28);
  // A zero before the last two bytes is what marks ID3v1.1: the byte after it is then a track
  // number and not the end of the comment.
  out.push_back(0);
  out.push_back(1);
  out.push_back(255);
  return out;
}

// Joins the parsers as a caller would for an MP3 file. Without tail the ID3v1 parser gets zero
// bytes, and when neither tag has a title the default path makes the result "fallback", the word
// the hostile rows expect.
std::string title_of(const Bytes& head, const Bytes& tail = {}, const char* path = "/music/fallback.mp3") {
  return track_title(id3v2_text(head.data(), head.size()), id3v1_text(tail.data(), tail.size()), path);
}

// ---------------------------------------------------------------------------
// Tags made by hand: every version, encoding and layout of the standard

struct TagRow {
  const char* name;
  Bytes head;
  std::string title;
};

TEST(Tags, EveryVersionEncodingAndLayoutGivesTheTitle) {
  // The text is 9 bytes, 10 with its encoding byte. The loop below stuffs the whole frame, header
  // included, so the frame's size field still says 10 while the tag grows from 20 to 22 bytes.
  Bytes ff_title = latin1("Caf\xE9 \xFF\xFFnd");  // 0xFF bytes: unsynchronisation puts 0x00 after each
  Bytes unsynced;
  for (unsigned char b : frame23("TIT2", ff_title)) {
    unsynced.push_back(b);
    if (b == 0xFF) unsynced.push_back(0);
  }
  // Here the frame's content alone is stuffed: 00 FF FF 'x' becomes 00 FF 00 FF 00 'x'. The row
  // that uses it writes a data length of 4, the size before stuffing, ahead of these 6 bytes.
  Bytes ff24;
  for (unsigned char b : latin1("\xFF\xFFx")) {
    ff24.push_back(b);
    if (b == 0xFF) ff24.push_back(0);
  }
  // Read the wrong way, the plain size 00 00 01 2D gives 173, which lands among the x's, and the
  // syncsafe 00 00 02 2D gives 557, past the end of the tag. The right reading is the one that
  // leads to the artist frame behind it.
  Bytes long_title = latin1(std::string(300, 'x'));  // its size is 301: syncsafe and plain differ
  // Where a row has an artist, it also shows that the walk found the next frame. The two long rows
  // expect the limit to apply to the finished title: "Plain - " takes 8 bytes and leaves 247 x's,
  // "Syncsafe - " takes 11 and leaves 244.
  const TagRow rows[] = {
      {"v22_latin1", tag(2, 0, frame22("TT2", latin1("Roygbiv")) + frame22("TP1", latin1("Boards of Canada"))),
       "Boards of Canada - Roygbiv"},
      {"v23_utf16_bom_both_orders",
       tag(3, 0, frame23("TPE1", Bytes{1} + utf16(u"Sigur R\u00f3s", true, true)) +
                     frame23("TIT2", utf16_bom(u"\u00c1g\u00e6tis byrjun"))),
       "Sigur R\u00f3s - \u00c1g\u00e6tis byrjun"},
      {"v24_utf8", tag(4, 0, frame24("TIT2", utf8("Merry Christmas Mr. Lawrence")) +
                                 frame24("TPE1", utf8("\u5742\u672c\u9f8d\u4e00")) + Bytes(50, 0)),
       "\u5742\u672c\u9f8d\u4e00 - Merry Christmas Mr. Lawrence"},
      {"v24_utf16be", tag(4, 0, frame24("TIT2", Bytes{2} + utf16(u"Jo\u0301ga", true, false))),
       "Jo\u0301ga"},
      {"utf16_surrogate_pair", tag(3, 0, frame23("TIT2", utf16_bom(u"Note \U0001D11E"))),
       "Note \U0001D11E"},
      {"utf16_without_bom_is_little_endian", tag(3, 0, frame23("TIT2", Bytes{1} + utf16(u"Hi", false, false))),
       "Hi"},
      {"utf8_with_bom", tag(4, 0, frame24("TIT2", utf8("\xEF\xBB\xBFTitle"))), "Title"},
      {"first_of_several_strings", tag(4, 0, frame24("TIT2", utf8(std::string("First\0Second", 12)))),
       "First"},
      {"first_of_several_utf16_strings_each_with_bom",
       tag(4, 0, frame24("TIT2", Bytes{1} + utf16(u"One", true, true) + Bytes{0, 0} +
                                     utf16(u"Two", false, true))),
       "One"},
      {"v23_whole_tag_unsynchronised", tag(3, 0x80, unsynced), "Caf\u00e9 \u00ff\u00ffnd"},
      {"v23_extended_header",
       tag(3, 0x40, plain32(6) + Bytes(6, 0) + frame23("TIT2", latin1("After the extension"))),
       "After the extension"},
      {"v24_extended_header",
       tag(4, 0x40, syncsafe(6) + Bytes{1, 0} + frame24("TIT2", latin1("After the extension"))),
       "After the extension"},
      {"v24_frame_unsynchronised_with_data_length",
       tag(4, 0, frame24("TIT2", syncsafe(4) + ff24, 0x03)), "\u00ff\u00ffx"},
      {"v24_plain_frame_sizes",
       tag(4, 0, frame24_plain_size("TIT2", long_title) + frame24_plain_size("TPE1", latin1("Plain")) +
                     Bytes(20, 0)),
       "Plain - " + std::string(247, 'x')},
      {"v24_syncsafe_size_of_a_long_frame",
       tag(4, 0, frame24("TIT2", long_title) + frame24("TPE1", latin1("Syncsafe"))),
       "Syncsafe - " + std::string(244, 'x')},
      {"v23_grouped_frame", tag(3, 0, frame23("TIT2", Bytes{7} + latin1("Grouped"), 0x20)), "Grouped"},
      {"zero_size_frame_passed_over",
       tag(3, 0, frame23("TIT2", {}) + frame23("TPE1", latin1("A")) + frame23("TIT2", latin1("T"))), "A - T"},
      {"picture_before_the_title",
       tag(3, 0, frame23("APIC", Bytes(70000, 0xFF)) + frame23("TIT2", latin1("After the picture"))),
       "After the picture"},
      {"empty_artist_counts_as_none", tag(3, 0, frame23("TPE1", latin1("   ")) + frame23("TIT2", latin1("Alone"))),
       "Alone"},
      {"control_characters_dropped", tag(3, 0, frame23("TIT2", latin1("Line\none\ttab\x7f\x85"))),
       "Lineonetab"},
      {"cut_at_255_bytes_between_characters", tag(4, 0, frame24("TIT2", utf8([] {
                                                                     std::string s;
                                                                     // 200 characters of two bytes are 400 bytes. The
                                                                     // limit of 255 falls inside the 128th character, so
                                                                     // the expected title stops after 127 of them, at 254
                                                                     // bytes.
                                                                     for (int i = 0; i < 200; ++i) s += "\u00e9";
                                                                     return s;
                                                                   }()))),
       [] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\u00e9";
         return s;
       }()},
  };
  for (const TagRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::string title = title_of(row.head);
    EXPECT_EQ(title, row.title);
    // Checked for every row, since the limit holds for the title as a whole whichever fields and
    // encodings it came from.
    EXPECT_LE(title.size(), TITLE_MAX_BYTES);
  }
}

// ---------------------------------------------------------------------------
// Hostile tags: never a read outside the bytes, the title then falls back

TEST(Tags, HostileTagsFallBackWithoutReadingPastTheBytes) {
  Bytes gigabytes = Bytes{'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F} + frame23("TIT2", latin1("x"));
  gigabytes[13] = 0xFF;  // the frame claims about 4 GB
  Bytes past_the_tag = frame23("TIT2", latin1("Lost"));
  // Bytes 4 to 7 of a 2.3 frame hold its big-endian size. Changing the last one turns 5 into 200
  // while the tag around the frame still ends after 15 bytes.
  past_the_tag[7] = 200;  // claims 200 bytes in a tag of 15
  // Each row has to lose its title entirely: a damaged field counts as absent and must not come
  // through in part. With no artist and no ID3v1 tag either, the name in title_of's default path
  // is what remains.
  const TagRow rows[] = {
      {"frame_past_the_tag", tag(3, 0, past_the_tag), "fallback"},
      {"tag_of_gigabytes", Bytes{'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}, "fallback"},
      {"frame_of_gigabytes", gigabytes, "fallback"},
      {"lone_low_surrogate", tag(3, 0, frame23("TIT2", utf16_bom(u"A\xDC00"))), "fallback"},
      {"high_surrogate_without_partner", tag(3, 0, frame23("TIT2", utf16_bom(u"A\xD800Z"))), "fallback"},
      {"invalid_utf8", tag(4, 0, frame24("TIT2", utf8("Bad \xC0\xAF"))), "fallback"},
      {"unknown_encoding", tag(4, 0, frame24("TIT2", Bytes{9, 'x'})), "fallback"},
      {"encrypted_frame", tag(3, 0, frame23("TIT2", latin1("Secret"), 0x40)), "fallback"},
      {"garbage_frame_id", tag(3, 0, Bytes{'t', 'i', '!', '2', 0, 0, 0, 2, 0, 0, 0, 'x'}), "fallback"},
      {"version_five", tag(5, 0, frame23("TIT2", latin1("Future"))), "fallback"},
      {"size_bytes_with_high_bit", Bytes{'I', 'D', '3', 3, 0, 0, 0x80, 0, 0, 20} + frame23("TIT2", latin1("x")),
       "fallback"},
  };
  for (const TagRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(title_of(row.head), row.title);
  }
}

// A valid tag cut at every length: the whole title or the fallback, never a
// title cut short, and never a byte read past the cut (the sanitizer build
// sees every read).
TEST(Tags, TruncatedTagAtEveryLength) {
  // The artist stands before the title, so a cut that keeps the title keeps the artist too. That
  // is why two outcomes are enough below: a bare "Title" would mean that a complete frame had been
  // lost.
  Bytes whole = tag(4, 0, frame24("TPE1", utf8("Artist")) + frame24("TIT2", utf16_bom(u"Title")) +
                              Bytes(8, 0));
  // Both ends are included: 0 gives the parser no bytes, and whole.size() gives it the full tag.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A copy that ends at the cut makes a read beyond it a read outside the allocation, which a
    // sanitizer can report. A shorter length on the full buffer would hide it.
    Bytes head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    std::string title = title_of(head);
    EXPECT_TRUE(title == "fallback" || title == "Artist - Title") << title;
  }
  // Needed because the loop would also pass if every length gave the fallback.
  EXPECT_EQ(title_of(whole), "Artist - Title");
}

// The walk asks only for what it needs: a cover of megabytes is passed over,
// and no request is longer than the bound, whatever a tag claims.
TEST(Tags, WalkPassesOverPicturesAndBoundsItsRequests) {
  // 5 MiB fits the 28 bits of a syncsafe size. The frame comes ahead of both text frames, so the
  // walk has to get past it to find anything.
  Bytes picture = frame24("APIC", Bytes(5 * 1024 * 1024, 0x55));
  Bytes head = tag(4, 0, picture + frame24("TIT2", utf8("Tiny")) + frame24("TPE1", utf8("Reads")));
  // Needs no start call: a new scan already asks for the ten bytes at offset 0, which is the tag's
  // header.
  Id3v2Scan scan;
  std::int64_t asked = 0;
  while (scan.length > 0) {
    ASSERT_GE(scan.offset, 0);
    ASSERT_LE(scan.length, ID3V2_REQUEST_MAX);
    asked += scan.length;
    // Clamped because a tag may send the walk past the end of the data; the subtraction on the
    // next line would otherwise wrap round. At the end the walk is fed 0 bytes, which tells it
    // that the file is over.
    std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(scan.offset), head.size());
    // Hands over everything from the offset on, which can be far more than scan.length, so
    // id3v2_scan_feed must cope with a size larger than it asked for.
    id3v2_scan_feed(&scan, head.data() + at, head.size() - at);
  }
  EXPECT_EQ(scan.text.title, "Tiny");
  EXPECT_EQ(scan.text.artist, "Reads");
  // The tag's header, three frame headers and the two text bodies come to 10 + 30 + 5 + 6 = 51
  // bytes. The bound leaves some room above that but none for reading the picture.
  EXPECT_LT(asked, 200);

  // Flag 0x80 marks the whole tag as unsynchronised and the size claims 2^28 - 1 bytes. Even if
  // the walk wants such a tag in one piece, its next request has to stay within the bound.
  Bytes unsynced_huge = Bytes{'I', 'D', '3', 3, 0, 0x80, 0x7F, 0x7F, 0x7F, 0x7F};
  Id3v2Scan whole;
  id3v2_scan_feed(&whole, unsynced_huge.data(), unsynced_huge.size());
  EXPECT_LE(whole.length, ID3V2_REQUEST_MAX);
}

// ---------------------------------------------------------------------------
// ID3v1 and the file's name

TEST(Tags, Id3v1FieldsAndTheMergeWithId3v2) {
  struct Row {
    const char* name;
    Bytes head, tail;
    std::string title;
  } rows[] = {
      {"latin1_nul_padded", {}, id3v1("\xC1g\xE6tis byrjun", "Sigur R\xF3s"), "Sigur R\u00f3s - \u00c1g\u00e6tis byrjun"},
      {"space_padded", {}, id3v1("Title", "Artist", ' '), "Artist - Title"},
      {"title_alone", {}, id3v1("Only the title", ""), "Only the title"},
      {"full_thirty_characters", {}, id3v1(std::string(30, 'T'), std::string(30, 'A')),
       std::string(30, 'A') + " - " + std::string(30, 'T')},
      {"id3v2_first", tag(3, 0, frame23("TIT2", latin1("A title longer than thirty characters"))),
       id3v1("A title longer than thirty ch", "Band"), "Band - A title longer than thirty characters"},
      {"no_TAG_marker", {}, Bytes(128, 'x'), "fallback"},
      {"shorter_than_a_tag", {}, bytes("TAGshort"), "fallback"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(title_of(row.head, row.tail), row.title);
  }
}

TEST(Tags, FileNameWithoutFolderAndExtension) {
  // An extension starts at the last dot of the last path component, so a dot in a folder does not
  // count and "My.Song.Name.mp3" loses ".mp3" alone. A leading dot starts no extension, which
  // keeps ".hidden" whole. The name is also cleaned like tag text: Latin-1 is converted and
  // control characters are dropped.
  struct Row {
    const char* path;
    std::string title;
  } rows[] = {
      {"/music/Artist/07 Song.mp3", "07 Song"},
      {"Song.mp3", "Song"},
      {"/dotted.folder/Song", "Song"},
      {"/music/My.Song.Name.mp3", "My.Song.Name"},
      {"/music/.hidden", ".hidden"},
      {"/music/Caf\xE9 au lait.mp3", "Caf\u00e9 au lait"},  // a Latin-1 name
      {"/music/Tab\there.mp3", "Tabhere"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(track_title({}, {}, row.path), row.title);
  }
}

TEST(Tags, TitleFormatsLeaveOutMissingFieldsWithTheirJoiningText) {
  // The initialisers follow the order of TagText's members: artist, title, album. Reordering that
  // struct would swap these values without a compile error.
  const TagText full{"Band", "Song", "Album"};
  const TagText no_album{"Band", "Song", ""};
  const TagText no_artist{"", "Song", "Album"};
  const TagText title_only{"", "Song", ""};
  const TagText no_title{"Band", "", "Album"};
  // Which joining text goes depends on where the gap is. Without an artist, "%a - %t" loses the "
  // - " after the field, while "%t by %a" loses the " by " before it. "Now: %a - %t" keeps "Now:
  // ", because text ahead of the first field joins nothing.
  struct Row {
    const char* name;
    TagText text;
    const char* format;
    const char* fallback;
    std::string title;
  } rows[] = {
      {"default", full, DEFAULT_TITLE_FORMAT, "", "Band - Song"},
      {"default_no_artist", no_artist, DEFAULT_TITLE_FORMAT, "", "Song"},
      {"default_no_title_is_the_file_name", no_title, DEFAULT_TITLE_FORMAT, "", "07 Track"},
      {"default_no_title_extinf", no_title, DEFAULT_TITLE_FORMAT, "Given - Name", "Given - Name"},
      {"extinf_not_used_over_a_tag", full, DEFAULT_TITLE_FORMAT, "Given - Name", "Band - Song"},
      {"title_first", full, "%t by %a", "", "Song by Band"},
      {"title_first_no_artist", no_artist, "%t by %a", "", "Song"},
      {"album_in_brackets", full, "%a - %t (%A)", "", "Band - Song (Album)"},
      {"album_in_brackets_missing", no_album, "%a - %t (%A)", "", "Band - Song"},
      {"album_first_missing", no_album, "[%A] %a - %t", "", "Band - Song"},
      {"bracketed_between", no_album, "%t (%A) / %a", "", "Song / Band"},
      {"after_a_bracketed_field", no_artist, "%t (%A) / %a", "", "Song (Album)"},
      {"both_around_brackets", title_only, "%t (%A) / %a", "", "Song"},
      {"text_before_the_first_field_stays", no_artist, "Now: %a - %t", "", "Now: Song"},
      {"last_two_missing", title_only, "%t - %a - %A", "", "Song"},
      {"middle_missing", no_artist, "%A / %a / %t", "", "Album / Song"},
      {"two_missing", title_only, "%a - %A - %t", "", "Song"},
      {"file_name", full, "%f", "", "07 Track"},
      {"file_name_and_title", title_only, "%t [%f]", "", "Song [07 Track]"},
      {"percent", full, "100%% %t", "", "100% Song"},
      {"unknown_letter_kept", full, "%x%t%", "", "%xSong%"},
      {"no_title_without_t_lays_out", no_title, "%a: %A", "", "Band: Album"},
      {"nothing_left_is_the_fallback", title_only, "%a", "Given", "Given"},
      {"literal_only", full, "Radio", "", "Radio"},
      {"control_characters_in_the_format", full, "%a\t-\n%t", "", "Band-Song"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The ID3v1 fields are empty, so each gap in row.text is a real gap. The path supplies "07
    // Track" for %f and for rows left with neither a title nor a fallback.
    EXPECT_EQ(track_title(row.text, {}, "/music/07 Track.mp3", row.format, row.fallback), row.title);
  }
  // The literal text alone exceeds the limit, so the expected title is 255 x's and nothing of the
  // %t behind them.
  std::string long_format(300, 'x');
  EXPECT_EQ(track_title(full, {}, "/a.mp3", long_format + "%t"), std::string(TITLE_MAX_BYTES, 'x'));
}

TEST(Tags, AlbumFromEitherTagAndCleanTitle) {
  // Encoding byte 3 belongs to version 2.4, yet it is expected to be read as UTF-8 in this 2.3 tag
  // too.
  Bytes v2 = tag(3, 0, frame23("TIT2", latin1("Song")) + frame23("TALB", utf8("Ágætis byrjun")));
  Bytes v1 = id3v1("Old", "Sigur R\xF3s");
  for (int i = 63; i < 93; ++i) v1[static_cast<std::size_t>(i)] = 0;
  // The album begins at byte 63, after the marker and two fields of 30 (3 + 30 + 30).
  std::memcpy(v1.data() + 63, "Von", 3);
  // Each field is chosen separately: title and album come from ID3v2, although ID3v1 has "Old" and
  // "Von", and the artist comes from ID3v1 because ID3v2 has none.
  EXPECT_EQ(track_title(id3v2_text(v2.data(), v2.size()), id3v1_text(v1.data(), v1.size()), "/x.mp3",
                        "%a - %t (%A)"),
            "Sigur R\u00f3s - Song (\u00c1g\u00e6tis byrjun)");
  EXPECT_EQ(id3v1_text(v1.data(), v1.size()).album, "Von");
  Bytes v22 = tag(2, 0, frame22("TAL", latin1("Older")) + frame22("TT2", latin1("T")));
  EXPECT_EQ(id3v2_text(v22.data(), v22.size()).album, "Older");
  // Control characters are taken out one by one, not as escape sequences, so the printable "[2J"
  // behind the ESC stays. The lone E9 is not valid UTF-8 and is read as Latin-1.
  EXPECT_EQ(clean_title("  Caf\xE9\r\n - \x1b[2Jx  "), "Caf\u00e9 - [2Jx");
  // 254 + 2 bytes make 256, one too many. Cutting at 255 would split the last character, so both
  // its bytes go.
  EXPECT_EQ(clean_title(std::string(254, 'a') + "\u00e9"), std::string(254, 'a'));
}

// ---------------------------------------------------------------------------
// Real files from real encoders and taggers, read from disk

struct TaggedRow {
  const char* file;
  const char* encoder;  // lame's tag options
  const char* tagger;   // a command given the file's path, or empty
  std::string title;
};

class TaggedFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Tests in one process reuse the name, which works because TearDown removes the folder after
    // each.
    folder_ = testing::TempDir() + "torvane_tags_" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
    tone_ = folder_ + "/tone.wav";
    // One second of a 440 Hz tone, the audio from which the tests encode their files, so the
    // differences between those files lie in format and tags.
    run("sox -n -r 44100 -c 2 '" + tone_ + "' synth 1 sine 440 2>&1");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Encodes the tone first and then lets the tagger edit that same file, so a row can have lame
  // write ID3v1 and eyeD3 add ID3v2 to it. Returns the path, for the caller to read.
  std::string make(const TaggedRow& row) {
    std::string path = folder_ + "/" + row.file;
    // The options go in without quotes so that the shell splits them into arguments. The paths are
    // in single quotes, which allows spaces in a file name but not a single quote.
    run(std::string("LC_ALL=C.UTF-8 lame --quiet -b 64 ") + row.encoder + " '" + tone_ + "' '" + path +
        "' 2>&1");
    if (*row.tagger != '\0') run(std::string(row.tagger) + " '" + path + "' 2>&1");
    return path;
  }

  // The tone encoded by ffmpeg with codec and its options into file, with
  // cover as its attached picture when one is given; returns the path.
  std::string encode_tagged(const char* file, const char* codec, const char* options, const std::string& cover) {
    std::string path = folder_ + "/" + file;
    run("LC_ALL=C.UTF-8 ffmpeg -v error -y -i '" + tone_ + "'" +
        (cover.empty() ? std::string() : " -i '" + cover + "' -map 0:a -map 1 -c:v png -disposition:v attached_pic") +
        " -c:a " + codec + " " + options + " '" + path + "' 2>&1");
    return path;
  }

  // A picture of noise, side pixels square, as a cover: noise keeps it large.
  std::string noise_cover(int side) {
    std::string cover = folder_ + "/cover.png";
    run("ffmpeg -v error -y -f lavfi -i 'nullsrc=size=" + std::to_string(side) + "x" + std::to_string(side) +
        ",geq=random(1)*255:128:128' -frames:v 1 -pix_fmt rgb24 '" + cover + "' 2>&1");
    return cover;
  }

  // A file encoded by ffmpeg with its options, and the title read from it.
  struct EncodedTitle {
    const char* file;
    const char* options;
    const char* title;
  };
  // Encodes each row with codec (the one named with_cover with cover as its
  // picture) and checks its title; returns the path of the one with the cover.
  std::string expect_encoded_titles(const char* codec, const std::vector<EncodedTitle>& rows, const char* with_cover,
                                    const std::string& cover) {
    std::string covered;
    for (const EncodedTitle& row : rows) {
      SCOPED_TRACE(row.file);
      bool has_cover = std::string(row.file) == with_cover;
      std::string path = encode_tagged(row.file, codec, row.options, has_cover ? cover : "");
      if (has_cover) covered = path;
      EXPECT_EQ(read_track_title(path.c_str()), row.title);
    }
    return covered;
  }

  std::string folder_;
  std::string tone_;
};

TEST_F(TaggedFiles, TitlesOfFilesFromRealTaggers) {
  const TaggedRow rows[] = {
      {"v23_utf16.mp3", "", "LC_ALL=C.UTF-8 eyeD3 -Q --no-color --to-v2.3 --encoding utf16 "
       "-a 'Sigur Rós' -t 'Ágætis byrjun'", "Sigur Rós - Ágætis byrjun"},
      {"v24_utf8.mp3", "", "LC_ALL=C.UTF-8 eyeD3 -Q --no-color --to-v2.4 --encoding utf8 "
       "-a '坂本龍一' -t 'Merry Christmas Mr. Lawrence'", "坂本龍一 - Merry Christmas Mr. Lawrence"},
      {"v24_latin1.mp3", "", "LC_ALL=C.UTF-8 eyeD3 -Q --no-color --to-v2.4 --encoding latin1 "
       "-a 'Björk' -t 'Jóga'", "Björk - Jóga"},
      {"title_only.mp3", "", "LC_ALL=C.UTF-8 eyeD3 -Q --no-color --to-v2.3 -t \"Don't Stop; Believin'\"",
       "Don't Stop; Believin'"},
      {"lame_both_versions.mp3", "--add-id3v2 --tt 'A title well beyond thirty characters' --ta Journey", "",
       "Journey - A title well beyond thirty characters"},
      {"lame_id3v1_only.mp3", "--id3v1-only --tt 'One More Time' --ta 'Daft Punk'", "",
       "Daft Punk - One More Time"},
      {"lame_v1_then_eyed3_v2_title.mp3", "--id3v1-only --tt 'Old title' --ta 'Kept Artist'",
       "LC_ALL=C.UTF-8 eyeD3 -Q --no-color --v2 --to-v2.4 -t 'New title'", "Kept Artist - New title"},
      {"07 No Tag Here.mp3", "", "", "07 No Tag Here"},
  };
  for (const TaggedRow& row : rows) {
    SCOPED_TRACE(row.file);
    // The string that make returns lives until the full expression ends, so the pointer from c_str
    // stays valid during the call.
    EXPECT_EQ(read_track_title(make(row).c_str()), row.title);
  }
}

// A real cover of a few megabytes: the title is still found, and the file
// that cannot be opened gets its name.
TEST_F(TaggedFiles, LargeCoverAndMissingFile) {
  std::string cover = noise_cover(1400);
  ASSERT_GT(std::filesystem::file_size(cover), 2u * 1024 * 1024);
  TaggedRow row{"cover.mp3", "",
                "LC_ALL=C.UTF-8 eyeD3 -Q --no-color --to-v2.4 -a Cover -t Art --add-image cover.png:FRONT_COVER",
                "Cover - Art"};
  std::string path = folder_ + "/" + row.file;
  run("cd '" + folder_ + "' && lame --quiet -b 64 tone.wav cover.mp3 2>&1 && " + row.tagger + " cover.mp3 2>&1");
  EXPECT_GT(std::filesystem::file_size(path), 2u * 1024 * 1024);
  EXPECT_EQ(read_track_title(path.c_str()), row.title);
  EXPECT_EQ(read_track_title((folder_ + "/missing.mp3").c_str()), "missing");
  EXPECT_EQ(read_track_title(folder_.c_str()), "torvane_tags_" + std::to_string(getpid()));
}

// ---------------------------------------------------------------------------
// MP4 tags

Bytes box(const std::string& type, const Bytes& body) {
  // An MP4 box counts its own 8 header bytes in its size, unlike an ID3v2 frame: a body of 50
  // bytes is written as 58.
  return plain32(static_cast<std::uint32_t>(body.size() + 8)) + bytes(type) + body;
}

// An ilst item holding a data box of the given type.
Bytes item(const std::string& type, const std::string& value, unsigned char kind = 1) {
  // The 8 bytes before the value are the data box's type, with kind in the lowest byte (1 is
  // UTF-8), and a locale of four zeros. For "T" the data box is 8 + 8 + 1 = 17 bytes and the item
  // 25.
  return box(type, box("data", Bytes{0, 0, 0, kind, 0, 0, 0, 0} + bytes(value)));
}

const std::string NAME = "\xA9" "nam";
// The literal is split because a hex escape takes every hex digit that follows: in one piece, the
// A of ART would become part of the escape.
const std::string ARTIST = "\xA9" "ART";

Bytes ftyp() { return box("ftyp", bytes("M4A ") + plain32(0) + bytes("M4A isom")); }

// Builds ftyp, mdat and moov in that order, so a walk has to step over the media data to reach the
// tags. With bare_meta the four version and flag bytes of meta are left out, as QuickTime does;
// without in_udta, meta sits directly in moov.
Bytes tagged_mp4(const Bytes& ilst_body, bool bare_meta = false, bool in_udta = true) {
  Bytes hdlr = box("hdlr", Bytes(8, 0) + bytes("mdirappl") + Bytes(9, 0));
  Bytes meta = box("meta", (bare_meta ? Bytes{} : Bytes{0, 0, 0, 0}) + hdlr + box("ilst", ilst_body));
  Bytes moov = box("moov", box("mvhd", Bytes(100, 0)) + (in_udta ? box("udta", meta) : meta));
  return ftyp() + box("mdat", Bytes(50, 0x11)) + moov;
}

TEST(Mp4Tags, ItemsOfEveryLayoutGiveTheTitle) {
  struct Row {
    const char* name;
    Bytes file;
    const char* title;
    const char* artist;
  };
  Bytes tagged = tagged_mp4(item(NAME, "T"));
  // ftyp is 8 + 16 = 24 bytes and mdat 8 + 50 = 58, so the copy begins at the moov box. A change
  // to either in tagged_mp4 or ftyp has to be followed here.
  Bytes moov_only(tagged.begin() + 24 + 58, tagged.end());  // past ftyp and mdat
  Bytes cover = box("covr", box("data", Bytes{0, 0, 0, 14, 0, 0, 0, 0} + Bytes(300000, 0x89)));
  // In the last row a box size of 1 means that the real size follows as 64 bits: 24, made of 16
  // header bytes and 8 of data. The rows with sizes past their parent expect that item to be
  // dropped; where the item's own size is sound, the artist after it is still found.
  const Row rows[] = {
      {"iTunes layout", tagged_mp4(item(NAME, "Jóga") + item(ARTIST, "Björk")), "Jóga", "Björk"},
      {"a large cover first", tagged_mp4(cover + item(ARTIST, "A") + item(NAME, "T")), "T", "A"},
      {"QuickTime meta without version bytes", tagged_mp4(item(NAME, "T"), true), "T", ""},
      {"meta right under moov", tagged_mp4(item(NAME, "T") + item(ARTIST, "A"), false, false), "T", "A"},
      {"implicit type", tagged_mp4(item(NAME, "T", 0)), "T", ""},
      {"UTF-16 and binary values are not text", tagged_mp4(item(NAME, "T", 2) + item(ARTIST, "A", 21)), "", ""},
      {"the first of two titles", tagged_mp4(item(NAME, "One") + item(NAME, "Two")), "One", ""},
      {"value ending in a NUL", tagged_mp4(item(NAME, std::string("T\0junk", 6))), "T", ""},
      {"item without a data box", tagged_mp4(box(NAME, bytes("plain")) + item(ARTIST, "A")), "", "A"},
      {"data box past its item", tagged_mp4(box(NAME, plain32(400) + bytes("data") + Bytes(8, 0)) +
                                            item(ARTIST, "A")), "", "A"},
      {"item past ilst", tagged_mp4(plain32(4000) + bytes(NAME)), "", ""},
      {"no moov", ftyp() + box("mdat", Bytes(10, 0)), "", ""},
      {"no ftyp first", box("moov", box("udta", Bytes())), "", ""},
      {"64-bit mdat before moov", ftyp() + plain32(1) + bytes("mdat") + plain32(0) + plain32(24) +
                                      Bytes(8, 0) + moov_only, "T", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TagText text = mp4_tag_text(row.file.data(), row.file.size());
    EXPECT_EQ(text.title, row.title);
    EXPECT_EQ(text.artist, row.artist);
  }
}

TEST(Mp4Tags, TruncatedAtEveryLengthAndRequestsBounded) {
  Bytes file = tagged_mp4(box("covr", box("data", Bytes(9000, 1))) + item(NAME, "T") + item(ARTIST, "A"));
  for (std::size_t length = 0; length <= file.size(); ++length) {
    TagText text = mp4_tag_text(file.data(), length);
    // At shorter lengths the walk just has to come to an end, so the fields are compared for the
    // complete file alone.
    if (length == file.size()) {
      EXPECT_EQ(text.title, "T");
      EXPECT_EQ(text.artist, "A");
    }
  }
  Mp4TagScan scan;
  // The start call has to come first: a new Mp4TagScan has length 0, and the loop below would end
  // at once.
  mp4_tag_scan_start(&scan, static_cast<std::int64_t>(file.size()));
  while (scan.length > 0) {
    ASSERT_LE(scan.length, MP4_TAG_REQUEST_MAX);
    // Far stricter than MP4_TAG_REQUEST_MAX: the cover's 9000 bytes could be read in pieces of
    // 4096 without breaking that limit, but not without breaking this one.
    ASSERT_LT(scan.length, 100) << "the cover is passed over unread";
    std::size_t at = static_cast<std::size_t>(scan.offset);
    // Gives the walk what it asked for, or less at the end of the file. The subtraction is
    // unsigned, so it relies on scan.offset never lying past the end.
    mp4_tag_scan_feed(&scan, file.data() + at, std::min<std::size_t>(file.size() - at, scan.length));
  }
  EXPECT_EQ(scan.text.title, "T");
}

// M4A files tagged by ffmpeg: moov first and last, a cover of megabytes, none.
TEST_F(TaggedFiles, TitlesOfM4aFilesFromFfmpeg) {
  std::string covered = expect_encoded_titles(
      "aac",
      {
          {"moov_last.m4a", "-metadata title='Ágætis byrjun' -metadata artist='Sigur Rós'", "Sigur Rós - Ágætis byrjun"},
          {"moov_first.m4a", "-metadata title=T -metadata artist=A -movflags +faststart", "A - T"},
          {"title_only.m4a", "-metadata title='Only a title'", "Only a title"},
          {"cover.m4a", "-metadata title=Art -metadata artist=Cover", "Cover - Art"},
          {"05 Untagged.m4a", "", "05 Untagged"},
      },
      "cover.m4a", noise_cover(1400));
  EXPECT_GT(std::filesystem::file_size(covered), 2u * 1024 * 1024);
}

}  // namespace

// ---------------------------------------------------------------------------
// Vorbis comments: blocks made here, and real Ogg files from ffmpeg

namespace vorbis {

// Appends the low 32 bits, lowest byte first, the reverse of plain32: 300 becomes 2C 01 00 00.
void put32(std::string* out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// A block: the vendor and the comments, with count claimed (the real count when negative).
std::string block(const std::vector<std::string>& comments, long count = -1, const std::string& vendor = "Lavf") {
  std::string out;
  put32(&out, vendor.size());
  out += vendor;
  // The claimed count may differ from the comments that follow, so a row can promise more than the
  // block holds or hide some at its end.
  put32(&out, count < 0 ? comments.size() : static_cast<std::size_t>(count));
  for (const std::string& comment : comments) {
    put32(&out, comment.size());
    out += comment;
  }
  return out;
}

// Feeds data in pieces that end at the given cuts, which must be in ascending order, and returns
// the fields found. With skipping set, it steps over what the walk says it does not need, as a
// caller may do with a file.
TagText fed(const std::string& data, std::vector<std::size_t> cuts, bool skipping) {
  VorbisCommentScan scan;
  std::size_t at = 0;
  cuts.push_back(data.size());
  for (std::size_t cut : cuts) {
    while (at < cut && !scan.done) {
      std::uint32_t skip = skipping ? vorbis_comment_skippable(scan) : 0;
      if (skip > 0) {
        // A skip may reach past the current piece, so it is limited to the cut and the rest is
        // asked for again in the next piece.
        std::uint32_t step = cut - at < skip ? static_cast<std::uint32_t>(cut - at) : skip;
        vorbis_comment_skip(&scan, step);
        at += step;
        continue;
      }
      std::string piece = data.substr(at, cut - at);  // an exact copy, for the sanitizer
      vorbis_comment_feed(&scan, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      // The walk takes each piece whole, so nothing before the cut is ever fed twice.
      at = cut;
    }
  }
  return scan.text;
}

}  // namespace vorbis

TEST(VorbisComment, TitleAndArtistFromTheBlockInAnyPieces) {
  std::string picture(70000, 'P');
  struct Row {
    const char* name;
    std::string data;
    std::string artist, title;
  };
  // The row cut at 30 bytes shows the layout: vendor and count take 12, "ARTIST=A" with its length
  // another 12, and the next length 4, which leaves just "TI" of the title. A value that is cut or
  // over the limit is absent, never shortened, so the title of 5000 characters gives "".
  const Row rows[] = {
      {"both", vorbis::block({"ARTIST=Band", "TITLE=Song"}), "Band", "Song"},
      {"keys in any case", vorbis::block({"Title=Song", "artist=Band"}), "Band", "Song"},
      {"the first of each key", vorbis::block({"TITLE=One", "ARTIST=A", "TITLE=Two", "ARTIST=B"}), "A", "One"},
      {"keys that only begin alike", vorbis::block({"TITLESORT=x", "ARTISTS=y", "TITLE=Song"}), "", "Song"},
      {"a comment without =, and an empty one", vorbis::block({"TITLE", "", "TITLE=Song"}), "", "Song"},
      {"a picture passed over", vorbis::block({"METADATA_BLOCK_PICTURE=" + picture, "TITLE=After"}), "", "After"},
      {"a title too long to keep", vorbis::block({"TITLE=" + std::string(5000, 't'), "ARTIST=Band"}), "Band", ""},
      {"UTF-8 kept as it is", vorbis::block({"ARTIST=Sigur R\xC3\xB3s"}), "Sigur R\xC3\xB3s", ""},
      {"no comments", vorbis::block({}), "", ""},
      {"a count beyond the comments", vorbis::block({"TITLE=Song"}, 4000000000), "", "Song"},
      {"a count short of them", vorbis::block({"ARTIST=A", "TITLE=Song"}, 1), "A", ""},
      {"a block cut inside a comment", vorbis::block({"ARTIST=A", "TITLE=Song"}).substr(0, 30), "A", ""},
      {"a vendor claiming 4 GB", std::string("\xFF\xFF\xFF\xFF" "abc", 7), "", ""},
      {"a comment claiming 4 GB", vorbis::block({}, 1) + "\xFF\xFF\xFF\xFFTITLE=x", "", ""},
      {"nothing", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TagText whole = vorbis_comment_text(reinterpret_cast<const unsigned char*>(row.data.data()), row.data.size());
    EXPECT_EQ(whole.artist, row.artist);
    EXPECT_EQ(whole.title, row.title);
    // Cut in two at every point (the long rows at some), and passed over where it may be.
    std::size_t step = row.data.size() > 1000 ? 997 : 1;
    for (std::size_t cut = 0; cut <= row.data.size(); cut += step) {
      for (bool skipping : {false, true}) {
        TagText pieces = vorbis::fed(row.data, {cut}, skipping);
        // ASSERT ends the test at the first difference, so one fault is not reported again for
        // each later cut.
        ASSERT_EQ(pieces.artist, row.artist) << "cut at " << cut;
        ASSERT_EQ(pieces.title, row.title) << "cut at " << cut;
      }
    }
  }
}

// The album, for --title-format's %A, from every kind of tag.
TEST(Tags, AlbumFromMp4AndVorbisComments) {
  Bytes mp4 = tagged_mp4(item(NAME, "T") + item("\xA9" "alb", "\xC3\x81g\xC3\xA6tis byrjun") + item(ARTIST, "A"));
  TagText from_mp4 = mp4_tag_text(mp4.data(), mp4.size());
  EXPECT_EQ(from_mp4.album, "\xC3\x81g\xC3\xA6tis byrjun");
  EXPECT_EQ(from_mp4.artist, "A");
  // Two albums under keys in different case: the first one counts, so "Von" is expected and
  // "Second" ignored.
  std::string block = vorbis::block({"TITLE=Song", "album=Von", "ARTIST=Band", "ALBUM=Second"});
  TagText from_vorbis = vorbis_comment_text(reinterpret_cast<const unsigned char*>(block.data()), block.size());
  EXPECT_EQ(from_vorbis.album, "Von");
  EXPECT_EQ(track_title(from_vorbis, {}, "/x.ogg", "%t (%A)"), "Song (Von)");
}

TEST_F(TaggedFiles, TitlesOfOggFilesFromTheirComments) {
  // A comment of 3 MB, spread over some fifty pages, ahead of the title.
  std::string metadata = folder_ + "/metadata.txt";
  // Written by the shell as an ffmpeg metadata file: a comment of 3,000,000 letters, then title
  // and artist. An Ogg page holds at most 65,025 bytes, so the comment packet has to be followed
  // over many pages.
  run("{ printf ';FFMETADATA1\\ncomment='; head -c 3000000 /dev/zero | tr '\\0' c; printf '\\ntitle=After the "
      "comment\\nartist=Band\\n'; } > '" + metadata + "'");
  struct Row {
    const char* file;
    const char* options;
    std::string title;
  };
  const Row rows[] = {
      {"vorbis.ogg", "-c:a libvorbis -metadata title='Ágætis byrjun' -metadata artist='Sigur Rós'",
       "Sigur Rós - Ágætis byrjun"},
      {"opus.opus", "-c:a libopus -metadata TITLE=Song -metadata ARTIST=Band", "Band - Song"},
      {"flac.oga", "-c:a flac -metadata title='Title only' -f ogg", "Title only"},
      {"07 Untagged Vorbis.ogg", "-c:a libvorbis -map_metadata -1", "07 Untagged Vorbis"},
      {"untagged opus.opus", "-c:a libopus -map_metadata -1", "untagged opus"},
      {"long comment.opus", "-c:a libopus -map_metadata 1", "Band - After the comment"},
      {"long comment.ogg", "-c:a libvorbis -map_metadata 1", "Band - After the comment"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string path = folder_ + "/" + row.file;
    // The metadata file is the second input of every row, but it counts only where -map_metadata 1
    // selects it; -map_metadata -1 drops all metadata, which gives the untagged files.
    run("LC_ALL=C.UTF-8 ffmpeg -v error -y -i '" + tone_ + "' -f ffmetadata -i '" + metadata + "' -map 0:a " +
        row.options + " '" + path + "' 2>&1");
    EXPECT_EQ(read_track_title(path.c_str()), row.title);
  }
}

// FLAC files (outside Ogg) tagged by ffmpeg: their comment block after the
// stream's, a cover picture's block ahead of it, or none.
TEST_F(TaggedFiles, TitlesOfFlacFilesFromTheirCommentBlock) {
  expect_encoded_titles(
      "flac",
      {
          {"tagged.flac", "-metadata title='Ágætis byrjun' -metadata artist='Sigur Rós'", "Sigur Rós - Ágætis byrjun"},
          {"cover.flac", "-metadata title=Art -metadata artist=Cover", "Cover - Art"},
          {"07 Untagged.flac", "-map_metadata -1 -fflags +bitexact", "07 Untagged"},
      },
      "cover.flac", noise_cover(600));
}
