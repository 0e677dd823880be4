#include "pacing/pacing.h"

#include <gtest/gtest.h>

#include <string>

#include "mpeg/mpeg.h"
#include "pacing/test_audio.h"
#include "platform/fake.h"
#include "server_link/server_link.h"

namespace {

using test_audio::frames;
using test_audio::MPEG1_128K_MS;

// A logged-in connection on the fake platform, with the pace clock started.
class Pacing : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    buffer_ms = 250;
    lead_ms = 0;
    server_connection.socket = open_stream_socket(NetAddress{});
    restart_pace_clock();
  }
  void TearDown() override { clear_playlist(); }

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
            "\r" + std::string(78, ' ') + "\r1 - Playing file: /nonexistent/track.mp3\nError opening!\n");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Pacing, BlocksCarryTheStatusLineAndEveryByteInOrder) {
  // 40 frames, 1042.5 ms: blocks end at frames 10, 20, 29 and 39 as the
  // lead carries over; the last frame is the tail.
  std::string data = frames(40);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data);
  const std::string blank = "\r" + std::string(78, ' ') + "\r";
  EXPECT_NE(out.find(blank + "MPEG 1.0 Layer 3 (128 kbit/s), Position 4170 (25 %), Blocksize 4170"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Position 16680 (100 %), Blocksize 417"), std::string::npos) << out;
  // A sleep after each full block, none after the tail.
  EXPECT_EQ(fake::sleeps, (std::vector<int>{250, 250, 250, 250}));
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
  // A tag of text before the audio, and a free-format header (bitrate index 0) inside it.
  const unsigned char free_format[4] = {0xFF, 0xFB, 0x00, 0x00};
  std::string data = "TAG-like text before the audio" + frames(3) +
                     frames(1, free_format, 100) + frames(12);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data);
  EXPECT_NE(out.find("bad mpeg header!\n"), std::string::npos) << out;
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

TEST_F(Pacing, FailedSendReportsTheKickAndDropsTheConnection) {
  fake::drops = {2};
  std::string data = frames(50);
  std::string out = stream(data);
  EXPECT_EQ(sent(), data.substr(0, 2 * 10 * 417));
  EXPECT_NE(out.find("Blocksize 3753Server kicked us out, damn.\n"), std::string::npos) << out;
  EXPECT_EQ(server_connection.socket, -1);
  EXPECT_TRUE(fake::open_handles.empty());  // closed, not leaked
  // The failed block's playing time stays in the lead, for the next connection's first block.
  EXPECT_GE(lead_ms, 250.0);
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

TEST_F(Pacing, LeadCarriesFromTrackToTrack) {
  // Three 156 ms tracks: the first goes out whole at once as its tail; the
  // second completes a block with the time carried over from the first.
  std::string data = frames(6);
  for (int i = 0; i < 3; ++i) stream(data);
  EXPECT_EQ(sent(), data + data + data);
  EXPECT_EQ(fake::sleeps, std::vector<int>{250});
  EXPECT_NEAR(lead_ms, 18 * MPEG1_128K_MS - 250, 1e-6);
}

}  // namespace
