#include "control/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pacing/pacing.h"
#include "pacing/test_audio.h"
#include "platform/fake.h"
#include "server_link/server_link.h"

namespace {

using test_audio::frames;

const std::string LOGIN_END = "icy-br:128\n\n";

class PassLoop : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    buffer_ms = 250;
    lead_ms = 0;
    server_connection = Connection{};
  }
  void TearDown() override { clear_playlist(); }

  // Tracks of 20, 40, 60 ... frames (0.5 s, 1 s, 1.5 s ...), each with its own bytes.
  void make_tracks(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      tracks.push_back(frames(20 + 20 * i));
      tracks.back()[5] = static_cast<char>('a' + i);  // tell the tracks apart
      paths.push_back(test_audio::write_file("pass" + std::to_string(i) + ".mp3", tracks.back()));
    }
    test_audio::set_tracks(paths);
  }

  int run(bool loop, const std::string& mount = "") {
    testing::internal::CaptureStdout();
    int status = -100;
    try {
      CommandLine line;
      line.target.host = "radio.example";
      line.target.mount = mount;
      line.password = "secret";
      line.loop = loop;
      status = run_passes(line);
    } catch (const fake::Stopped&) {
    }
    out = testing::internal::GetCapturedStdout();
    return status;
  }

  // The audio a connection carried, after its login lines.
  std::string audio(std::size_t connection) {
    const std::string& stream = fake::streams.at(connection);
    std::size_t start = stream.find(LOGIN_END);
    return start == std::string::npos ? "" : stream.substr(start + LOGIN_END.size());
  }

  int count(const std::string& text) {
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  std::vector<std::string> tracks;
  std::string out;
};

TEST_F(PassLoop, OnePassStreamsEveryTrackThenClosesWithStatusZero) {
  make_tracks(3);
  EXPECT_EQ(run(false), 0);
  ASSERT_EQ(fake::streams.size(), 1u);
  EXPECT_EQ(audio(0), tracks[0] + tracks[1] + tracks[2]);
  EXPECT_TRUE(fake::open_handles.empty());
}

TEST_F(PassLoop, FirstLoginFailingEndsWithMinusTen) {
  make_tracks(1);
  fake::connects_to_fail = 1;
  EXPECT_EQ(run(false), -10);
  EXPECT_EQ(count("Playing file"), 0);
  EXPECT_TRUE(fake::open_handles.empty());
}

// The login is six sends: the password line and five header lines.
constexpr int LOGIN_SENDS = 6;

bool is_prefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

TEST_F(PassLoop, KickedOutMidTrackLogsInAgainAfterTheTrack) {
  make_tracks(3);
  fake::drops = {LOGIN_SENDS + 1};  // the first connection fails its second block
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(count("Server kicked us out, damn.\n"), 1);
  ASSERT_EQ(fake::streams.size(), 2u);
  EXPECT_TRUE(is_prefix(audio(0), tracks[0]));
  EXPECT_LT(audio(0).size(), tracks[0].size());
  EXPECT_EQ(audio(1), tracks[1] + tracks[2]);  // the next track whole, on the new connection
  EXPECT_EQ(std::count(fake::sleeps.begin(), fake::sleeps.end(), RECONNECT_WAIT_MS), 1);
  EXPECT_TRUE(fake::open_handles.empty());
}

TEST_F(PassLoop, FailedReconnectionFailsTheNextTrackAndEndsWithMinusEleven) {
  make_tracks(2);
  fake::drops = {LOGIN_SENDS + 1};
  fake::replies = {"OK2", "ERROR", "ERROR"};  // both logins after the kick are refused
  EXPECT_EQ(run(false), -11);
  EXPECT_EQ(count("Server kicked us out, damn.\n"), 2);  // track 1 mid-way, track 2 at once
  EXPECT_EQ(count("Server says your password is invalid, damn.\n"), 2);
  EXPECT_EQ(std::count(fake::sleeps.begin(), fake::sleeps.end(), RECONNECT_WAIT_MS), 2);
  EXPECT_TRUE(fake::open_handles.empty());  // every failed attempt's socket closed
}

TEST_F(PassLoop, LoopStreamsOneTrackAgainOnTheSameConnection) {
  make_tracks(1);       // 20 frames: at most three sleeps a pass
  fake::sleeps_allowed = 9;
  run(true);
  ASSERT_EQ(fake::streams.size(), 1u);
  EXPECT_TRUE(is_prefix(tracks[0] + tracks[0] + tracks[0], audio(0)));
  EXPECT_GE(count("1 - Playing file:"), 3);
}

TEST_F(PassLoop, LoopWithNothingToSendPausesBetweenPasses) {
  test_audio::set_tracks({"/nonexistent/a.mp3", "/nonexistent/b.mp3"});
  fake::sleeps_allowed = 4;
  run(true);
  EXPECT_EQ(fake::sleeps, (std::vector<int>{LOGIN_SETTLE_MS, IDLE_PASS_WAIT_MS, IDLE_PASS_WAIT_MS,
                                            IDLE_PASS_WAIT_MS}));
  EXPECT_EQ(count("Error opening!\n"), 8);  // four passes of two entries
}

TEST_F(PassLoop, HttpLoginNeedsNoSettlePause) {
  test_audio::set_tracks({"/nonexistent/a.mp3"});
  fake::replies = {"HTTP/1.1 100 Continue\r\n\r\n"};
  fake::sleeps_allowed = 2;
  run(true, "/live");
  EXPECT_EQ(fake::sleeps, (std::vector<int>{IDLE_PASS_WAIT_MS, IDLE_PASS_WAIT_MS}));
  ASSERT_EQ(fake::streams.size(), 1u);
  EXPECT_EQ(fake::streams[0].rfind("PUT /live HTTP/1.1\r\n", 0), 0u);
}

TEST_F(PassLoop, TimeSpentReconnectingIsNotCharged) {
  // Were the waits before and after the new login charged against the lead,
  // the new connection's first block would hold two seconds of audio in one burst.
  make_tracks(3);
  fake::drops = {LOGIN_SENDS + 1};
  EXPECT_EQ(run(false), 0);
  for (std::size_t at = out.find("Blocksize "); at != std::string::npos;
       at = out.find("Blocksize ", at + 1)) {
    EXPECT_LE(std::stoi(out.substr(at + 10)), 11 * 417);
  }
}

TEST_F(PassLoop, LoginAfterAnOutageStartsThePaceAfresh) {
  // Lost mid-track, then three refused logins (each failing a track at
  // once), then a login that holds: the new connection's blocks are whole
  // blocks from the first, not starved by time gathered for the lost ones.
  make_tracks(6);
  fake::drops = {LOGIN_SENDS + 1};
  fake::replies = {"OK2", "ERROR", "ERROR", "ERROR"};
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(count("Server says your password is invalid, damn.\n"), 3);
  ASSERT_EQ(fake::streams.size(), 5u);
  EXPECT_EQ(audio(4), tracks[4] + tracks[5]);
  std::size_t last_login = out.rfind("Logging in...");
  std::vector<int> sizes;
  for (std::size_t at = out.find("Blocksize ", last_login); at != std::string::npos;
       at = out.find("Blocksize ", at + 1)) {
    sizes.push_back(std::stoi(out.substr(at + 10)));
  }
  ASSERT_GE(sizes.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_GE(sizes[i], 9 * 417);
    EXPECT_LE(sizes[i], 11 * 417);
  }
}

}  // namespace
