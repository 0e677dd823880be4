#include "pacing/pacing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "mpeg/mpeg.h"
#include "ogg/ogg_audio.h"
#include "pacing/test_audio.h"
#include "platform/fake.h"
#include "server_link/server_link.h"

namespace {

using test_audio::frames;
using test_audio::MPEG1_128K_MS;

// An ID3v2.4 tag whose body is `body`.
std::string id3v2_tag(const std::string& body) {
  std::string tag = "ID3\x04";
  tag += '\0';
  tag += '\0';
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((body.size() >> shift) & 0x7F);
  return tag + body;
}

// What a terminal's event line begins with: the status line blanked.
std::string clear_line() { return std::string("\r") + std::string(78, ' ') + "\r"; }

// A logged-in connection on the fake platform, with the pace clock started.
class Pacing : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    buffer_ms = 250;
    lead_ms = 0;
    window_bytes = DEFAULT_WINDOW_BYTES;
    stream_format = AudioFormat::MPEG;
    whole_files = true;
    catch_up_after_stall = false;
    clock_failure = 0;
    read_ahead_ms = DEFAULT_READ_AHEAD_MS;
    server_connection.socket = open_stream_socket(NetAddress{});
    restart_pace_clock();
  }
  void TearDown() override {
    clear_playlist();
    window_bytes = DEFAULT_WINDOW_BYTES;
    stream_format = AudioFormat::MPEG;
    whole_files = true;
  }

  const std::string& sent() { return fake::streams[0]; }

  // Streams one file holding data, with its console output.
  std::string stream(const std::string& data, const std::string& name = "track.mp3") {
    test_audio::set_tracks({test_audio::write_file(name, data)});
    testing::internal::CaptureStdout();
    stream_track(0);
    return testing::internal::GetCapturedStdout();
  }
};

TEST(PacingIndex, OutsideTheListPrintsNothing) {
  fake::reset();
  test_audio::set_tracks({"a.mp3"});
  for (int index : {-1, 1, 4096}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(stream_track(index), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  clear_playlist();
}

TEST_F(Pacing, MissingFileIsReported) {
  test_audio::set_tracks({"/nonexistent/track.mp3"});
  testing::internal::CaptureStdout();
  EXPECT_EQ(stream_track(0), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("\r") + std::string(78, ' ') + "\r1 - Playing file: /nonexistent/track.mp3\nError opening!\n");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Pacing, BlocksCarryTheStatusLineAndEveryByteInOrder) {
  // 40 frames, 1044.9 ms, in blocks of ten (261.2 ms). After each block the
  // thread sleeps until all but 3 ms of the audio handed over has played:
  // 258 ms after the first, then 261 ms as the 3 ms carry over.
  std::string data = frames(40);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data);
  const std::string blank = std::string("\r") + std::string(78, ' ') + "\r";
  EXPECT_NE(out.find(blank + "MPEG 1.0 Layer 3 (128 kbit/s), Position 4170 (25 %), Blocksize 4170"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Position 16680 (100 %), Blocksize 4170"), std::string::npos) << out;
  EXPECT_EQ(fake::sleeps, (std::vector<int>{258, 261, 261, 261}));
}

TEST_F(Pacing, TailOfTrackIsSentAtEndOfData) {
  struct Row {
    const char* name;
    int frames;
    int sleeps;  // full blocks; the tail goes out without a sleep
  };
  const Row rows[] = {{"shorter than one block (150 ms)", 6, 0},
                      {"one block and a tail", 15, 1},
                      {"three blocks and a tail", 33, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    std::string data = frames(row.frames);
    std::string out = stream(data);
    EXPECT_EQ(sent(), data);
    EXPECT_EQ(static_cast<int>(fake::sleeps.size()), row.sleeps);
    EXPECT_NE(out.find("Position " + std::to_string(data.size()) + " (100 %)"), std::string::npos)
        << out;
  }
}

TEST_F(Pacing, LastFrameRunningPastTheEndIsCutThere) {
  std::string data = frames(12);
  data.resize(data.size() - 100);  // cut inside the last frame
  stream(data);
  EXPECT_EQ(sent(), data);
}

TEST_F(Pacing, TagAndBadHeadersAreSentWithTheAudio) {
  // Text before the audio, and headers with the forbidden bitrate index 15
  // inside it: one line for the file, however many there are.
  const unsigned char forbidden[4] = {0xFF, 0xFB, 0xF0, 0x00};
  std::string data = "TAG-like text before the audio" + frames(3) + frames(1, forbidden, 100) +
                     frames(12) + frames(3, forbidden, 100) + frames(2);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data);
  EXPECT_EQ(out.find("bad mpeg header!\n"), out.rfind("bad mpeg header!\n")) << out;
  EXPECT_NE(out.find("bad mpeg header!\n"), std::string::npos) << out;
}

// The window is a bound on memory, not on what goes out: whatever its size,
// the same bytes, status lines and sleeps as with the file held whole.
TEST_F(Pacing, FramesAcrossWindowEdgesGoOutAsWithTheFileWhole) {
  const unsigned char forbidden[4] = {0xFF, 0xFB, 0xF0, 0x00};
  std::string cut = frames(30);
  cut.resize(cut.size() - 200);
  struct Row {
    const char* name;
    std::string data;
    std::vector<std::int64_t> windows;
  };
  // The tags' bodies are frames: were the walk to look inside, their playing
  // time would show in the sleeps.
  const Row rows[] = {
      {"frames back to back", frames(40), {16, 417, 418, 1000, 4099}},
      {"tag, junk and a bad header", id3v2_tag(frames(12)) + frames(20) + "junk\xFF\xFB" +
                                         frames(1, forbidden, 50) + frames(20),
       {16, 417, 1000, 4099}},
      {"last frame cut inside", cut, {16, 417, 1000}},
      // A window that ends inside a header: the search goes on from the
      // window's last three bytes, or the frame that header begins is lost.
      {"junk before the frames, a header cut by the window", std::string(13, '\x11') + frames(40),
       {16, 17, 18}},
      {"a tag of several MB", id3v2_tag(frames(6000)) + frames(40), {4099, 65536}},
  };
  for (const Row& row : rows) {
    SetUp();
    window_bytes = static_cast<std::int64_t>(row.data.size());
    const std::string whole_out = stream(row.data);
    const std::vector<int> whole_sleeps = fake::sleeps;
    const double whole_lead = lead_ms;
    EXPECT_EQ(sent(), row.data);
    for (std::int64_t window : row.windows) {
      SCOPED_TRACE(std::string(row.name) + ", window " + std::to_string(window));
      SetUp();
      window_bytes = window;
      std::string out = stream(row.data);
      EXPECT_TRUE(sent() == row.data) << sent().size() << " bytes of " << row.data.size();
      EXPECT_EQ(out, whole_out);
      EXPECT_EQ(fake::sleeps, whole_sleeps);
      EXPECT_DOUBLE_EQ(lead_ms, whole_lead);
    }
  }
}

TEST_F(Pacing, LeadingTagGoesOutWithTheFirstBlock) {
  std::string tag = id3v2_tag(frames(6000));  // 2.5 MB
  window_bytes = 65536;
  std::string out = stream(tag + frames(40));
  EXPECT_EQ(fake::sleeps, (std::vector<int>{258, 261, 261, 261}));  // as for the frames alone
  std::string first = "Position " + std::to_string(tag.size() + 4170) + " (";
  EXPECT_NE(out.find(first), std::string::npos) << out.substr(0, 300);
  EXPECT_NE(out.find("Blocksize " + std::to_string(tag.size() + 4170)), std::string::npos);
  EXPECT_EQ(out.find("bad mpeg header!"), std::string::npos);
}

// A block longer than the window goes out in pieces within one time-out
// for the whole block, not one per piece: a server that takes each piece
// slowly cannot hold the stream in one block for ever.
TEST_F(Pacing, BlockInPiecesHasOneTimeOutForTheWhole) {
  std::string tag = id3v2_tag(frames(6000));  // 2.5 MB: 39 pieces of the window and more
  window_bytes = 65536;
  fake::send_cost_ms = 1000;  // each piece takes a second to go
  stream(tag + frames(40));
  std::size_t pieces = (tag.size() + 4170 + 65535) / 65536;
  ASSERT_GT(fake::send_timeouts.size(), pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    SCOPED_TRACE("piece " + std::to_string(k));
    EXPECT_EQ(fake::send_timeouts[k], std::max(0, SEND_TIMEOUT_MS - 1000 * static_cast<int>(k)));
  }
  EXPECT_EQ(fake::send_timeouts[pieces], SEND_TIMEOUT_MS) << "the next block has its own";
}

// Free format (bitrate index 0): a frame runs to the next header of the same
// kind and plays its samples, as any frame does.
TEST_F(Pacing, FreeFormatFramesPlayTheirSamples) {
  const unsigned char free_format[4] = {0xFF, 0xFB, 0x00, 0x00};
  const unsigned char padded[4] = {0xFF, 0xFB, 0x02, 0x00};
  std::string data;
  for (int i = 0; i < 100; ++i) data += i % 3 == 2 ? frames(1, padded, 627) : frames(1, free_format, 626);
  // A false sync of the same kind inside a body, once the length is known.
  std::string with_false_sync = data;
  with_false_sync.replace(5 * 626 + 100, 4, reinterpret_cast<const char*>(free_format), 4);

  stream(frames(100));  // the same playing time in ordinary frames
  const std::vector<int> cbr_sleeps = fake::sleeps;
  const double cbr_lead = lead_ms;
  for (const std::string* row : {&data, &with_false_sync}) {
    SCOPED_TRACE(row == &data ? "free format" : "with a false sync");
    SetUp();
    std::string out = stream(*row);
    EXPECT_TRUE(sent() == *row);
    EXPECT_EQ(fake::sleeps, cbr_sleeps);
    EXPECT_NEAR(lead_ms, cbr_lead, 1e-6);
    EXPECT_EQ(out.find("bad mpeg header!"), std::string::npos) << out;
  }
}

// Headers with no frame between them are no audio: the file is skipped with
// one line, not one byte of it sent.
TEST_F(Pacing, HeadersWithoutPaceableAudioSendNothingAndTellOnce) {
  std::string run;
  for (int i = 0; i < 50000; ++i) run += std::string("\xFF\xFB\x00\x00", 4);
  std::string run_of_eight;
  for (int i = 0; i < 1000; ++i) run_of_eight += std::string("\xFF\xFB\x00\x00\0\0\0\0", 8);
  const unsigned char free_format[4] = {0xFF, 0xFB, 0x00, 0x00};
  struct Row {
    const char* name;
    std::string data;
  };
  const Row rows[] = {{"a run of bare headers", run},
                      {"headers eight bytes apart", run_of_eight},
                      {"one free-format header and no other", frames(1, free_format, 3000)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    std::string out = stream(row.data);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(fake::sleeps.empty());
    EXPECT_EQ(out, clear_line() + "1 - Skipped file: " + track_list[0] + ": no audio found in it\n");
    EXPECT_EQ(stream_track(0), TRACK_SKIPPED);
  }
}

TEST_F(Pacing, TitleIsShownAndGoesWithTheFirstBlockOnly) {
  // An ID3v2.3 tag with the title and the artist, then 40 frames: four blocks and a tail.
  std::string tag_frames = std::string("TIT2\0\0\0\5\0\0\0Song", 15) +
                           std::string("TPE1\0\0\0\5\0\0\0Band", 15);
  std::string tag = std::string("ID3\3\0\0\0\0\0", 9) + static_cast<char>(tag_frames.size()) + tag_frames;
  int before = posted_title_count();
  std::string out = stream(tag + frames(40), "tagged.mp3");
  EXPECT_NE(out.find("1 - Playing file: " + std::string(track_list[0]) + "\n   Title: Band - Song\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(posted_title_count(), before + 1);
  EXPECT_EQ(last_posted_title(), "Band - Song");

  // After a login the next track posts its own title with its first block;
  // a file without a tag is named by its file name.
  restart_pace_clock();
  out = stream(frames(12), "Untagged Song.mp3");
  const std::string file_title = "torvane_" + std::to_string(getpid()) + "_Untagged Song";
  EXPECT_NE(out.find("   Title: " + file_title + "\n"), std::string::npos) << out;
  EXPECT_EQ(posted_title_count(), before + 2);
  EXPECT_EQ(last_posted_title(), file_title);

  // A file that does not open has no title line and posts nothing.
  test_audio::set_tracks({"/nonexistent/gone.mp3"});
  testing::internal::CaptureStdout();
  stream_track(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Title:"), std::string::npos);
  EXPECT_EQ(posted_title_count(), before + 2);
}

// The title goes with the track's first block sent, not when the track
// opens: a tagged file with no audio, or whose first send fails, posts nothing.
TEST_F(Pacing, TitleIsPostedOnlyOnceTheFirstBlockHasGone) {
  std::string tag_frames = std::string("TIT2\0\0\0\5\0\0\0Song", 15);
  std::string tag = std::string("ID3\3\0\0\0\0\0", 9) + static_cast<char>(tag_frames.size()) + tag_frames;
  struct Row {
    const char* name;
    std::string data;
    int drops;  // sends that go before the connection fails; -1: none fails
    int posts;
  } rows[] = {
      {"no audio", tag + std::string(3000, 'x'), -1, 0},
      {"first send fails", tag + frames(40), 0, 0},
      {"first send goes, the second fails", tag + frames(40), 1, 1},
      {"whole track", tag + frames(40), -1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    if (row.drops >= 0) fake::drops = {row.drops};
    int before = posted_title_count();
    std::string out = stream(row.data, "posted.mp3");
    EXPECT_EQ(posted_title_count(), before + row.posts) << out;
  }
}

TEST_F(Pacing, FileWithoutAudioSendsNothing) {
  std::string out = stream(std::string(5000, 'x'));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(out.find("Position"), std::string::npos);
  stream("");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Pacing, KeyNEndsTheTrackAfterTheBlock) {
  fake::keys = {'x', 'N'};  // looked at after each block's sleep; 'x' is dropped
  std::string data = frames(50);
  stream(data);
  EXPECT_EQ(sent(), data.substr(0, 2 * 10 * 417));  // two blocks, no tail
  EXPECT_EQ(fake::sleeps.size(), 2u);
}

// A skip (SIGUSR1, or 'n' on the terminal) cuts the sleep after a block
// wherever it comes: with blocks of ten seconds, the next track begins at
// once, not at the block's end. What was sent stays charged as played.
TEST_F(Pacing, SkipCutsTheSleepWithinABlock) {
  buffer_ms = 10000;
  fake::skip_at_ms = 3000;  // three seconds into the first block's sleep
  std::string data = frames(1000);  // 26 s
  stream(data);
  const std::size_t first_block = static_cast<std::size_t>(10000 / MPEG1_128K_MS + 1) * 417;
  EXPECT_EQ(sent().size(), first_block);
  ASSERT_EQ(fake::sleeps.size(), 1u);
  EXPECT_EQ(fake::cut_sleeps, std::vector<int>{3000});
  EXPECT_EQ(fake::widened_ms, 3000);
  EXPECT_NEAR(lead_ms, static_cast<double>(first_block / 417) * MPEG1_128K_MS - 3000, 1e-6);
  EXPECT_FALSE(take_skip_request()) << "the skip was taken";
}

TEST_F(Pacing, FailedSendReportsTheKickAndDropsTheConnection) {
  fake::drops = {2};
  std::string data = frames(50);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data.substr(0, 2 * 10 * 417));
  EXPECT_NE(out.find("Blocksize 4170Server kicked us out, damn.\n"), std::string::npos) << out;
  EXPECT_EQ(server_connection.socket, -1);
  EXPECT_TRUE(fake::open_handles.empty());  // closed, not leaked
  // The failed block never played anywhere: its time is not counted, and
  // the lead is what it was after the last block sent.
  EXPECT_NEAR(lead_ms, 20 * MPEG1_128K_MS - (258 + 261), 1e-6);
}

// The block sizes shown in the status lines of out, in order.
std::vector<int> block_sizes(const std::string& out) {
  std::vector<int> sizes;
  for (std::size_t at = out.find("Blocksize "); at != std::string::npos; at = out.find("Blocksize ", at + 1)) {
    sizes.push_back(std::stoi(out.substr(at + 10)));
  }
  return sizes;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Pacing, TimeOwedBeyondABlockIsForgivenNotSentInABurst) {
  // The process is held up once (stopped, a stalled write) during the
  // fourth block's sleep: what it owes beyond one block is forgiven, with
  // one line, so no block carries more than two blocks' audio and a frame.
  struct Row {
    const char* name;
    int stall_ms;
    std::string told;  // the "Fell behind by" line, or none
    int after_stall;   // frames in the block after the stall: the debt kept, one block at most
  };
  const Row rows[] = {
      {"stopped for 30 s", 30000, "Fell behind by 29.7 s: going on at the normal pace, not catching up.\n", 20},
      // 397 ms owed, 147 of them forgiven: the next block makes up 250 ms.
      {"held up for a block and a half", 400, "Fell behind by 0.1 s: going on at the normal pace, not catching up.\n", 20},
      {"held up for less than a block: made up", 200, "", 18}};
  const std::string data = frames(300);  // 7.8 s
  // Two blocks and the frame that crosses the second's end.
  const int most = (static_cast<int>(2 * 250 / MPEG1_128K_MS) + 2) * test_audio::MPEG1_128K_LENGTH;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    fake::stall_at_sleep = 3;
    fake::stall_ms = row.stall_ms;
    std::string out = stream(data);
    EXPECT_EQ(sent(), data);
    for (int size : block_sizes(out)) EXPECT_LE(size, most);
    EXPECT_EQ(count_of(out, "Fell behind by "), row.told.empty() ? 0 : 1) << out;
    if (!row.told.empty()) {
      EXPECT_NE(out.find(row.told), std::string::npos) << out;
    }
    std::vector<int> sizes = block_sizes(out);
    ASSERT_GT(sizes.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], 10 * test_audio::MPEG1_128K_LENGTH) << "block " << i;
    EXPECT_EQ(sizes[4], row.after_stall * test_audio::MPEG1_128K_LENGTH) << "the block after the stall";
    // After the stall the stream keeps to the clock again: the time not made
    // up is all that separates the audio from the time elapsed.
    EXPECT_GE(lead_ms, -250.0);
    EXPECT_LE(lead_ms, 250.0 + MPEG1_128K_MS);
  }
}

// With the lead built up again (the HTTP logins, or --read-ahead), time
// owed beyond a block is made up 5 % faster than real time, at most as much
// as the read-ahead holds: the sleeps after the stall are shorter by that
// much, until it is made up, and no block carries more than two blocks'
// audio and a frame.
TEST_F(Pacing, TimeOwedIsMadeUpGentlyNotSentInABurst) {
  struct Row {
    const char* name;
    int stall_ms;
    int read_ahead_ms;
    std::string told;
    double made_up_ms;  // what the faster pace makes up in all
  };
  const Row rows[] = {
      {"stopped for 2 s", 2000, 10000,
       "Fell behind by 1.7 s: building the lead up again gently, 5 % faster than real time, 1.7 s of it in "
       "about 35 s.\n",
       1747},
      {"stopped for 30 s: the read-ahead's worth", 30000, 1000,
       "Fell behind by 29.7 s: building the lead up again gently, 5 % faster than real time, 1.0 s of it in "
       "about 20 s.\n",
       1000},
  };
  const std::string data = frames(2600);  // 68 s
  const int most = (static_cast<int>(2 * 250 / MPEG1_128K_MS) + 2) * test_audio::MPEG1_128K_LENGTH;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    catch_up_after_stall = true;
    read_ahead_ms = row.read_ahead_ms;
    fake::stall_at_sleep = 3;
    fake::stall_ms = row.stall_ms;
    std::string out = stream(data);
    EXPECT_EQ(sent(), data);
    EXPECT_EQ(count_of(out, "Fell behind by "), 1) << out;
    EXPECT_NE(out.find(row.told), std::string::npos) << out;
    for (int size : block_sizes(out)) EXPECT_LE(size, most);
    // The audio sent ran ahead of the clock by what was made up: all of the
    // time lost but a block, or the read-ahead's worth.
    double audio_ms = 2600 * MPEG1_128K_MS;
    double elapsed_ms = static_cast<double>(fake::widened_ms);
    double lost_ms = row.stall_ms;
    // Without the stall the stream ends a block's lead at most ahead of the
    // clock; the stall takes all of it back but what was made up.
    double ahead_ms = audio_ms - elapsed_ms;
    std::printf("%s: %.0f ms ahead at the end, %.0f ms without the stall\n", row.name, ahead_ms, ahead_ms + lost_ms);
    EXPECT_NEAR(ahead_ms + lost_ms - row.made_up_ms, 250.0, 100.0);
    EXPECT_GE(lead_ms, -250.0);
  }
}

// A sleep the system refuses returns at once: the program must not take it
// for time passed. Nothing more goes out after the block that the lead
// allowed, one line says why, and the connection is closed.
TEST_F(Pacing, FailingSleepSendsNothingMore) {
  fake::sleep_failure = EPERM;
  fake::sleeps_allowed = 50;  // a loop that kept asking would end the test here
  const std::string data = frames(300);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data.substr(0, 10 * 417)) << "the first block alone";
  EXPECT_EQ(clock_failure, EPERM);
  EXPECT_NE(out.find("The system refuses to let the program sleep (Operation not permitted)"), std::string::npos)
      << out;
  EXPECT_EQ(server_connection.socket, -1);
  EXPECT_EQ(stream_track(0), -2) << "and no track after it";
}

// A skip due within a sleep that the system refuses is no way round the
// refusal: the program still ends with its line, nothing more sent, and
// the skip never makes the wait look slept.
TEST_F(Pacing, FailingSleepEndsTheProgramThoughASkipIsDue) {
  fake::sleep_failure = EPERM;
  fake::sleeps_allowed = 50;
  fake::skip_at_ms = 100;
  const std::string data = frames(300);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data.substr(0, 10 * 417)) << "the first block alone";
  EXPECT_EQ(clock_failure, EPERM);
  EXPECT_TRUE(fake::cut_sleeps.empty());
  EXPECT_NE(out.find("The system refuses to let the program sleep"), std::string::npos) << out;
  EXPECT_EQ(stream_track(0), -2);
}

// The same file played again at once (a one-track list that loops, a
// next-command that names it twice) is a new request: the reader may still
// be leaving the last one, whose opening the stream has taken, and waiting
// for that opening again would hold the stream for ever.
TEST_F(Pacing, TheSameFileAgainAtOnceIsReadAgain) {
  const std::string data = frames(3);
  test_audio::set_tracks({test_audio::write_file("again.mp3", data)});
  testing::internal::CaptureStdout();
  for (int play = 0; play < 300; ++play) ASSERT_EQ(stream_track(0), 0) << "play " << play;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent().size(), 300 * data.size());
}

TEST_F(Pacing, CoverPictureInTheTagIsNotCountedAsAudio) {
  // 270 kB of noise in an ID3v2 tag, as a 300x300 cover picture is: full of
  // false frame syncs that would count seconds of phantom playing time.
  std::string tag_body(270000, '\0');
  unsigned seed = 12345;
  for (char& c : tag_body) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  std::string tag("ID3\x04\x00\x00", 6);  // version 2.4, no flags
  std::size_t size = tag_body.size();
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((size >> shift) & 0x7F));
  tag += tag_body;
  const std::string audio = frames(100);

  stream(audio, "plain.mp3");
  const std::vector<int> plain_sleeps = fake::sleeps;
  const double plain_lead = lead_ms;
  SetUp();
  std::string out = stream(tag + audio, "cover.mp3");
  EXPECT_EQ(sent(), tag + audio);
  EXPECT_EQ(fake::sleeps, plain_sleeps) << "the tag's bytes were paced as audio";
  EXPECT_NEAR(lead_ms, plain_lead, 1e-6);
  EXPECT_EQ(out.find("bad mpeg header!"), std::string::npos);
}

// Pacing over long runs: the lead (audio handed over minus time elapsed)
// must stay bounded whatever the sleeps really last, so the stream neither
// falls behind nor runs ahead of real time.
TEST_F(Pacing, AnHourOfAudioKeepsToTheClock) {
  struct Row {
    const char* name;
    MsCount clock_start;
    int sleep_overshoot_ms;
    int send_cost_ms;
  };
  const Row rows[] = {{"exact sleeps", 0, 0, 0},
                      {"sleeps that overshoot", 0, 3, 0},
                      {"slow sends", 0, 0, 40},
                      {"counter wrapping mid-run", 0xFFFFFFFFu - 1800000u, 1, 1}};
  const int frame_count = 138000;  // 3596.6 s
  const std::string data = frames(frame_count);
  const std::string path = test_audio::write_file("hour.mp3", data);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    fake::clock_ms = row.clock_start;
    fake::sleep_overshoot_ms = row.sleep_overshoot_ms;
    fake::send_cost_ms = row.send_cost_ms;
    restart_pace_clock();
    test_audio::set_tracks({path});
    testing::internal::CaptureStdout();
    stream_track(0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sent().size(), data.size());
    double audio_ms = frame_count * MPEG1_128K_MS;
    double elapsed_ms = static_cast<MsCount>(fake::clock_ms - row.clock_start);
    // The last full block was charged after its sleep; the tail (under one
    // block) went out at once. So elapsed lies within one block of the audio.
    EXPECT_LE(elapsed_ms, audio_ms + row.sleep_overshoot_ms + row.send_cost_ms);
    EXPECT_GE(elapsed_ms, audio_ms - 250 - MPEG1_128K_MS);
    // Only the tail's send is not charged yet: it waits for the next reading.
    EXPECT_NEAR(lead_ms, audio_ms - elapsed_ms, row.send_cost_ms + 1e-6);
  }
}

// The listeners' side never runs dry: the thread wakes 3 ms before the audio
// handed over has played, so a wake-up that late still sends in time. And it
// is never more than a block and a frame ahead.
TEST_F(Pacing, LeadStaysBetweenNothingAndABlockAndAFrame) {
  const std::string data = frames(2000);  // 52 s
  const std::string path = test_audio::write_file("lead.mp3", data);
  for (int overshoot : {0, 1, 2}) {
    for (int block : {100, 250, 1000}) {
      SCOPED_TRACE("sleeps " + std::to_string(overshoot) + " ms late, blocks of " +
                   std::to_string(block) + " ms");
      SetUp();
      buffer_ms = block;
      fake::sleep_overshoot_ms = overshoot;
      test_audio::set_tracks({path});
      testing::internal::CaptureStdout();
      stream_track(0);
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(sent(), data);
      double handed_ms = 0, lowest = 1e9, highest = -1e9;
      const MsCount first = fake::sent_at.front().first;
      for (const auto& [at, bytes] : fake::sent_at) {
        double elapsed = static_cast<MsCount>(at - first);
        if (handed_ms > 0) lowest = std::min(lowest, handed_ms - elapsed);
        handed_ms += static_cast<double>(bytes) / 417 * MPEG1_128K_MS;
        highest = std::max(highest, handed_ms - elapsed);
      }
      EXPECT_GE(lowest, 0.0);
      EXPECT_LT(highest, block + MPEG1_128K_MS);
    }
  }
}

TEST_F(Pacing, LeadCarriesFromTrackToTrack) {
  // Three 156 ms tracks: the first goes out whole at once as its tail; the
  // second completes a block with the time carried over from the first.
  std::string data = frames(6);
  for (int i = 0; i < 3; ++i) stream(data);
  EXPECT_EQ(sent(), data + data + data);
  EXPECT_EQ(fake::sleeps, std::vector<int>{258});
  EXPECT_NEAR(lead_ms, 18 * MPEG1_128K_MS - 258, 1e-6);
}

}  // namespace

namespace {

// An Ogg Vorbis file from ffmpeg: 2.4 s of stereo at 32 kHz.
std::string vorbis_file() {
  std::string path = testing::TempDir() + "torvane_" + std::to_string(getpid()) + "_pacing.ogg";
  std::string command = "ffmpeg -v error -y -f lavfi -i anoisesrc=r=32000:d=2.4 -ac 2 -c:a libvorbis '" + path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Pacing, OggPagesGoOutAtTheirGranulesPaceAndARepeatWithANewSerialNumber) {
  std::string data = vorbis_file();
  ASSERT_GT(data.size(), 1000u);
  std::string path = test_audio::write_file("twice.ogg", data);
  AudioFormat saved = stream_format;
  stream_format = AudioFormat::OGG_VORBIS;
  test_audio::set_tracks({path, path});
  ogg_links_sent = {};
  testing::internal::CaptureStdout();
  stream_track(0);
  stream_track(1);
  std::string out = testing::internal::GetCapturedStdout();
  stream_format = saved;

  ASSERT_EQ(sent().size(), 2 * data.size()) << out;
  EXPECT_EQ(sent().substr(0, data.size()), data);
  // The second differs in each page's serial number and CRC alone.
  std::string second = sent().substr(data.size());
  for (std::size_t at = 0; at < data.size();) {
    OggPage page;
    ASSERT_EQ(find_ogg_page(reinterpret_cast<const unsigned char*>(second.data()) + at,
                            static_cast<std::int64_t>(data.size() - at), true, &page),
              OggFind::PAGE);
    ASSERT_EQ(page.offset, 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(page.length); ++i) {
      bool rewritten = (i >= 14 && i < 18) || (i >= 22 && i < 26);
      if (!rewritten) {
        ASSERT_EQ(second[at + i], data[at + i]) << "page at " << at << ", byte " << i;
      }
    }
    EXPECT_NE(second.substr(at + 14, 4), data.substr(at + 14, 4));
    at += static_cast<std::size_t>(page.length);
  }
  // Sent and slept: twice the last granule at 32 kHz, to the microsecond.
  OggPage first;
  read_ogg_header(reinterpret_cast<const unsigned char*>(data.data()), 64, &first);
  std::int64_t last = last_ogg_granule(reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<std::int64_t>(data.size()), first.serial);
  EXPECT_EQ(last, 2.4 * 32000);
  EXPECT_NEAR(lead_ms + static_cast<double>(fake::widened_ms), 2 * last * 1000.0 / 32000, 0.001);
  EXPECT_NE(out.find("Ogg Vorbis 32000 Hz, 2 channels, Position"), std::string::npos) << out;
  EXPECT_EQ(out.find("Bad Ogg page"), std::string::npos) << out;
}

// The pages of bytes as (first, last, serial, granule), each checked whole.
struct SentPage {
  bool first;
  bool last;
  std::uint32_t serial;
  std::int64_t granule;
};
std::vector<SentPage> sent_pages(const std::string& bytes) {
  std::vector<SentPage> found;
  for (std::size_t at = 0; at < bytes.size();) {
    OggPage page;
    if (find_ogg_page(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                      static_cast<std::int64_t>(bytes.size() - at), true, &page) != OggFind::PAGE ||
        page.offset != 0) {
      ADD_FAILURE() << "no page at " << at;
      break;
    }
    found.push_back({page.first, page.last, page.serial, page.granule});
    at += static_cast<std::size_t>(page.length);
  }
  return found;
}

TEST_F(Pacing, FlacTracksOfOneFormatGoOnInOneStreamEndedBeforeTheConnectionCloses) {
  std::string path = testing::TempDir() + "torvane_" + std::to_string(getpid()) + "_pacing.oga";
  std::string command =
      "ffmpeg -v error -y -f lavfi -i anoisesrc=r=32000:d=1.5 -ac 2 -c:a flac -f ogg '" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  AudioFormat saved = stream_format;
  stream_format = AudioFormat::OGG_FLAC;
  test_audio::set_tracks({path, path});
  ogg_links_sent = {};
  testing::internal::CaptureStdout();
  stream_track(0);
  stream_track(1);
  std::size_t two_plays = sent().size();
  end_stream();
  std::size_t ended = sent().size();
  begin_stream();  // a new login
  stream_track(0);
  std::string out = testing::internal::GetCapturedStdout();
  stream_format = saved;

  std::vector<SentPage> stream = sent_pages(sent().substr(0, ended));
  ASSERT_GT(stream.size(), 4u);
  EXPECT_EQ(ended - two_plays, static_cast<std::size_t>(OGG_EOS_PAGE_BYTES));
  for (std::size_t i = 0; i < stream.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stream[i].first, i == 0);
    EXPECT_EQ(stream[i].last, i + 1 == stream.size());
    EXPECT_EQ(stream[i].serial, stream[0].serial);
  }
  EXPECT_EQ(stream.back().granule, 2 * 48000);
  // Paced as two plays, to the microsecond.
  EXPECT_NEAR(lead_ms + static_cast<double>(fake::widened_ms), 3000 + 1500, 0.001);
  // After the new login the track begins with its own headers again.
  std::vector<SentPage> again = sent_pages(sent().substr(ended));
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again[0].first);
  EXPECT_EQ(again.back().granule, 48000);
  EXPECT_FALSE(again.back().last);
  EXPECT_EQ(out.find("Bad Ogg page"), std::string::npos) << out;
}

// A skip in the middle of an Ogg track ends its link with a last page made
// for it, sent at once: the next track's link follows an ended one.
TEST_F(Pacing, SkipEndsAnOggLinkWithItsLastPage) {
  std::string data = vorbis_file();
  AudioFormat saved = stream_format;
  stream_format = AudioFormat::OGG_VORBIS;
  ogg_links_sent = {};
  fake::keys = {'n'};  // after the first block's sleep
  std::string out = stream(data, "skipped.ogg");
  stream_format = saved;
  const std::string& got = sent();
  ASSERT_GT(got.size(), static_cast<std::size_t>(OGG_LAST_PAGE_BYTES));
  ASSERT_LT(got.size(), data.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(got.data());
  std::int64_t size = static_cast<std::int64_t>(got.size());
  std::int64_t at = 0;
  OggPage page;
  std::int64_t last_granule = -1;
  while (at < size - OGG_LAST_PAGE_BYTES) {
    ASSERT_EQ(find_ogg_page(bytes + at, size - at, true, &page), OggFind::PAGE);
    ASSERT_EQ(page.offset, 0);
    EXPECT_FALSE(page.last);
    if (page.granule >= 0) last_granule = page.granule;
    at += page.length;
  }
  EXPECT_EQ(got.substr(0, static_cast<std::size_t>(at)), data.substr(0, static_cast<std::size_t>(at)));
  ASSERT_EQ(find_ogg_page(bytes + at, size - at, true, &page), OggFind::PAGE);
  EXPECT_EQ(page.length, OGG_LAST_PAGE_BYTES);
  EXPECT_TRUE(page.last);
  EXPECT_EQ(page.granule, last_granule);
  EXPECT_EQ(fake::sleeps.size(), 1u) << out;
}

}  // namespace

namespace {

// count ADTS frames of AAC LC at 44100 Hz, each of length bytes.
std::string adts_frames(int count, int length = 300) {
  std::string data;
  for (int i = 0; i < count; ++i) {
    unsigned char header[7];
    write_adts_header(2, 4, 2, length - 7, header);
    data.append(reinterpret_cast<const char*>(header), 7);
    for (int j = 7; j < length; ++j) data.push_back(static_cast<char>((i + j) % 199));
  }
  return data;
}

std::string tags_around(const std::string& audio) {
  std::string ape_items = "Title\0Tagged";
  std::string ape_footer = "APETAGEX";
  for (std::uint32_t v : {2000u, static_cast<std::uint32_t>(ape_items.size() + 32), 1u, 0u})
    for (int i = 0; i < 4; ++i) ape_footer += static_cast<char>((v >> (8 * i)) & 0xFF);
  ape_footer += std::string(8, '\0');
  return id3v2_tag(std::string(20000, '\xFF')) + audio + ape_items + ape_footer + "TAG" +
         std::string(125, 'x');
}

}  // namespace

// On the HTTP login the audio alone goes out: a leading ID3v2 tag, trailing
// APE and ID3v1 tags and bytes between frames are left out, and the pace is
// the frames' own. Sent whole (the legacy login, --keep-tags), every byte.
TEST_F(Pacing, TagsStayOutUnlessFilesGoWhole) {
  struct Row {
    const char* name;
    AudioFormat format;
    std::string audio;
  };
  const Row rows[] = {{"MPEG", AudioFormat::MPEG, frames(40)}, {"ADTS", AudioFormat::ADTS, adts_frames(60)}};
  for (const Row& row : rows) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (whole ? ", whole" : ", audio alone"));
      SetUp();
      stream_format = row.format;
      stream(row.audio);
      const std::vector<int> bare_sleeps = fake::sleeps;
      SetUp();
      stream_format = row.format;
      whole_files = whole;
      std::string file = tags_around(row.audio.substr(0, row.audio.size() / 2) + "junk" +
                                     row.audio.substr(row.audio.size() / 2));
      EXPECT_EQ(stream(file).find("Skipped"), std::string::npos);
      if (whole) {
        EXPECT_TRUE(sent() == file) << sent().size() << " of " << file.size();
      } else {
        EXPECT_TRUE(sent() == row.audio) << sent().size() << " of " << row.audio.size();
      }
      EXPECT_EQ(fake::sleeps, bare_sleeps);
    }
  }
}

// An encoder's information frame (lame's "Info" or "Xing", "VBRI") holds
// no audio: on the HTTP login it stays on the disk, as tags do, in the
// file's first frame or after a tag in its middle; sent whole it goes out.
TEST_F(Pacing, InformationFramesStayOnTheDiskUnlessFilesGoWhole) {
  auto information = [](const char* name, int at) {
    std::string frame = frames(1);
    frame.replace(static_cast<std::size_t>(at), 4, name);
    return frame;
  };
  const std::string audio = frames(20);
  struct Row {
    const char* name;
    std::string file;
    std::string audio;
  };
  const Row rows[] = {
      {"Info first", information("Info", 36) + audio, audio},
      {"Xing first", information("Xing", 36) + audio, audio},
      {"VBRI first", information("VBRI", 36) + audio, audio},
      {"a second file joined, its tag and Xing frame", audio + id3v2_tag(frames(3)) + information("Xing", 36) + audio,
       audio + audio},
  };
  for (const Row& row : rows) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (whole ? ", whole" : ", audio alone"));
      SetUp();
      whole_files = whole;
      stream(row.file);
      if (whole) {
        EXPECT_TRUE(sent() == row.file) << sent().size() << " of " << row.file.size();
      } else {
        EXPECT_TRUE(sent() == row.audio) << sent().size() << " of " << row.audio.size();
      }
    }
  }
}

// A last frame cut short runs into a trailing ID3v1 tag: on the HTTP login
// it ends where the tag begins, and not one byte of the tag goes out.
TEST_F(Pacing, ACutLastFrameEndsWhereATrailingTagBegins) {
  const std::string tag = "TAG" + std::string(125, 'x');
  struct Row {
    const char* name;
    AudioFormat format;
    std::string audio;
  };
  std::string mpeg = frames(12);
  std::string adts = adts_frames(12);
  const Row rows[] = {{"MPEG", AudioFormat::MPEG, mpeg.substr(0, mpeg.size() - 200)},
                      {"ADTS", AudioFormat::ADTS, adts.substr(0, adts.size() - 200)}};
  for (const Row& row : rows) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (whole ? ", whole" : ", audio alone"));
      SetUp();
      stream_format = row.format;
      whole_files = whole;
      stream(row.audio + tag);
      if (whole) {
        EXPECT_TRUE(sent() == row.audio + tag) << sent().size();
      } else {
        EXPECT_TRUE(sent() == row.audio) << sent().size() << " of " << row.audio.size();
      }
    }
  }
}

// ADTS frames play 1024 samples each at the header's rate: 60 frames of
// 23.2 ms in blocks of eleven (255.4 ms) and a tail.
TEST_F(Pacing, AdtsFramesKeepTheirPace) {
  stream_format = AudioFormat::ADTS;
  std::string data = adts_frames(60);
  std::string out = stream(data);
  EXPECT_TRUE(sent() == data);
  EXPECT_EQ(fake::send_counts[0], 6);
  EXPECT_EQ(fake::sleeps.size(), 5u);
  EXPECT_NEAR(lead_ms + static_cast<double>(fake::widened_ms), 60 * 1024 * 1000.0 / 44100, 1.0);
  EXPECT_NE(out.find("AAC LC 44100 Hz, 2 channels (ADTS), Position 3300 (18 %), Blocksize 3300"),
            std::string::npos)
      << out;
}

// A track of another format than the stream's, or of no audio, is skipped
// with one line: not one byte of it goes out, and no time passes.
TEST_F(Pacing, TracksOfAnotherFormatAreSkippedWithOneLine) {
  struct Row {
    const char* name;
    AudioFormat stream;
    std::string data;
    const char* what;
  };
  const Row rows[] = {
      {"ADTS in an MPEG stream", AudioFormat::MPEG, adts_frames(20), "AAC (ADTS), and the stream is MPEG audio"},
      {"MPEG in an ADTS stream", AudioFormat::ADTS, frames(20), "MPEG audio, and the stream is AAC (ADTS)"},
      {"FLAC", AudioFormat::MPEG, "fLaC" + frames(20), "FLAC outside Ogg, which Icecast streams in Ogg only"},
      {"text", AudioFormat::ADTS, std::string(3000, 'x'), "text, no audio"},
      {"empty", AudioFormat::MPEG, "", "an empty file, nothing to stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    stream_format = row.stream;
    int before = posted_title_count();
    std::string out = stream(row.data);
    EXPECT_EQ(out, clear_line() + "1 - Skipped file: " + track_list[0] + ": " + row.what + "\n");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(fake::sleeps.empty());
    EXPECT_EQ(posted_title_count(), before);
  }
}
