// The state file's text and where playing resumes from it.
#include "playlist/playlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks that state texts survive a round trip, that damaged or foreign texts are refused, and
// that resuming picks the right track. The first two tests pass their texts through this helper,
// which hands a string to parse_state as bytes with its exact length. The resuming test instead
// fills the global track list through a fixture and calls resume_point directly, without any text.
bool parse(const std::string& text, PlayState* state) {
  return parse_state(reinterpret_cast<const unsigned char*>(text.data()), text.size(), state);
}

TEST(State, TextReadsBackAndEveryCutIsRefused) {
  PlayState plain{"/srv/radio/list", 17, "/srv/music/x.mp3", false, {}};
  // A backslash, LF and CR in one name. If the LF were written unescaped, the count of lines below
  // would be one too high.
  PlayState shuffled{"/srv/radio/a b.m3u", 1, "odd\\name\nwith\rbreaks.mp3", true, {2, 0, 1}};
  // Must come back as shuffled with no order, which works only if the empty order line is written.
  PlayState empty_order{"/l", 1, "", true, {}};
  // Within the file: its position and the file as it was, to the nanosecond.
  PlayState within{"/l", 3, "/m/y.mp3", false, {}, 123456, 9000000, 1767225600123456789};
  for (const PlayState& state : {plain, shuffled, empty_order, within}) {
    SCOPED_TRACE(state.file);
    std::string text = state_text(state);
    // Five lines are the first line, playlist, entry, file and end. A shuffled state adds its
    // order line, and a known file size adds three more, so within comes to eight.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), (state.shuffled ? 6 : 5) + (state.file_size >= 0 ? 3 : 0))
        << "one value a line";
    PlayState read;
    ASSERT_TRUE(parse(text, &read)) << text;
    EXPECT_EQ(read.playlist, state.playlist);
    EXPECT_EQ(read.entry, state.entry);
    EXPECT_EQ(read.file, state.file);
    EXPECT_EQ(read.shuffled, state.shuffled);
    EXPECT_EQ(read.order, state.order);
    EXPECT_EQ(read.position, state.position);
    EXPECT_EQ(read.file_size, state.file_size);
    EXPECT_EQ(read.file_modified_ns, state.file_modified_ns);
    // The longest cut drops only the final LF, and even that must be refused. The values put into
    // part beforehand show that a refused text does not touch the caller's state.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      PlayState part{"kept", 9, "kept", false, {}};
      EXPECT_FALSE(parse(text.substr(0, cut), &part)) << "cut at " << cut;
      EXPECT_EQ(part.file, "kept");
    }
  }
  // Fixes the exact text, since a round trip alone would still pass if writer and reader changed
  // together.
  EXPECT_EQ(state_text(plain), "torvane-state 1\nplaylist=/srv/radio/list\nentry=17\nfile=/srv/music/x.mp3\nend\n");
}

TEST(State, TextsThatAreNoStateAreRefused) {
  // Has no entry or file, so each row built on it supplies or omits these itself.
  const std::string head = "torvane-state 1\nplaylist=/l\n";
  // The rows fail at different checks. The CR LF text already fails at its first line, which keeps
  // its CR and so does not match. The file time one above the largest 64-bit value has a permitted
  // length and is stopped by the overflow check at its last digit.
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  } rows[] = {
      {"whole", head + "entry=2\nfile=/a\nend\n", true},
      {"unknown keys and lines passed over", head + "later=1\nno equals\nentry=2\nfile=/a\nend\n", true},
      {"other first line", "torvane-state 2\nplaylist=/l\nentry=2\nfile=/a\nend\n", false},
      {"no playlist", "torvane-state 1\nentry=2\nfile=/a\nend\n", false},
      {"no entry", head + "file=/a\nend\n", false},
      {"no file", head + "entry=2\nend\n", false},
      {"entry zero", head + "entry=0\nfile=/a\nend\n", false},
      {"entry negative", head + "entry=-1\nfile=/a\nend\n", false},
      {"entry not a number", head + "entry=2x\nfile=/a\nend\n", false},
      {"entry too large", head + "entry=99999999999\nfile=/a\nend\n", false},
      {"a position", head + "entry=2\nfile=/a\nposition=0\nfile-size=10\nfile-time=9223372036854775807\nend\n", true},
      {"a position not a number", head + "entry=2\nfile=/a\nposition=-1\nend\n", false},
      {"a file time beyond 64 bits", head + "entry=2\nfile=/a\nfile-time=9223372036854775808\nend\n", false},
      {"order with a word", head + "entry=2\nfile=/a\norder=1 x\nend\n", false},
      {"order with two spaces", head + "entry=2\nfile=/a\norder=1  0\nend\n", false},
      {"order too large a number", head + "entry=2\nfile=/a\norder=4194304\nend\n", false},
      {"lines after the end", head + "entry=2\nfile=/a\nend\nentry=3\n", false},
      {"CR LF", "torvane-state 1\r\nplaylist=/l\r\nentry=2\r\nfile=/a\r\nend\r\n", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlayState state;
    EXPECT_EQ(parse(row.text, &state), row.accepted);
  }
}

// Works on the global track list, which is cleared before each fill and after each test so that
// tracks from one row or test do not reach the next.
class Resuming : public testing::Test {
 protected:
  void TearDown() override { clear_playlist(); }
  void list(const std::vector<std::string>& files) {
    clear_playlist();
    // strdup gives each entry its own copy, so the list does not point into the caller's strings.
    for (const std::string& file : files) track_list.push_back(strdup(file.c_str()));
    // resume_point goes by track_count and not by the size of track_list, so the two must be set
    // together.
    track_count = static_cast<int>(track_list.size());
  }
};

TEST_F(Resuming, AfterTheEntryByNameOrFromTheTop) {
  // entry counts from 1, while after and next are indexes from 0. In the row with b twice, entry 3
  // starts the search at index 2, finds x there and then b at 3, so next is 4; the b at index 0
  // would be reached only after wrapping.
  struct Row {
    const char* name;
    std::vector<std::string> files;
    int entry;
    const char* file;
    Resume::How how;
    int after, next;
  } rows[] = {
      {"the same list", {"a", "b", "c", "d"}, 2, "b", Resume::AT_ENTRY, 1, 2},
      {"the last entry: the first next", {"a", "b", "c"}, 3, "c", Resume::AT_ENTRY, 2, 0},
      {"an entry put in before it", {"new", "a", "b", "c"}, 2, "b", Resume::BY_NAME, 2, 3},
      {"the list shorter", {"c", "b"}, 4, "b", Resume::BY_NAME, 1, 0},
      {"twice in the list: the one after its place", {"b", "a", "x", "b", "c"}, 3, "b", Resume::BY_NAME, 3, 4},
      {"gone", {"a", "c"}, 2, "b", Resume::GONE, -1, 0},
      {"an entry past the end, gone", {"a"}, 9, "z", Resume::GONE, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    list(row.files);
    Resume resume = resume_point(PlayState{"/l", row.entry, row.file, false, {}});
    EXPECT_EQ(resume.how, row.how);
    EXPECT_EQ(resume.after, row.after);
    EXPECT_EQ(resume.next, row.next);
  }
  // With no tracks resume_point returns early, before the remainder by track_count could divide by
  // zero.
  list({});
  EXPECT_EQ(resume_point(PlayState{"/l", 1, "a", false, {}}).next, 0);
}

}  // namespace
