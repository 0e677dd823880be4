/*
 * Checks how playlist bytes become the global track list, and how that list is parsed, shuffled,
 * reloaded and read from files, folders and standard input. The tests are mostly tables: a row
 * holds raw bytes and the entries expected, and a loop writes the bytes to a file, reads it and
 * compares. The track list, the random generator, the fake calendar, the current folder and stdin
 * belong to the whole process, so the fixtures and tests set or clear them before use. Shuffles
 * are repeatable because their seed is the fake calendar's second, which a test sets before it
 * shuffles.
 */
#include "playlist/playlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "pacing/test_audio.h"
#include "platform/fake.h"

namespace {

using Entries = std::vector<std::string>;

// Each test gets its own directory: ctest runs tests side by side.
class Playlist : public testing::Test {
 protected:
  void SetUp() override {
    // The track list outlives a test object, so it is emptied here as well as in TearDown: entries
    // left by a test without this fixture would otherwise be counted in.
    fake::reset();
    clear_playlist();
    std::string pattern = testing::TempDir() + "playlist_test_XXXXXX";
    // mkdtemp overwrites the six X's in place, hence the writable data(); dir takes the finished
    // name only once the call has succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    clear_playlist();
    // Removes recursively, since Sources::write_in also makes nested folders below dir.
    std::filesystem::remove_all(dir);
  }

  // Writes in binary mode and by size, so that CR, 0x1A and NUL bytes reach the file exactly as
  // the row gives them. A name used before is overwritten, which the reload tests rely on.
  std::string write_playlist(const std::string& bytes, const std::string& name = "") {
    // Without a name the files are list0.txt, list1.txt and so on; the .txt ending leaves the
    // choice of M3U rules to the content alone.
    std::string path = dir + "/" + (name.empty() ? "list" + std::to_string(files++) + ".txt" : name);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
  }

  // Walks the whole vector rather than track_count entries, so an entry left behind past the count
  // would show up in a comparison. Each string ends at the entry's first NUL.
  static Entries entries() { return Entries(track_list.begin(), track_list.end()); }

  std::string dir;
  int files = 0;
};

// Numbers from 1: lines(2) is "track1.mp3\ntrack2.mp3\n". The last name kept of a long list
// therefore carries the count of entries kept.
std::string lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "track" + std::to_string(i) + ".mp3\n";
  return text;
}

// The entries that lines(count) should give, so lines(4097) against numbered(4096) shows that the
// surplus line is the one dropped.
Entries numbered(int count) {
  Entries names;
  for (int i = 1; i <= count; ++i) names.push_back("track" + std::to_string(i) + ".mp3");
  return names;
}

// Pins the legacy reading, where a line arrives in pieces of at most 249 characters, its LF
// included. 248 characters and the LF fit in one piece; after 249 characters the LF is left for
// the next piece, which becomes an empty entry. 498 characters give two full pieces and then the
// empty one.
TEST_F(Playlist, FileBecomesEntriesAsATextModeReadDeliversIt) {
  const std::string x249(249, 'x');
  const std::string x248(248, 'x');
  struct Row {
    const char* name;
    std::string bytes;
    Entries expected;
  };
  // Bytes holding a NUL are built with an explicit length, as a bare literal would end at it.
  // Literals such as "\x1A" "b" are split because a hex escape takes every hex digit that follows,
  // so b would become part of the number.
  const Row rows[] = {
      {"empty file", "", {}},
      {"plain lines", "a.mp3\nb.mp3\n", {"a.mp3", "b.mp3"}},
      {"last line without LF", "a.mp3\nb.mp3", {"a.mp3", "b.mp3"}},
      {"CR LF line ends", "a.mp3\r\nb.mp3\r\n", {"a.mp3", "b.mp3"}},
      {"lone CR inside a line is dropped", "a\rb\n", {"ab"}},
      {"second of two CRs comes through and cuts the entry", "a\r\rb\nc\n", {"a", "c"}},
      {"CR at end of file", "a\r", {"a"}},
      {"blank line kept as empty entry", "a\n\nb\n", {"a", "", "b"}},
      {"blank CR LF line kept as empty entry", "a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"spaces kept", "  a b .mp3 \n", {"  a b .mp3 "}},
      {"0x1A first in file", "\x1A" "a\nb\n", {}},
      {"0x1A at start of a line ends the list", "a\n\x1A" "b\nc\n", {"a"}},
      {"0x1A inside a line splits it", "ab\x1A" "cd\n", {"ab", "cd"}},
      {"0x1A after the last line", "a\n\x1A", {"a"}},
      {"0x1A ending an unterminated line", "ab\x1A", {"ab"}},
      {"NUL ends the entry's text", std::string("a\0b\nc\n", 6), {"a", "c"}},
      {"248 characters", x248 + "\n", {x248}},
      {"249 characters leave an empty remainder", x249 + "\n", {x249, ""}},
      {"249 characters then CR LF", x249 + "\r\nz\n", {x249, "", "z"}},
      {"250 characters", x249 + "y\n", {x249, "y"}},
      {"498 characters", x249 + x249 + "\nz\n", {x249, x249, "", "z"}},
      {"249 characters without LF at end of file", x249, {x249}},
      {"4096 lines", lines(4096), numbered(4096)},
      {"4097 lines keep the first 4096", lines(4097), numbered(4096)},
      {"4096 lines then a long one", lines(4096) + x249 + x249, numbered(4096)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_playlist();
    // The temporary path string lives until the end of the full expression, so c_str() stays valid
    // throughout the call.
    int result = load_playlist(write_playlist(row.bytes).c_str());
    EXPECT_EQ(result, static_cast<int>(row.expected.size()));
    EXPECT_EQ(track_count, static_cast<int>(row.expected.size()));
    EXPECT_EQ(entries(), row.expected);
  }
}

TEST_F(Playlist, FileThatCannotBeOpenedGivesMinusTwo) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_playlist((dir + "/missing.txt").c_str()), -2);
  // Accepts either 0 or -2 for a directory; PlaylistThatCannotBeReadSaysWhy holds it to -2 with
  // EISDIR.
  EXPECT_LE(load_playlist(dir.c_str()), 0) << "a directory yields no entry";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(track_count, 0);
}

// Leaves the limit at its default, TRACK_SLOTS, which is what cuts the longest row of the table
// below.
Entries parsed(const std::string& bytes) {
  return parse_m3u(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(M3u, TextGivesItsEntriesInOrder) {
  std::string many;
  // One entry more than the limit, each behind its own #EXTINF line: 4097 entries in 8194 lines.
  // Were comment lines counted against the limit, only about half the entries would come out.
  for (int i = 1; i <= TRACK_SLOTS + 1; ++i) many += "#EXTINF:1,Track\ntrack" + std::to_string(i) + ".mp3\n";
  struct Row {
    const char* name;
    std::string bytes;
    Entries expected;
  };
  // Several rows differ on purpose from the plain rules above: here 0x1A is ordinary text, a CR
  // inside a line stays, blank lines vanish and a line of 1000 characters is one entry, not pieces
  // of 249.
  const Row rows[] = {
      {"empty", "", {}},
      {"header and comments only", "#EXTM3U\n#EXTINF:123,A - B\n#PLAYLIST:x\n", {}},
      {"extended", "#EXTM3U\n#EXTINF:215,Artist, Jr. - Title, Part 2\na.mp3\n#EXTINF:-1,B\nb.mp3\n",
       {"a.mp3", "b.mp3"}},
      {"comment with a path in it is skipped", "#music/c.mp3\nd.mp3\n", {"d.mp3"}},
      {"byte-order mark dropped", "\xEF\xBB\xBF#EXTM3U\na.mp3\n", {"a.mp3"}},
      {"byte-order mark before an entry", "\xEF\xBB\xBF" "a.mp3\n", {"a.mp3"}},
      {"byte-order mark later is text", "a.mp3\n\xEF\xBB\xBF" "b.mp3\n", {"a.mp3", "\xEF\xBB\xBF" "b.mp3"}},
      {"CR LF line ends", "#EXTM3U\r\n#EXTINF:1,x\r\na.mp3\r\nb.mp3\r\n", {"a.mp3", "b.mp3"}},
      {"blank lines and white space lines skipped", "\n\r\na.mp3\n  \t\n\nb.mp3\n", {"a.mp3", "b.mp3"}},
      {"spaces inside and around an entry kept", " my song .mp3\n", {" my song .mp3"}},
      {"last line without LF", "a.mp3\nb.mp3", {"a.mp3", "b.mp3"}},
      {"last line a lone CR", "a.mp3\r", {"a.mp3"}},
      {"every CR before the LF taken off", "a.mp3\r\r\n", {"a.mp3"}},
      {"CR inside a line kept", "a\rb.mp3\n", {"a\rb.mp3"}},
      {"hash inside an entry kept", "take #2.mp3\n", {"take #2.mp3"}},
      {"0x1A is text here", "a\x1A" "b.mp3\n", {"a\x1A" "b.mp3"}},
      {"NUL ends the entry", std::string("a.mp3\0junk\nb.mp3\n", 16), {"a.mp3", "b.mp3"}},
      {"line starting with NUL is blank", std::string("\0x\nb.mp3\n", 9), {"b.mp3"}},
      {"URL entries kept as written", "http://radio.example/a.mp3\n", {"http://radio.example/a.mp3"}},
      {"long line is one entry", std::string(1000, 'x') + "\n", {std::string(1000, 'x')}},
      {"at most 4096 entries", many, numbered(TRACK_SLOTS)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parsed(row.bytes), row.expected);
  }
}

// The playlist is read from another current folder than its own, so an
// entry resolved against the wrong one shows.
TEST_F(Playlist, M3uEntriesLeadFromThePlaylistsOwnFolder) {
  const std::string m3u = "#EXTM3U\n#EXTINF:10,Artist - Title, with comma\nsong.mp3\n";
  // The header stands on the second line, so it does not switch to M3U rules, and #EXTM3U itself
  // comes out as an entry.
  const std::string plain_lines = "song.mp3\n#EXTM3U\n";
  struct Row {
    const char* name;
    std::string file;   // in the test's folder
    std::string bytes;
    Entries expected;   // "@" stands for the test's folder
  };
  const Row rows[] = {
      {".m3u", "a.m3u", "#EXTINF:1,x\nsong.mp3\n", {"@/song.mp3"}},
      {".M3U8 in any case", "b.M3U8", "song.mp3\r\n", {"@/song.mp3"}},
      {".m3u8 with a byte-order mark", "c.m3u8", "\xEF\xBB\xBF#EXTM3U\r\nsong.mp3\r\n", {"@/song.mp3"}},
      {"plain name beginning with #EXTM3U", "list.txt", m3u, {"@/song.mp3"}},
      {"#EXTM3U after a byte-order mark", "list.txt", "\xEF\xBB\xBF" + m3u, {"@/song.mp3"}},
      {"#EXTM3U with attributes", "list.txt", "#EXTM3U url-tvg=\"x\"\nsong.mp3\n", {"@/song.mp3"}},
      {"#EXTM3U not first: plain rules", "list.txt", plain_lines, {"song.mp3", "#EXTM3U"}},
      {"#EXTM3UX is no header: plain rules", "list.txt", "#EXTM3UX\nsong.mp3\n", {"#EXTM3UX", "song.mp3"}},
      {"no ending: plain rules", "playlist", "#EXTINF:1,x\n\nsong.mp3\n", {"#EXTINF:1,x", "", "song.mp3"}},
      {"m3u in the middle of the name: plain", "a.m3u.txt", "#x\nsong.mp3\n", {"#x", "song.mp3"}},
      {"parent folder", "d.m3u", "../music/song.mp3\n", {"@/../music/song.mp3"}},
      {"subfolder", "e.m3u", "Artist/Album/01 Song.mp3\n", {"@/Artist/Album/01 Song.mp3"}},
      {"absolute path kept", "f.m3u", "/srv/music/song.mp3\n", {"/srv/music/song.mp3"}},
      {"URLs kept, never resolved", "g.m3u", "http://radio.example/x.mp3\nHTTPS://h/y\n",
       {"http://radio.example/x.mp3", "HTTPS://h/y"}},
      {"a colon is no URL", "h.m3u", "a:b.mp3\n9p://d\nmy song://x\n", {"@/a:b.mp3", "@/9p://d", "@/my song://x"}},
      {"comments only", "i.m3u", "#EXTM3U\n#EXTINF:1,x\n", {}},
      {"file URIs decoded", "j.m3u8", "file:///srv/My%20Music/Caf%C3%A9.mp3\nFILE://localhost/a%2fb%23c.mp3\n",
       {"/srv/My Music/Caf\xC3\xA9.mp3", "/a/b#c.mp3"}},
      {"file URIs that name no file here kept", "k.m3u",
       "file://elsewhere/x.mp3\nfile:///nul%00.mp3\nfile://\nfile:relative.mp3\n",
       {"file://elsewhere/x.mp3", "file:///nul%00.mp3", "file://", "@/file:relative.mp3"}},
      {"a bad escape kept as written", "l.m3u", "file:///a%2.mp3\nfile:///b%zz.mp3\n", {"/a%2.mp3", "/b%zz.mp3"}},
  };
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_playlist();
    std::string path = write_playlist(row.bytes, row.file);
    // The current folder is the process's own, so it is changed only around the load and put back
    // before the comparisons; a row that fails then leaves later rows and tests where they were.
    ASSERT_EQ(chdir("/"), 0);
    int result = load_playlist(path.c_str());
    ASSERT_EQ(chdir(here), 0);
    Entries expected;
    // One row expects an empty entry; entry[0] is then the string's terminating NUL, which is not
    // '@', so it is passed on unchanged.
    for (const std::string& entry : row.expected)
      expected.push_back(entry[0] == '@' ? dir + entry.substr(1) : entry);
    EXPECT_EQ(result, static_cast<int>(expected.size()));
    EXPECT_EQ(entries(), expected);
  }
  // A playlist named without a folder: entries relative to the current folder.
  EXPECT_EQ(resolve_m3u_entry("list.m3u", "song.mp3"), "song.mp3");
  // For a playlist in the root the folder is "/" itself: the result has one slash, neither none
  // nor two.
  EXPECT_EQ(resolve_m3u_entry("/list.m3u", "song.mp3"), "/song.mp3");
}

// Without the legacy login's rules, a plain list as people write it.
TEST_F(Playlist, PlainListPassesOverBlankAndCommentLines) {
  // An empty file is enough: white space is dropped only when the shorter name leads to a file, so
  // the names with "@/there.mp3" are trimmed while " a.mp3 " keeps its spaces.
  write_playlist("", "there.mp3");
  struct Row {
    const char* name;
    std::string bytes;
    Entries expected;  // '@' stands for the folder
  };
  // The comment of 601 characters spans several 249-character pieces. Only the first begins with
  // '#', so the reader has to carry the comment on to its LF, or the later pieces would come out
  // as entries of x's.
  const Row rows[] = {
      {"blank and white-space lines", "a.mp3\n\n   \n\t\nb.mp3\n  \t", {"a.mp3", "b.mp3"}},
      {"comments, indented too", "# list\na.mp3\n  # x\n\t#y\nb#c.mp3\n", {"a.mp3", "b#c.mp3"}},
      {"a comment longer than a read", "#" + std::string(600, 'x') + "\na.mp3\n", {"a.mp3"}},
      {"CR LF line ends", "# c\r\n\r\na.mp3\r\n", {"a.mp3"}},
      {"white space around a name that leads nowhere kept", " a.mp3 \n", {" a.mp3 "}},
      {"white space around a file's name dropped", "@/there.mp3 \n\t@/there.mp3\n", {"@/there.mp3", "@/there.mp3"}},
      {"only comments", "# a\n\n#b\n", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_playlist();
    std::string bytes = row.bytes;
    // Puts the test's folder in for each '@', searching from the start every time; it ends because
    // dir itself holds no '@'.
    for (std::size_t at; (at = bytes.find('@')) != std::string::npos;) bytes.replace(at, 1, dir);
    TrackSource source;
    source.path = write_playlist(bytes.c_str(), "people.txt");
    // load_source with legacy left false applies the newer plain rules, whereas load_playlist at
    // the end of this test reads by the legacy ones.
    SourceRead read = load_source(source);
    Entries expected;
    for (const std::string& entry : row.expected)
      expected.push_back(entry[0] == '@' ? dir + entry.substr(1) : entry);
    EXPECT_EQ(read.count, static_cast<int>(expected.size()));
    if (!expected.empty()) {
      EXPECT_EQ(entries(), expected);
    }
  }
  // The legacy login's rules take every line.
  clear_playlist();
  // Three entries: "# x", the empty line and "a.mp3 " with its trailing space.
  EXPECT_EQ(load_playlist(write_playlist("# x\n\na.mp3 \n", "old.txt").c_str()), 3);
}

TEST_F(Playlist, PlaylistThatCannotBeReadSaysWhy) {
  int reason = 0;
  EXPECT_EQ(load_playlist((dir + "/missing.m3u").c_str(), &reason), -2);
  EXPECT_EQ(reason, ENOENT);
  // Reset so that the value checked next has to come from the second call, not from the missing
  // file.
  reason = 0;
  EXPECT_EQ(load_playlist(dir.c_str(), &reason), -2);
  EXPECT_EQ(reason, EISDIR);
  EXPECT_EQ(track_count, 0);
}

TEST_F(Playlist, ReloadReplacesTheListOnlyWithOneThatNamesAFile) {
  std::string path = write_playlist("a.mp3\nb.mp3\n", "radio.txt");
  ASSERT_EQ(load_playlist(path.c_str()), 2);
  struct Row {
    const char* name;
    const char* bytes;  // nullptr: the file is gone
    int result;
    Entries after;
  };
  // The rows run in order on one list that is not cleared between them: the two failing reloads
  // must leave the entries of "a new list" standing, and the last row also shows that reloading
  // works again once the file is back.
  const Row rows[] = {
      {"a new list", "c.mp3\nd.mp3\ne.mp3\n", 3, {"c.mp3", "d.mp3", "e.mp3"}},
      {"an empty file keeps the old list", "", 0, {"c.mp3", "d.mp3", "e.mp3"}},
      {"a gone file keeps the old list", nullptr, -2, {"c.mp3", "d.mp3", "e.mp3"}},
      {"a shorter list", "f.mp3\n", 1, {"f.mp3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.bytes != nullptr) {
      write_playlist(row.bytes, "radio.txt");
    } else {
      std::filesystem::remove(path);
    }
    EXPECT_EQ(reload_playlist(path.c_str()), row.result);
    EXPECT_EQ(entries(), row.after);
    EXPECT_EQ(track_list.size(), static_cast<std::size_t>(track_count)) << "a stale entry";
  }
}

// Declared early because the tests here compare with it, while its definition stands beside the
// shuffle helpers.
std::vector<int> identity(int n);

TEST(M3u, ExtinfTitleStaysBesideItsEntry) {
  struct Row {
    const char* name;
    std::string bytes;
    Entries titles;
  };
  // A title belongs to the next entry alone: in the fourth row c.mp3 gets an empty one rather than
  // "Second". With quoted attributes the comma in "x,y" is passed over, so the title begins after
  // the one that follows the closing quote of "z".
  const Row rows[] = {
      {"each entry its own", "#EXTM3U\n#EXTINF:215,Artist - Title\na.mp3\n#EXTINF:-1,B\nb.mp3\n",
       {"Artist - Title", "B"}},
      {"commas after the first are the title's", "#EXTINF:215,Artist, Jr. - Title, Part 2\na.mp3\n",
       {"Artist, Jr. - Title, Part 2"}},
      {"a comma inside quoted attributes", "#EXTINF:-1 tvg-name=\"x,y\" group=\"z\",Show, live\na.mp3\n",
       {"Show, live"}},
      {"no #EXTINF gives none", "a.mp3\n#EXTINF:1,Second\nb.mp3\nc.mp3\n", {"", "Second", ""}},
      {"other comments between", "#EXTINF:1,Kept\n#EXTGRP:Jazz\n\na.mp3\n", {"Kept"}},
      {"a later #EXTINF wins", "#EXTINF:1,Old\n#EXTINF:1,New\na.mp3\n", {"New"}},
      {"no comma", "#EXTINF:100\na.mp3\n", {""}},
      {"CR LF", "#EXTINF:1,T\r\na.mp3\r\n", {"T"}},
      {"lowercase is no directive", "#extinf:1,T\na.mp3\n", {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Entries titles;
    Entries entries = parse_m3u(reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size(), &titles);
    EXPECT_EQ(titles, row.titles);
    EXPECT_EQ(entries.size(), titles.size());
  }
}

// The title and the entry's number follow the entry when the list is
// shuffled, and after a reload they are the new file's.
TEST_F(Playlist, EntriesKeepTheirNumberAndTitleThroughShuffleAndReload) {
  std::string text = "#EXTM3U\n";
  // The same number goes into the title and the file name, so a slot's path, title and entry
  // number can be checked against one another after any reordering.
  for (int i = 0; i < 20; ++i) text += "#EXTINF:1,Title " + std::to_string(i) + "\nt" + std::to_string(i) + ".mp3\n";
  std::string path = write_playlist(text, "radio.m3u");
  ASSERT_EQ(load_playlist(path.c_str()), 20);
  fake::calendar = 1700000000;
  shuffle_tracks(track_list.data(), track_count);
  std::vector<int> order = playing_order();
  // Had the shuffle left the file's order, the loop below would pass even if titles were looked up
  // by slot instead of by entry.
  ASSERT_NE(order, identity(20));
  for (int slot = 0; slot < track_count; ++slot) {
    int number = order[static_cast<std::size_t>(slot)];
    EXPECT_EQ(track_list[slot], dir + "/t" + std::to_string(number) + ".mp3");
    EXPECT_EQ(entry_title(slot), "Title " + std::to_string(number));
  }
  EXPECT_EQ(entry_number(-1), -1);
  EXPECT_EQ(entry_number(20), -1);

  // The order back from its numbers, and orders that do not name every entry once refused.
  ASSERT_TRUE(arrange_playlist(identity(20)));
  EXPECT_EQ(track_list[3], dir + "/t3.mp3");
  ASSERT_TRUE(arrange_playlist(order));
  EXPECT_EQ(playing_order(), order);
  std::vector<int> twice = order;
  // Names one entry twice and so leaves another out, though the length and every number are in
  // range.
  twice[0] = twice[1];
  std::vector<int> outside = order;
  // 20 is the first number past the last entry, 19.
  outside[0] = 20;
  for (const std::vector<int>& bad : {twice, outside, identity(19), identity(21), std::vector<int>{}}) {
    EXPECT_FALSE(arrange_playlist(bad));
    // A refused order must change nothing, not even the slots before the offending number.
    EXPECT_EQ(playing_order(), order);
  }

  // Read beside the stream and shuffled before it takes the list's place.
  TrackSource source;
  source.path = path;
  std::vector<char*> table;
  EntryFacts facts;
  ASSERT_EQ(read_source(source, &table, &facts).count, 20);
  fake::calendar += 1;
  // Only table is reordered; facts still holds the same pointers in the file's order, and by them
  // adopt_playlist can give each shuffled entry its number and title. Shuffling after the adoption
  // would not test this.
  shuffle_tracks(table.data(), 20);
  adopt_playlist(&table, &facts);
  ASSERT_NE(playing_order(), identity(20));
  for (int slot = 0; slot < track_count; ++slot)
    EXPECT_EQ(entry_title(slot), "Title " + std::to_string(entry_number(slot)));

  // The new text has no #EXTINF lines, so a title that survived from the old file would show, and
  // the numbers must start again at 0.
  write_playlist("plain.mp3\nother.mp3\n", "radio.m3u");
  ASSERT_EQ(reload_playlist(path.c_str()), 2);
  EXPECT_EQ(playing_order(), identity(2));
  EXPECT_EQ(entry_title(0), "");
  clear_playlist();
  EXPECT_EQ(playing_order(), identity(0));
}

// Seed 0 makes the state 12345, which is below 65536, so the first value is 0. Seed 1 makes it
// 1103527590, and shifted right by 16 that is 16838. The last two seeds differ only in bit 31; the
// odd multiplier keeps the difference in that bit, which no value shows, so their sequences agree.
TEST(Generator, KnownSeedsGiveKnownValues) {
  struct Row {
    const char* name;
    std::uint32_t seed;
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"seed 1", 1, {16838, 5758, 10113, 17515, 31051}},
      {"seed 0", 0, {0, 21468, 9988, 22117, 3498}},
      // The state wraps at 2^32 and bit 31 never shows in a value.
      {"seed 2^31 - 1", 0x7FFFFFFF, {15929, 4409, 9862, 26718, 8713}},
      {"seed 2^32 - 1", 0xFFFFFFFF, {15929, 4409, 9862, 26718, 8713}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seed_random(row.seed);
    std::vector<int> drawn;
    for (std::size_t i = 0; i < row.expected.size(); ++i) drawn.push_back(next_random());
    EXPECT_EQ(drawn, row.expected);
  }
}

// The shuffle as described: seeded with the calendar second, n * n draws of
// two positions from an independent copy of the generator.
std::vector<int> model_shuffle(std::vector<int> run, std::int64_t second) {
  std::uint32_t state = static_cast<std::uint32_t>(second);
  // Keeps its own state instead of calling next_random, so an error in the real generator cannot
  // hide in the expected order.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  };
  int n = static_cast<int>(run.size());
  // The product is taken in 64 bits, as n * n exceeds an int from n = 46341 on. With n = 0 the
  // loop does not run, so there is no remainder by zero.
  for (long long i = 0; i < static_cast<long long>(n) * n; ++i) {
    // The two draws stand in separate statements to fix which value becomes a; within one
    // expression their order could vary. Both are used up even when a equals b and the exchange
    // changes nothing.
    int a = next() % n;
    int b = next() % n;
    std::swap(run[a], run[b]);
  }
  return run;
}

// A run of n distinct entries; the pointers' targets name their first place.
struct Slots {
  // Fills names completely before any pointer is taken: growing the vector moves its strings, and
  // short ones keep their text inside the string object, so earlier pointers would dangle.
  explicit Slots(int n) {
    for (int i = 0; i < n; ++i) names.push_back(std::to_string(i));
    for (std::string& name : names) slots.push_back(name.data());
  }
  // Reads each entry's text back as a number: the result at place i is the place from which the
  // entry now at i came.
  std::vector<int> order() const {
    std::vector<int> places;
    for (char* slot : slots) places.push_back(std::atoi(slot));
    return places;
  }
  // Owns the text that slots points into, so names must not grow or change once the constructor is
  // done.
  std::vector<std::string> names;
  std::vector<char*> slots;
};

std::vector<int> identity(int n) {
  std::vector<int> places;
  for (int i = 0; i < n; ++i) places.push_back(i);
  return places;
}

TEST(Shuffle, ReordersAsTheSeededDrawsSay) {
  struct Row {
    const char* name;
    int n;
    std::int64_t second;
  };
  // Every count here is within TRACK_SLOTS, where the n * n rule holds; the full list takes 4096 *
  // 4096 = 16777216 draws of two positions. model_shuffle does not describe longer lists.
  const Row rows[] = {
      {"two entries", 2, 1000000000},
      {"three entries", 3, 1000000000},
      {"odd count", 7, 1000000000},
      {"another second", 7, 1000000001},
      {"a thousand", 1000, 1234567890},
      {"full list", TRACK_SLOTS, 1700000000},
      {"one short of full", TRACK_SLOTS - 1, 1700000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::reset();
    fake::calendar = row.second;
    Slots run(row.n);
    EXPECT_EQ(shuffle_tracks(run.slots.data(), row.n), 0);
    std::vector<int> expected = model_shuffle(identity(row.n), row.second);
    EXPECT_EQ(run.order(), expected);
    // Only the references move: the same pointers, in a new order.
    std::vector<char*> kept = run.slots;
    // Sorted by address, the two lists are equal only if every original pointer is still there
    // exactly once, so an entry lost, doubled or copied to new storage would show.
    std::sort(kept.begin(), kept.end());
    std::vector<char*> first;
    for (std::string& name : run.names) first.push_back(name.data());
    std::sort(first.begin(), first.end());
    EXPECT_EQ(kept, first);
    // Two entries are left out because an even number of exchanges puts them back in their first
    // order, which is a correct result.
    if (row.n > 2) {
      EXPECT_NE(run.order(), identity(row.n)) << "the order should change";
    }
  }
}

TEST(Shuffle, OneEntryStaysAndNoneDrawsNothing) {
  fake::reset();
  Slots one(1);
  seed_random(99);
  // One entry means one draw of two positions, both taken modulo 1 and so both 0: nothing moves,
  // but two values are used up.
  EXPECT_EQ(shuffle_tracks(one.slots.data(), 1), 0);
  EXPECT_EQ(one.order(), identity(1));

  // n = 0 reseeds but draws nothing: the next value is the seed's first.
  EXPECT_EQ(shuffle_tracks(nullptr, 0), 0);
  // If the empty call did not seed, this would be the third value of the sequence rather than the
  // first, as the one-entry shuffle has already drawn two.
  int after_empty = next_random();
  seed_random(static_cast<std::uint32_t>(fake::calendar));
  EXPECT_EQ(after_empty, next_random());
}

// All three runs start in the same order, so a difference between their results can come only from
// the seed.
TEST(Shuffle, CallsWithinOneSecondDrawTheSameValues) {
  fake::reset();
  Slots first(50), second(50), later(50);
  shuffle_tracks(first.slots.data(), 50);
  next_random();  // whatever came between, each call seeds anew
  shuffle_tracks(second.slots.data(), 50);
  EXPECT_EQ(first.order(), second.order());

  fake::calendar += 1;
  shuffle_tracks(later.slots.data(), 50);
  EXPECT_NE(first.order(), later.order());
}

// The explicit length keeps the last byte, a NUL, at which a bare literal would end.
const std::string MPEG_FRAME("\xFF\xFB\x90\x00", 4);

TEST(Audio, FilesAreToldByTheirFirstBytes) {
  struct Row {
    const char* name;
    std::string head;
    bool audio;
  };
  // The last rows show that 0xFF or a sync pattern is not enough: the header's other fields have
  // to be valid too. The Ogg and FLAC heads are bare literals and end at their first NUL, so four
  // bytes of signature suffice.
  const Row rows[] = {
      {"MP3 with an ID3v2 tag", std::string("ID3\x04\0\0\0\0\0\x10", 10), true},
      {"MPEG frame", MPEG_FRAME + "xxxx", true},
      {"MPEG 2.5 layer II", std::string("\xFF\xE4\x80\x00", 4), true},
      {"ADTS", std::string("\xFF\xF1\x50\x80\x02\x1F\xFC", 7), true},
      {"Ogg", "OggS\0\x02", true},
      {"FLAC", "fLaC\0\0\0\x22", true},
      {"MP4", std::string("\0\0\0\x20" "ftypM4A ", 12), true},
      {"a text line", "/srv/music/a.mp3\n", false},
      {"M3U", "#EXTM3U\n", false},
      {"byte-order mark", "\xEF\xBB\xBF" "a.mp3\n", false},
      {"0xFF then text", "\xFF" "abc", false},
      {"MPEG sync with a reserved version", std::string("\xFF\xEB\x90\x00", 4), false},
      {"MPEG sync with a bad bitrate", std::string("\xFF\xFB\xF0\x00", 4), false},
      {"MPEG sync with a reserved rate", std::string("\xFF\xFB\x9C\x00", 4), false},
      {"too short", "ID", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(looks_like_audio(reinterpret_cast<const unsigned char*>(row.head.data()), row.head.size()),
              row.audio);
  }
}

class Sources : public Playlist {
 protected:
  // Starts from a new TrackSource so that kind and seen of an earlier load do not carry over, and
  // empties the list first, as load_source expects. The source stays in the member for tests that
  // look at its kind or read it again.
  SourceRead load(const std::string& path, bool legacy = false) {
    source = TrackSource{};
    source.path = path;
    source.legacy = legacy;
    clear_playlist();
    return load_source(source);
  }
  void write_in(const std::string& name, const std::string& bytes) {
    // fopen creates no folders, so the parents come first: "music/a/02.mp2" needs music/a.
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    write_playlist(bytes, name);
  }
  TrackSource source;
};

TEST_F(Sources, AudioFileOrNulBytesAreNoPlaylistButTheLegacyRulesReadThemAsBefore) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string file;
    const char* refusal;
  };
  const Row rows[] = {
      {"MP3 given as the playlist", std::string("ID3\x04\0\0\0\0\0\0", 10) + MPEG_FRAME, "first.mp3", AUDIO_FILE_REFUSAL},
      {"bare MPEG audio", MPEG_FRAME + MPEG_FRAME, "list.txt", AUDIO_FILE_REFUSAL},
      {"Ogg named like a playlist", "OggS\0\x02\0\0", "list.m3u", AUDIO_FILE_REFUSAL},
      {"NUL in a plain list", std::string("a.mp3\nb\0.mp3\n", 13), "list.txt", NUL_BYTES_REFUSAL},
      {"NUL after 4096 lines", lines(4100) + std::string("\0", 1), "list.txt", NUL_BYTES_REFUSAL},
      {"NUL past an end-of-text mark", std::string("a.mp3\n\x1A\0junk", 11), "list.txt", NUL_BYTES_REFUSAL},
      {"NUL in an M3U", std::string("#EXTM3U\na.mp3\0\n", 15), "list.m3u", NUL_BYTES_REFUSAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = write_playlist(row.bytes, row.file);
    SourceRead read = load(path);
    EXPECT_EQ(read.count, -2);
    // Compares addresses, not text: refusal must be the very constant the header declares, or a
    // null pointer in the legacy check below.
    EXPECT_EQ(read.refusal, row.refusal);
    EXPECT_EQ(track_count, 0);
    read = load(path, true);
    EXPECT_EQ(read.refusal, nullptr);
    // Only the sign is checked, as the number of entries the old rules find in such bytes differs
    // from row to row.
    EXPECT_GE(read.count, 0) << "the legacy rules read it as text";
  }
}

TEST_F(Sources, PlainListKeeps4096EntriesAndSaysHowManyItHeld) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string file;
    bool legacy;
    int count;
    int found;  // 0: all kept
  };
  std::string m3u_5000 = "#EXTM3U\n" + lines(5000);
  // found is set only when a plain list was cut: 5000 lines give count 4096 and found 5000. The
  // legacy rules cut without reporting it, for M3U files too, and an M3U read without them keeps
  // all 5000.
  const Row rows[] = {
      {"4096 lines", lines(4096), "a.txt", false, 4096, 0},
      {"5000 lines", lines(5000), "b.txt", false, 4096, 5000},
      {"5000 lines, legacy rules", lines(5000), "c.txt", true, 4096, 0},
      {"M3U of 5000 entries", m3u_5000, "d.m3u", false, 5000, 0},
      {"M3U of 5000 entries, legacy rules", m3u_5000, "e.m3u", true, 4096, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SourceRead read = load(write_playlist(row.bytes, row.file), row.legacy);
    EXPECT_EQ(read.count, row.count);
    EXPECT_EQ(track_count, row.count);
    EXPECT_EQ(read.found, row.found);
    // Stops before back() is called on an empty vector, which would be undefined.
    ASSERT_GT(track_count, 0);
    // Names are numbered from 1, so the last one equals the count only if the first entries were
    // kept; M3U entries also carry the playlist's folder.
    EXPECT_EQ(entries().back(), (row.file.find(".m3u") != std::string::npos ? dir + "/" : "") +
                                    "track" + std::to_string(row.count) + ".mp3");
  }
}

TEST_F(Sources, ByteOrderMarkBeforeAPlainListIsDroppedExceptByTheLegacyRules) {
  std::string path = write_playlist("\xEF\xBB\xBF" "a.mp3\nb.mp3\n");
  load(path);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(entries(), (Entries{"a.mp3", "b.mp3"}));
  load(path, true);
  EXPECT_EQ(entries(), (Entries{"\xEF\xBB\xBF" "a.mp3", "b.mp3"}));
}

TEST_F(Sources, FolderPlaysItsAudioFilesFoundByContentInNameOrder) {
  const std::string mp3 = test_audio::frames(20);
  write_in("music/b.mp3", mp3);
  write_in("music/a/02.mp2", mp3);
  write_in("music/a/01 first.mp3", mp3);
  write_in("music/c.txt", "not audio\n");
  write_in("music/notes.mp3", "not audio either, whatever its name\n");
  write_in("music/cover.jpg", "\xFF\xD8\xFF\xE0");
  write_in("music/bare.flac", "fLaC\0\0\0\x22");  // audio, but none a stream can carry
  write_in("music/untitled", std::string("ID3\x03\0\0\0\0\0\0", 10) + mp3);  // no extension
  write_in("music/.hidden.mp3", mp3);
  write_in("music/deep/er/still/z.mp3", mp3);
  std::filesystem::create_directories(dir + "/music/empty");
  SourceRead read = load(dir + "/music");
  EXPECT_EQ(source.kind, SourceKind::FOLDER);
  EXPECT_EQ(read.count, 5);
  std::string m = dir + "/music/";
  // The order is that of whole paths, so files in subfolders stand among those of the top folder:
  // a/ comes before b.mp3 and deep/ after it. The hidden file is missing although its content is
  // audio.
  EXPECT_EQ(entries(), (Entries{m + "a/01 first.mp3", m + "a/02.mp2", m + "b.mp3", m + "deep/er/still/z.mp3",
                                m + "untitled"}));

  // Read again: a file added, one taken away.
  write_in("music/a/03.mp3", mp3);
  std::filesystem::remove(m + "b.mp3");
  std::vector<char*> fresh;
  // One file came and one went, so the count is 5 as before and only the names below tell the
  // readings apart. The track list stays as it was until adopt_playlist.
  EXPECT_EQ(read_source(source, &fresh).count, 5);
  adopt_playlist(&fresh);
  EXPECT_EQ(entries(), (Entries{m + "a/01 first.mp3", m + "a/02.mp2", m + "a/03.mp3", m + "deep/er/still/z.mp3",
                                m + "untitled"}));

  // load replaces source, so this has to follow the second reading above, which still needed the
  // music folder.
  EXPECT_EQ(load(dir + "/music/empty").count, 0) << "a folder without audio names no file";
  EXPECT_EQ(load(dir + "/music/empty", true).count, -2) << "the legacy rules read no folder";
}

TEST_F(Sources, DashReadsStandardInputOnce) {
  std::string path = write_playlist("#EXTM3U\n#EXTINF:1,x\n/srv/a.mp3\nb.mp3\n");
  // Redirects stdin for the whole process. "-" has no ending to go by, so the #EXTM3U line alone
  // selects the M3U rules, and it gives no folder to resolve b.mp3 against.
  ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
  SourceRead read = load("-");
  EXPECT_EQ(source.kind, SourceKind::STANDARD_INPUT);
  EXPECT_EQ(read.count, 2);
  EXPECT_EQ(entries(), (Entries{"/srv/a.mp3", "b.mp3"})) << "relative to the current folder";

  // Lets go of the list file, so that a later read of stdin in this process finds nothing.
  EXPECT_NE(std::freopen("/dev/null", "rb", stdin), nullptr);
}

// By the n * n rule this list would need 10000000000 draws; one per entry makes it 100000. No
// exact order is expected here: it must differ from the first one and, once sorted, hold every
// place exactly once.
TEST(Shuffle, ListsBeyondTheSlotsAreShuffledInOneDrawPerEntry) {
  fake::reset();
  Slots run(100000);
  EXPECT_EQ(shuffle_tracks(run.slots.data(), 100000), 0);
  std::vector<int> order = run.order();
  EXPECT_NE(order, identity(100000));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, identity(100000)) << "each entry once";
}

}  // namespace
