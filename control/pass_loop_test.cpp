#include "control/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "pacing/pacing.h"
#include "pacing/test_audio.h"
#include "platform/fake.h"
#include "report/report.h"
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
    playlist_read_wait_ms = 60000;  // every reading here ends within its wait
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

  int run(bool loop, const std::string& mount = "", const PlaylistSource& source = {}) {
    testing::internal::CaptureStdout();
    int status = -100;
    try {
      CommandLine line;
      line.target.host = "radio.example";
      line.target.mount = mount;
      line.target.tls = tls;  // https://
      line.password = "secret";
      line.loop = loop;
      line.playlist = source;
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
  bool tls = false;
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

std::vector<std::size_t> notes_starting(const std::string& text) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < fake::notes.size(); ++i)
    if (fake::notes[i].rfind(text, 0) == 0) found.push_back(i);
  return found;
}

TEST_F(PassLoop, ServiceManagerHearsStatusReadinessAndTheWatchdog) {
  reset_report();
  fake::service_manager = true;
  fake::watchdog_ms = 2000;
  start_report("radio.example:8001", "station", "");
  make_tracks(3);
  fake::drops = {LOGIN_SENDS + 1};  // kicked out in the first track's second block
  EXPECT_EQ(run(false), 0);

  std::vector<std::size_t> streaming = notes_starting("STATUS=Streaming to radio.example:8001: ");
  std::vector<std::size_t> ready = notes_starting("READY=1");
  std::vector<std::size_t> unreachable =
      notes_starting("STATUS=Server unreachable: next try in 2 s");
  ASSERT_EQ(streaming.size(), 3u);
  ASSERT_EQ(ready.size(), 1u);
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(fake::notes[streaming[0]].find("1 - "), std::string("STATUS=Streaming to radio.example:8001: ").size());
  // Ready once the first block is out, not at the login; the outage comes after.
  EXPECT_LT(streaming[0], ready[0]);
  EXPECT_LT(ready[0], unreachable[0]);
  EXPECT_LT(unreachable[0], streaming[1]);

  // Fed at most every quarter of the period while blocks go out, and never
  // half a period without, but for the wait before logging in again.
  std::vector<std::size_t> fed = notes_starting("WATCHDOG=1");
  ASSERT_GE(fed.size(), 4u);
  for (std::size_t i = 1; i < fed.size(); ++i) {
    int gap = static_cast<int>(fake::note_times[fed[i]] - fake::note_times[fed[i - 1]]);
    SCOPED_TRACE(i);
    EXPECT_GE(gap, 500);
    if (!(fed[i - 1] < unreachable[0] && fed[i] > unreachable[0])) {
      EXPECT_LE(gap, 1000);
    }
  }

  StationFigures figures = station_figures();
  EXPECT_EQ(figures.logins, 2);
  EXPECT_EQ(figures.reconnect_attempts, 1);
  EXPECT_EQ(figures.tracks_played, 3);
  EXPECT_EQ(figures.track_start_seconds, fake::calendar);
  reset_report();
}

TEST_F(PassLoop, NoServiceManagerNoNotes) {
  reset_report();
  start_report("radio.example:8001", "station", "");
  make_tracks(2);
  EXPECT_EQ(run(false), 0);
  EXPECT_TRUE(fake::notes.empty());
  EXPECT_EQ(station_figures().logins, 1);
  reset_report();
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

// A server that has just come back may still hold the old source: its 403
// is one failed reconnection, and the next attempt after a track gets the mount.
TEST_F(PassLoop, MountStillTakenAfterAKickIsOneFailedReconnection) {
  make_tracks(3);
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
  fake::replies = {ok, "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nMountpoint in use\r\n", ok};
  fake::drops = {2};  // the request, one block, then the connection is gone
  EXPECT_EQ(run(false, "/live"), 0);
  EXPECT_EQ(count("Server refused mount /live: 403 Mountpoint in use\n"), 1);
  EXPECT_EQ(count("Server kicked us out, damn.\n"), 2);  // track 1 mid-way, track 2 at once
  ASSERT_EQ(fake::streams.size(), 3u);
  const std::string& third = fake::streams[2];
  std::size_t audio = third.find("\r\n\r\n");
  ASSERT_NE(audio, std::string::npos);
  EXPECT_EQ(third.rfind("PUT /live HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(third.substr(audio + 4), tracks[2]);  // the next track whole, on the mount regained
  EXPECT_EQ(std::count(fake::sleeps.begin(), fake::sleeps.end(), RECONNECT_WAIT_MS), 2);
  EXPECT_TRUE(fake::open_handles.empty());
}

TEST_F(PassLoop, TlsLoginChecksTheUrlsHostAndSendsNothingWhenVerificationFails) {
  make_tracks(1);
  fake::replies = {"HTTP/1.1 100 Continue\r\n\r\n"};
  tls = true;
  EXPECT_EQ(run(false, "/live"), 0);
  EXPECT_EQ(fake::tls_hosts, (std::vector<std::string>{"radio.example"}));
  ASSERT_EQ(fake::streams.size(), 1u);
  EXPECT_EQ(fake::streams[0].rfind("PUT /live HTTP/1.1\r\n", 0), 0u);

  fake::reset();
  make_tracks(1);
  fake::tls_failure = "Server certificate not trusted: certificate has expired";
  EXPECT_EQ(run(false, "/live"), -10);
  EXPECT_NE(out.find("Server certificate not trusted: certificate has expired\n"), std::string::npos);
  EXPECT_EQ(out.find("Logging in"), std::string::npos);
  ASSERT_EQ(fake::streams.size(), 1u);
  EXPECT_EQ(fake::streams[0], "") << "bytes went to an unverified server";
  EXPECT_TRUE(fake::open_handles.empty());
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

TEST_F(PassLoop, StallThenAFailedSendLeavesTheNextLoginAtZero) {
  // Stopped for 30 s after track 0's first block: all but one block of the
  // debt is forgiven, so the lead is -250 ms when the tail's send fails and
  // takes it back to that. The login after it starts the lead at 0: the new
  // connection's first block is one block of audio, not two.
  make_tracks(2);
  fake::stall_at_sleep = 1;  // after track 0's first block (sleep 0 is the login's pause)
  fake::stall_ms = 30000;
  fake::drops = {LOGIN_SENDS + 1};
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(count("Fell behind by 29.7 s: going on at the normal pace, not catching up.\n"), 1) << out;
  EXPECT_EQ(count("Server kicked us out, damn.\n"), 1);
  ASSERT_EQ(fake::streams.size(), 2u);
  EXPECT_EQ(audio(1), tracks[1]);
  std::size_t at = out.find("Blocksize ", out.rfind("Logging in..."));
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::stoi(out.substr(at + 10)), 10 * 417) << "the new login's first block";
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

// A playlist file of the given entries; "#k" stands for the path of track k.
std::string write_list(const std::string& name, const std::vector<std::string>& entries,
                       const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& entry : entries)
    text += (entry[0] == '#' ? paths.at(std::stoul(entry.substr(1))) : entry) + "\n";
  return test_audio::write_file(name, text);
}

class Reload : public PassLoop {
 protected:
  // Tracks 0, 1 and 2 (0.5 s, 1 s, 1.5 s); the playlist names the first two
  // and is loaded, as start-up does.
  void SetUp() override {
    PassLoop::SetUp();
    make_tracks(3);
    for (int i = 0; i < 3; ++i) paths.push_back(track_list[i]);
    source.path = write_list("reload.txt", {"#0", "#1"}, paths);
    source.seen = file_identity(source.path.c_str());
    clear_playlist();
    ASSERT_EQ(load_playlist(source.path.c_str()), 2);
  }
  void rewrite(const std::vector<std::string>& entries) { write_list("reload.txt", entries, paths); }

  std::vector<std::string> paths;
  PlaylistSource source;
};

TEST_F(Reload, HangUpReloadsAtTheEndOfTheTrackAndTheNewListsFirstFollows) {
  rewrite({"#2", "#1"});
  fake::reload_at_sleep = 2;  // during track 0's first block (sleep 1 is the login's pause)
  EXPECT_EQ(run(false, "", source), 0);
  ASSERT_EQ(fake::streams.size(), 1u) << "one login";
  EXPECT_EQ(audio(0), tracks[0] + tracks[2] + tracks[1]) << "track 0 whole, then the new list";
  std::string reloaded = "Playlist " + source.path + " reloaded, 2 tracks\n";
  EXPECT_EQ(count(reloaded), 1);
  EXPECT_LT(out.find("1 - Playing file: " + paths[0]), out.find(reloaded));
  EXPECT_LT(out.find(reloaded), out.find("1 - Playing file: " + paths[2]));
  EXPECT_EQ(count("Playing file"), 3);
}

TEST_F(Reload, FailedReloadKeepsTheOldListAndSaysSoOnce) {
  struct Row {
    const char* name;
    bool remove;
    std::vector<std::string> entries;
    std::string message;  // "@" stands for the path
  };
  const Row rows[] = {
      {"file gone", true, {}, "Playlist @ cannot be opened: No such file or directory; the old list plays on\n"},
      {"no entry", false, {}, "Playlist @ names no file; the old list plays on\n"},
      {"a FIFO in its place", false, {"fifo"},
       "Playlist @ cannot be opened: not a regular file; the old list plays on\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::reset();
    lead_ms = 0;
    server_connection = Connection{};
    clear_playlist();
    rewrite({"#0", "#1"});
    ASSERT_EQ(load_playlist(source.path.c_str()), 2);
    std::unique_ptr<test_audio::Fifo> fifo;
    if (row.remove) {
      std::filesystem::remove(source.path);
    } else if (row.entries == std::vector<std::string>{"fifo"}) {
      fifo = std::make_unique<test_audio::Fifo>(source.path);
    } else {
      rewrite(row.entries);
    }
    fake::reload_at_sleep = 2;
    EXPECT_EQ(run(false, "", source), 0);
    std::string message = row.message;
    message.replace(message.find('@'), 1, source.path);
    EXPECT_EQ(count(message), 1);
    EXPECT_EQ(audio(0), tracks[0] + tracks[1]) << "the old list plays on";
    EXPECT_LT(out.find(message), out.find("2 - Playing file: " + paths[1]));
  }
}

TEST_F(Reload, WatchedFileReloadsWhenItChangesAndOnlyThen) {
  source.watch = true;
  EXPECT_EQ(run(false, "", source), 0);
  EXPECT_EQ(audio(0), tracks[0] + tracks[1]) << "an unchanged file is not read again";
  EXPECT_EQ(count("reloaded"), 0);

  fake::reset();
  lead_ms = 0;
  rewrite({"#2"});
  EXPECT_EQ(run(false, "", source), 0);
  EXPECT_EQ(audio(0), tracks[0] + tracks[2]);
  EXPECT_EQ(count("Playlist " + source.path + " reloaded, 1 tracks\n"), 1);

  // Gone: said once, not after every track; back again: read again.
  fake::reset();
  lead_ms = 0;
  clear_playlist();
  rewrite({"#0", "#0", "#0"});
  ASSERT_EQ(load_playlist(source.path.c_str()), 3);
  source.seen = file_identity(source.path.c_str());
  std::filesystem::remove(source.path);
  EXPECT_EQ(run(false, "", source), 0);
  EXPECT_EQ(audio(0), tracks[0] + tracks[0] + tracks[0]);
  EXPECT_EQ(count("cannot be opened"), 1);
}

TEST_F(Reload, ReloadShufflesAgainUnderR) {
  std::vector<std::string> entries;
  for (int i = 0; i < 7; ++i) entries.push_back("/nonexistent/" + std::to_string(i) + ".mp3");
  std::string path = write_list("reload.txt", entries, paths);
  clear_playlist();
  ASSERT_EQ(load_playlist(path.c_str()), 7);
  shuffle_playlist();
  std::vector<std::string> expected(track_list, track_list + track_count);
  ASSERT_NE(expected, entries);

  clear_playlist();
  rewrite({"#0"});
  ASSERT_EQ(load_playlist(source.path.c_str()), 1);
  write_list("reload.txt", entries, paths);
  source.shuffles = 1;
  fake::reload_at_sleep = 2;
  EXPECT_EQ(run(false, "", source), 0);
  EXPECT_EQ(std::vector<std::string>(track_list, track_list + track_count), expected);
  std::size_t at = out.find("reloaded");
  for (int i = 0; i < 7; ++i) {
    std::string line = std::to_string(i + 1) + " - Playing file: " + expected[i] + "\n";
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
}

// 4096 entries shuffled twice take longer than a block to read: the
// streaming thread does not wait for them, the old list plays on meanwhile,
// and the new list is taken once it is ready.
TEST_F(Reload, LongReadingIsNotWaitedForOnTheStreamingThread) {
  std::vector<std::string> entries;
  for (int i = 0; i < TRACK_SLOTS; ++i) entries.push_back("/nonexistent/" + std::to_string(i) + ".mp3");
  write_list("reload.txt", entries, paths);
  source.shuffles = 2;
  playlist_read_wait_ms = 0;
  fake::reload_at_sleep = 2;  // during track 0's first block
  EXPECT_EQ(run(false, "", source), 0);
  EXPECT_EQ(audio(0), tracks[0] + tracks[1]) << "the old list plays on while the new one is read";
  EXPECT_EQ(count("reloaded"), 0);
  int read = 0;
  int reason = 0;
  ASSERT_TRUE(end_playlist_read(60000, &read, &reason));
  EXPECT_EQ(read, TRACK_SLOTS);
  EXPECT_EQ(track_count, TRACK_SLOTS);
}

// Paths come from outside: a playlist entry cannot set the terminal's title,
// clear its screen or change its colour.
TEST_F(PassLoop, PlayingLineShowsControlCharactersEscaped) {
  test_audio::set_tracks({"/nonexistent/\x1b]0;owned-title\x07\x1b[2J\x1b[31mred\xc2\x9b" "1m.mp3"});
  EXPECT_EQ(run(false), 0);
  EXPECT_NE(out.find("1 - Playing file: /nonexistent/\\x1B]0;owned-title\\x07\\x1B[2J\\x1B[31mred\\x9B1m.mp3\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

TEST_F(PassLoop, SkipSignalEndsTheTrackAfterTheBlockAndTheNextFollowsWhole) {
  make_tracks(2);
  fake::skip_at_sleep = 2;  // during track 0's first block
  EXPECT_EQ(run(false), 0);
  ASSERT_EQ(fake::streams.size(), 1u);
  std::string received = audio(0);
  ASSERT_GT(received.size(), tracks[1].size());
  std::string cut = received.substr(0, received.size() - tracks[1].size());
  EXPECT_EQ(received.substr(cut.size()), tracks[1]);
  EXPECT_TRUE(is_prefix(cut, tracks[0]));
  EXPECT_EQ(cut.size(), 10u * 417) << "the first block alone";
}

}  // namespace
