#include "playlist/playlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fake.h"

namespace {

using Entries = std::vector<std::string>;

// Each test gets its own directory: ctest runs tests side by side.
class Playlist : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    clear_playlist();
    std::string pattern = testing::TempDir() + "playlist_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    clear_playlist();
    std::filesystem::remove_all(dir);
  }

  std::string write_playlist(const std::string& bytes) {
    std::string path = dir + "/list" + std::to_string(files++) + ".txt";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
  }

  static Entries entries() { return Entries(track_list, track_list + track_count); }

  std::string dir;
  int files = 0;
};

std::string lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "track" + std::to_string(i) + ".mp3\n";
  return text;
}

Entries numbered(int count) {
  Entries names;
  for (int i = 1; i <= count; ++i) names.push_back("track" + std::to_string(i) + ".mp3");
  return names;
}

TEST_F(Playlist, FileBecomesEntriesAsATextModeReadDeliversIt) {
  const std::string x249(249, 'x');
  const std::string x248(248, 'x');
  struct Row {
    const char* name;
    std::string bytes;
    Entries expected;
  };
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
    int result = load_playlist(write_playlist(row.bytes).c_str());
    EXPECT_EQ(result, static_cast<int>(row.expected.size()));
    EXPECT_EQ(track_count, static_cast<int>(row.expected.size()));
    EXPECT_EQ(entries(), row.expected);
  }
}

TEST_F(Playlist, FileThatCannotBeOpenedGivesMinusTwo) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_playlist((dir + "/missing.txt").c_str()), -2);
  EXPECT_LE(load_playlist(dir.c_str()), 0) << "a directory yields no entry";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(track_count, 0);
}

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
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  };
  int n = static_cast<int>(run.size());
  for (long long i = 0; i < static_cast<long long>(n) * n; ++i) {
    int a = next() % n;
    int b = next() % n;
    std::swap(run[a], run[b]);
  }
  return run;
}

// A run of n distinct entries; the pointers' targets name their first place.
struct Slots {
  explicit Slots(int n) {
    for (int i = 0; i < n; ++i) names.push_back(std::to_string(i));
    for (std::string& name : names) slots.push_back(name.data());
  }
  std::vector<int> order() const {
    std::vector<int> places;
    for (char* slot : slots) places.push_back(std::atoi(slot));
    return places;
  }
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
    std::sort(kept.begin(), kept.end());
    std::vector<char*> first;
    for (std::string& name : run.names) first.push_back(name.data());
    std::sort(first.begin(), first.end());
    EXPECT_EQ(kept, first);
    if (row.n > 2) {
      EXPECT_NE(run.order(), identity(row.n)) << "the order should change";
    }
  }
}

TEST(Shuffle, OneEntryStaysAndNoneDrawsNothing) {
  fake::reset();
  Slots one(1);
  seed_random(99);
  EXPECT_EQ(shuffle_tracks(one.slots.data(), 1), 0);
  EXPECT_EQ(one.order(), identity(1));

  // n = 0 reseeds but draws nothing: the next value is the seed's first.
  EXPECT_EQ(shuffle_tracks(nullptr, 0), 0);
  int after_empty = next_random();
  seed_random(static_cast<std::uint32_t>(fake::calendar));
  EXPECT_EQ(after_empty, next_random());
}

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

}  // namespace
