#include "control/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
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
  void TearDown() override {
    clear_playlist();
    std::string left;
    while (take_request(&left)) {
    }
  }

  // Tracks of 20, 40, 60 ... frames (0.5 s, 1 s, 1.5 s ...), each with its own bytes.
  // Each call's files have names of their own: the reader may still hold a
  // request for a file of the row before (read ahead), which a file of the
  // same name, written again, would be taken for.
  void make_tracks(int count) {
    static int made = 0;
    ++made;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      tracks.push_back(frames(20 + 20 * i));
      tracks.back()[5] = static_cast<char>('a' + i);  // tell the tracks apart
      paths.push_back(test_audio::write_file("pass" + std::to_string(made) + "_" + std::to_string(i) + ".mp3",
                                             tracks.back()));
    }
    test_audio::set_tracks(paths);
  }

  int run(bool loop, const std::string& mount = "", const TrackSource& source = {}) {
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
      line.retries = retries;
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
  int retries = 0;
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
  std::vector<std::size_t> unreachable = notes_starting("STATUS=Connection lost: next try in 2 s");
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

TEST_F(PassLoop, OutageStatusSaysEachLineAndTheWatchdogIsFedWhileWaiting) {
  reset_report();
  fake::service_manager = true;
  fake::watchdog_ms = 8000;
  start_report("radio.example/live", "live", "");
  make_tracks(3);
  fake::drops = {2};  // track 1 is cut after its first block
  fake::connects_before_failing = 1;
  fake::connects_to_fail = 15;  // 2 s, then 15 more of 2 s: the server is down
  fake::replies.assign(2, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(run(false, "/live"), 0);

  // Every "next try" line is the status while it waits, in order.
  std::vector<std::string> lines, statuses;
  for (std::size_t at = out.find("Server unreachable: next try in "); at != std::string::npos;
       at = out.find("Server unreachable: next try in ", at + 1))
    lines.push_back("STATUS=" + out.substr(at, out.find('\n', at) - at));
  for (std::size_t i : notes_starting("STATUS=Server unreachable: ")) statuses.push_back(fake::notes[i]);
  EXPECT_EQ(lines.size(), 15u);
  EXPECT_EQ(statuses, lines);
  EXPECT_EQ(notes_starting("STATUS=Connection lost: next try in ").size(), 1u);
  EXPECT_EQ(notes_starting("READY=1").size(), 1u);
  EXPECT_EQ(notes_starting("STATUS=Streaming to radio.example/live: ").size(), 3u);

  // Fed at least every half period through the 30 s of waiting too.
  std::vector<std::size_t> fed = notes_starting("WATCHDOG=1");
  ASSERT_GE(fed.size(), 2u);
  for (std::size_t i = 1; i < fed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(static_cast<int>(fake::note_times[fed[i]] - fake::note_times[fed[i - 1]]), 4000);
  }
  EXPECT_GE(static_cast<int>(fake::note_times[fed.back()] - fake::note_times[fed.front()]), 28000);
  EXPECT_EQ(station_figures().reconnect_attempts, 16);
  EXPECT_EQ(station_figures().logins, 2);
  reset_report();
}

TEST_F(PassLoop, StatusIsOneLineWhateverTheTrackIsCalled) {
  reset_report();
  fake::service_manager = true;
  start_report("radio.example:8001", "station", "");
  bool titles_before = track_titles;
  track_titles = false;
  make_tracks(1);
  std::string odd = "pass\x1b[2J\nREADY=1.mp3";
  std::rename(track_list[0], odd.c_str());
  test_audio::set_tracks({odd});
  EXPECT_EQ(run(false), 0);
  track_titles = titles_before;
  std::remove(odd.c_str());
  std::vector<std::size_t> streaming = notes_starting("STATUS=Streaming to radio.example:8001: 1 - ");
  ASSERT_EQ(streaming.size(), 1u);
  EXPECT_EQ(fake::notes[streaming[0]].find('\n'), std::string::npos);
  EXPECT_EQ(fake::notes[streaming[0]].find('\x1b'), std::string::npos);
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
  make_tracks(1);
  fake::replies = {"HTTP/1.1 100 Continue\r\n\r\n"};
  EXPECT_EQ(run(false, "/live"), 0);
  EXPECT_EQ(std::count(fake::sleeps.begin(), fake::sleeps.end(), LOGIN_SETTLE_MS), 0);
  ASSERT_EQ(fake::streams.size(), 1u);
  EXPECT_EQ(fake::streams[0].rfind("PUT /live HTTP/1.1\r\n", 0), 0u);
}

// A server that has just come back may still hold the old source: its 403
// is one refused login, retried after the next wait, and costs no track.
TEST_F(PassLoop, MountStillTakenAfterAKickIsRetriedWithoutLosingATrack) {
  make_tracks(3);
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
  fake::replies = {ok, "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nMountpoint in use\r\n", ok};
  fake::drops = {2};  // the request, one block, then the connection is gone
  EXPECT_EQ(run(false, "/live"), 0);
  EXPECT_EQ(count("Server refused mount /live: 403 Mountpoint in use\n"), 1);
  EXPECT_EQ(count("Login refused: next try in 4 s\n"), 1);
  EXPECT_EQ(count("Server kicked us out, damn.\n"), 1);
  ASSERT_EQ(fake::streams.size(), 3u);
  const std::string& third = fake::streams[2];
  std::size_t audio = third.find("\r\n\r\n");
  ASSERT_NE(audio, std::string::npos);
  EXPECT_EQ(third.rfind("PUT /live HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(third.substr(audio + 4), tracks[1] + tracks[2]);  // nothing skipped
  EXPECT_EQ(count("2 - Playing file"), 1);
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
  EXPECT_NE(out.find("Server certificate not trusted: certificate has expired"
                     " (--ca-file names the certificate to trust)\n"), std::string::npos);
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
  TrackSource source;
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
  EXPECT_EQ(count("Playlist " + source.path + " reloaded, 1 track\n"), 1);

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
  std::vector<std::string> expected(track_list.begin(), track_list.end());
  ASSERT_NE(expected, entries);

  clear_playlist();
  rewrite({"#0"});
  ASSERT_EQ(load_playlist(source.path.c_str()), 1);
  write_list("reload.txt", entries, paths);
  source.shuffles = 1;
  fake::reload_at_sleep = 2;
  EXPECT_EQ(run(false, "", source), 0);
  EXPECT_EQ(std::vector<std::string>(track_list.begin(), track_list.end()), expected);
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
  SourceRead read;
  ASSERT_TRUE(end_playlist_read(60000, &read));
  EXPECT_EQ(read.count, TRACK_SLOTS);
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

namespace {

const std::string HTTP_OK = "HTTP/1.0 200 OK\r\n\r\n";

TEST(Retry, WaitsDoubleFromTwoSecondsToThirtyWithinTheJitter) {
  const std::uint32_t LOWEST = 0, MIDDLE = 0x80000000u, HIGHEST = 0xFFFFFFFFu;
  struct Row {
    const char* name;
    int failures;
    std::uint32_t draw;
    int low, high;  // the wait lies within
  };
  const Row rows[] = {
      {"first, middle draw", 0, MIDDLE, 2000, 2000},
      {"first, lowest draw", 0, LOWEST, 1600, 1600},
      {"first, highest draw", 0, HIGHEST, 2399, 2400},
      {"second", 1, MIDDLE, 4000, 4000},
      {"third", 2, MIDDLE, 8000, 8000},
      {"fourth", 3, MIDDLE, 16000, 16000},
      {"fifth reaches the cap", 4, MIDDLE, 30000, 30000},
      {"capped, lowest", 5, LOWEST, 24000, 24000},
      {"capped, highest", 6, HIGHEST, 35999, 36000},
      {"after months of failures", 1000000, MIDDLE, 30000, 30000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int wait = retry_wait_ms(row.failures, row.draw);
    EXPECT_GE(wait, row.low);
    EXPECT_LE(wait, row.high);
  }
}

TEST(Retry, DrawsSpreadOverTheWholeJitter) {
  // 100 sources' first waits: were they bunched, they would return together.
  std::uint32_t state = 0x9E3779B9u;
  int lowest = 1 << 30, highest = 0;
  int buckets[8] = {};
  for (int i = 0; i < 100; ++i) {
    int wait = retry_wait_ms(0, next_draw(&state));
    lowest = std::min(lowest, wait);
    highest = std::max(highest, wait);
    ++buckets[std::clamp((wait - 1600) / 100, 0, 7)];
  }
  EXPECT_LT(lowest, 1700);
  EXPECT_GT(highest, 2300);
  for (int bucket : buckets) EXPECT_GT(bucket, 2);
  std::uint32_t zero = 0;
  EXPECT_NE(next_draw(&zero), 0u) << "a zero state must not stick";
}

class Outage : public PassLoop {
 protected:
  // The audio an HTTP connection carried, after its request.
  std::string audio_after_head(std::size_t connection) {
    const std::string& stream = fake::streams.at(connection);
    std::size_t start = stream.find("\r\n\r\n");
    return start == std::string::npos ? "" : stream.substr(start + 4);
  }
  // The waits asked for that are not the pace's block sleeps (those are under 300 ms).
  std::vector<int> retry_waits() const {
    std::vector<int> waits;
    for (int ms : fake::sleeps)
      if (ms >= 1000) waits.push_back(ms);
    return waits;
  }
  // The sizes of the blocks sent after the last login.
  std::vector<int> blocks_after_last_login() {
    std::vector<int> sizes;
    for (std::size_t at = out.find("Blocksize ", out.rfind("Logging in...")); at != std::string::npos;
         at = out.find("Blocksize ", at + 1))
      sizes.push_back(std::stoi(out.substr(at + 10)));
    return sizes;
  }
};

TEST_F(Outage, ServerGoneForAWhileCostsNoTrackAndEachAttemptSaysWhenTheNextComes) {
  struct Row {
    const char* name;
    int failed_connects;
    int refused_logins;  // after the failed connects: the server answers and refuses
    std::vector<int> steps;  // the waits' middles: before the first attempt, then after each failure
  };
  // A server that is down is tried every 2 s, so that the station is back
  // within about 2 s of it; one that answers and refuses, ever later.
  const Row rows[] = {
      {"back at the first attempt", 0, 0, {2000}},
      {"down for a few attempts", 3, 0, {2000, 2000, 2000, 2000}},
      {"down for long", 7, 0, {2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000}},
      {"refused a few times", 0, 3, {2000, 4000, 8000, 16000}},
      {"refused long enough to reach the cap", 0, 7, {2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000}},
      {"down, then refused", 2, 2, {2000, 2000, 2000, 4000, 8000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::reset();
    lead_ms = 0;
    server_connection = Connection{};
    tracks.clear();
    make_tracks(3);
    fake::drops = {2};  // track 1 is cut after its first block
    fake::connects_before_failing = 1;  // the first login holds; the next ones fail
    fake::connects_to_fail = row.failed_connects;
    // A failed connect takes no reply.
    fake::replies.assign(1, HTTP_OK);
    for (int i = 0; i < row.refused_logins; ++i) fake::replies.push_back("HTTP/1.0 401 Unauthorized\r\n\r\n");
    fake::replies.push_back(HTTP_OK);
    EXPECT_EQ(run(false, "/live"), 0);
    EXPECT_EQ(count("Server kicked us out, damn.\n"), 1);
    EXPECT_EQ(count("Server unreachable: next try in "), row.failed_connects);
    EXPECT_EQ(count("Login refused: next try in "), row.refused_logins);
    std::vector<int> waits = retry_waits();
    ASSERT_EQ(waits.size(), row.steps.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], row.steps[i] * 8 / 10);
      EXPECT_LE(waits[i], row.steps[i] * 12 / 10);
    }
    // Each line tells the wait that follows it, in whole seconds.
    for (std::size_t i = 1; i < waits.size(); ++i) {
      const char* reason = static_cast<int>(i) <= row.failed_connects ? "Server unreachable" : "Login refused";
      std::string line = std::string(reason) + ": next try in " + std::to_string((waits[i] + 500) / 1000) + " s\n";
      EXPECT_GE(count(line), 1) << line;
    }
    // Only the first attempt shows its progress; the later ones only their line.
    EXPECT_EQ(count("Creating socket..."), 2);
    EXPECT_EQ(count("Could not connect"), row.failed_connects > 0 ? 1 : 0);
    // Nothing skipped: tracks 2 and 3 whole on the last connection, each announced once.
    EXPECT_EQ(audio_after_head(fake::streams.size() - 1), tracks[1] + tracks[2]);
    EXPECT_EQ(count("2 - Playing file"), 1);
    EXPECT_EQ(count("3 - Playing file"), 1);
    EXPECT_EQ(count("Fell behind"), 0);
    for (int size : blocks_after_last_login()) EXPECT_LE(size, 11 * 417) << "a burst after the outage";
    EXPECT_TRUE(fake::open_handles.empty());
  }
}

TEST_F(Outage, AnHourDownUnderLoopEndsNothingAndChargesNothingToThePace) {
  make_tracks(2);
  fake::drops = {2};
  fake::connects_before_failing = 1;
  fake::connects_to_fail = 1800;  // about an hour of 2 s waits: the server is down
  fake::replies.assign(2, HTTP_OK);
  fake::sleeps_allowed = 2500;  // -l never ends by itself: the test ends it
  MsCount start = fake::clock_ms;
  EXPECT_EQ(run(true, "/live"), -100) << "it gave up";
  EXPECT_EQ(count("Server unreachable: next try in "), 1800);
  EXPECT_GE(static_cast<MsCount>(fake::clock_ms - start), 3600u * 1000);
  int longest_wait = *std::max_element(fake::sleeps.begin(), fake::sleeps.end());
  EXPECT_LE(longest_wait, 36000);
  EXPECT_EQ(count("Fell behind"), 0);
  EXPECT_EQ(count("2 - Playing file"), count("1 - Playing file")) << "a track lost";
  std::string back = audio_after_head(fake::streams.size() - 1);
  EXPECT_TRUE(is_prefix(tracks[1] + tracks[0], back)) << "the track after the outage arrives whole";
  for (int size : blocks_after_last_login()) EXPECT_LE(size, 11 * 417) << "a burst after the outage";
}

TEST_F(Outage, RetriesGivesUpAfterThatManyFailedAttemptsInARow) {
  make_tracks(2);
  fake::drops = {2};
  fake::connects_before_failing = 1;
  fake::connects_to_fail = 1000;
  fake::replies.assign(1, HTTP_OK);
  retries = 3;
  EXPECT_EQ(run(true, "/live"), -11);
  EXPECT_EQ(count("Server unreachable: next try in "), 2);
  EXPECT_EQ(count("Giving up: 3 attempts in a row to log in again failed\n"), 1);
  EXPECT_EQ(fake::sockets_created, 4);
  EXPECT_TRUE(fake::open_handles.empty());
}

TEST_F(Outage, FirstLoginFailingEndsAtOnceWhateverTheReason) {
  struct Row {
    const char* name;
    int failed_connects;
    std::string reply;
    std::string line;
  };
  const Row rows[] = {
      {"no server", 1, "", "Could not connect to radio.example"},
      {"password refused", 0, "HTTP/1.0 401 Unauthorized\r\n\r\n", "Server says your password is invalid for user source, damn. (a mount with its own user needs --user or user@)\n"},
      {"mount taken", 0, "HTTP/1.0 403 Forbidden\r\n\r\n", "Server refused mount /live: 403 Forbidden\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::reset();
    tracks.clear();
    make_tracks(1);
    fake::connects_to_fail = row.failed_connects;
    if (!row.reply.empty()) fake::replies = {row.reply};
    EXPECT_EQ(run(true, "/live"), -10);
    EXPECT_EQ(count(row.line), 1);
    EXPECT_TRUE(fake::sleeps.empty()) << "no retry of a first login";
    EXPECT_EQ(count("next try"), 0);
  }
}

TEST_F(Outage, PasswordRefusedAfterTheOutageIsRetriedWithItsOwnLine) {
  make_tracks(2);
  const std::string refused = "HTTP/1.0 401 Unauthorized\r\n\r\n";
  fake::replies = {HTTP_OK, refused, refused, refused, HTTP_OK};
  fake::drops = {2};
  EXPECT_EQ(run(false, "/live"), 0);
  EXPECT_EQ(count("Server says your password is invalid for user source, damn. (a mount with its own user needs --user or user@)\n"), 3);
  EXPECT_EQ(count("Login refused: next try in "), 3);
  EXPECT_EQ(count("Server unreachable"), 0);
  EXPECT_EQ(audio_after_head(4), tracks[1]);
  std::vector<int> waits = retry_waits();
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_GE(waits[3], 16000 * 8 / 10) << "refusals wait as long as failures do";
}

// A good login ends an outage: the next one waits from the first step
// again, and --retries counts its failures alone.
TEST_F(Outage, SecondOutageStartsTheBackOffAndTheRetriesCountAgain) {
  const std::string refused = "HTTP/1.0 401 Unauthorized\r\n\r\n";
  for (int retries_given : {3, 0}) {
    SCOPED_TRACE(retries_given);
    fake::reset();
    lead_ms = 0;
    server_connection = Connection{};
    tracks.clear();
    make_tracks(3);
    // Two outages of two refused logins each; each good login's track is cut after one block.
    fake::replies = {HTTP_OK, refused, refused, HTTP_OK, refused, refused, HTTP_OK};
    fake::drops = {2, 100, 100, 2};
    retries = retries_given;
    EXPECT_EQ(run(false, "/live"), 0) << out;
    EXPECT_EQ(count("Giving up"), 0);
    EXPECT_EQ(count("Server kicked us out, damn.\n"), 2);
    EXPECT_EQ(count("Login refused: next try in "), 4);
    std::vector<int> waits = retry_waits();
    const std::vector<int> steps = {2000, 4000, 8000, 2000, 4000, 8000};
    ASSERT_EQ(waits.size(), steps.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(waits[i], steps[i] * 8 / 10);
      EXPECT_LE(waits[i], steps[i] * 12 / 10);
    }
    EXPECT_EQ(audio_after_head(6), tracks[2]) << "the last track whole after the second outage";
  }
}

TEST_F(Outage, TrackWhoseConnectionIsLostBeforeAnyByteWentOutPlaysAgain) {
  make_tracks(3);
  fake::replies.assign(2, HTTP_OK);
  fake::drops = {3};  // the request and track 1's two blocks; track 2's first send fails
  EXPECT_EQ(run(false, "/live"), 0);
  ASSERT_EQ(fake::streams.size(), 2u);
  EXPECT_EQ(audio_after_head(0), tracks[0]);
  EXPECT_EQ(audio_after_head(1), tracks[1] + tracks[2]);
  EXPECT_EQ(count("Server kicked us out, damn.\n"), 1);
  EXPECT_EQ(count("2 - Playing file"), 2) << "announced when tried, and again when sent";
}

class NothingPlays : public Outage {
 protected:
  void SetUp() override {
    Outage::SetUp();
    make_tracks(1);
    track = track_list[0];
    away = track + ".away";
    std::rename(track.c_str(), away.c_str());
    source.path = test_audio::write_file("nothing.txt", "/nonexistent/a.mp3\n" + track + "\n");
    clear_playlist();
    ASSERT_GT(load_source(source).count, 0);
    fake::replies.assign(3, HTTP_OK);
  }
  std::string track, away;
  TrackSource source;
};

TEST_F(NothingPlays, PassThatSendsNothingClosesWaitsAndReadsTheListAgain) {
  fake::sleeps_allowed = 3;
  run(true, "/live", source);
  std::string said = "Playlist " + source.path + ": no track could be played; reading it again in ";
  EXPECT_EQ(count(said), 4) << "the fourth pass said so before its wait ended the test";
  EXPECT_EQ(count("Playlist " + source.path + " reloaded, 2 tracks\n"), 3);
  EXPECT_EQ(count("Error opening!\n   No such file or directory\n"), 8);
  EXPECT_EQ(fake::sockets_created, 1) << "no login for a list that cannot play";
  EXPECT_TRUE(fake::open_handles.empty()) << "the connection is closed, not left to time out";
  std::vector<int> waits = retry_waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_NEAR(waits[0], 2000, 400);
  EXPECT_NEAR(waits[1], 4000, 800);
  EXPECT_NEAR(waits[2], 8000, 1600);
}

// Logged in with nothing to play, the station runs: READY comes without a
// block, the status says what it waits for, and the watchdog is fed through
// every wait, on either login.
TEST_F(NothingPlays, ServiceManagerHearsReadinessAndTheWaitsWithoutABlock) {
  struct Row {
    const char* name;
    std::string mount;
    std::string status;
  };
  const Row rows[] = {
      {"HTTP login", "/live", "STATUS=No track could be played: reading the playlist again in "},
      {"legacy login", "", "STATUS=No track could be played: the next pass in 1 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::reset();
    if (!row.mount.empty()) fake::replies.assign(3, HTTP_OK);  // else the legacy login's OK2
    reset_report();
    fake::service_manager = true;
    fake::watchdog_ms = 2000;
    fake::sleeps_allowed = 40;
    run(true, row.mount, source);
    EXPECT_EQ(fake::streams.size(), 1u);
    EXPECT_EQ(notes_starting("READY=1").size(), 1u);
    EXPECT_FALSE(notes_starting(row.status).empty());
    EXPECT_TRUE(notes_starting("STATUS=Streaming").empty());
    std::vector<std::size_t> fed = notes_starting("WATCHDOG=1");
    ASSERT_GE(fed.size(), 4u);
    for (std::size_t i = 1; i < fed.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(static_cast<int>(fake::note_times[fed[i]] - fake::note_times[fed[i - 1]]), 600);
    }
    reset_report();
  }
}

TEST_F(NothingPlays, FirstGoodTrackAfterTheListIsRestoredArrivesWhole) {
  fake::move_from = away;
  fake::move_to = track;
  fake::move_at_sleep = 2;  // during the second wait
  fake::sleeps_allowed = 6;
  run(true, "/live", source);
  ASSERT_EQ(fake::streams.size(), 2u);
  EXPECT_EQ(audio_after_head(0), "") << "nothing went out on the first connection";
  EXPECT_TRUE(is_prefix(tracks[0], audio_after_head(1)));
  EXPECT_EQ(count("Fell behind"), 0);
  std::vector<int> sizes = blocks_after_last_login();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes[0], 10 * 417) << "a whole first block, neither a burst nor a skip";
}

TEST_F(NothingPlays, FallbackPlaysOnTheSameConnectionUntilTheListPlaysAgain) {
  std::string jingle = frames(40);
  jingle[5] = 'j';
  ASSERT_EQ(load_fallback(test_audio::write_file("jingle.mp3", jingle)), 0);
  fake::move_from = away;
  fake::move_to = track;
  fake::move_at_sleep = 9;  // during the third jingle
  fake::sleeps_allowed = 20;
  run(true, "/live", source);
  clear_fallback();
  ASSERT_EQ(fake::streams.size(), 1u) << "one connection throughout";
  std::string heard = audio_after_head(0);
  std::size_t at = heard.find(tracks[0]);
  ASSERT_NE(at, std::string::npos) << "the list's track after the fallback";
  ASSERT_EQ(at % jingle.size(), 0u);
  EXPECT_EQ(heard.substr(0, at), std::string(jingle).append(jingle).append(jingle)) << "three jingles, whole";
  EXPECT_EQ(count("Nothing to play now: the fallback plays\n"), 3);
  EXPECT_EQ(count("no track could be played"), 0);
  EXPECT_EQ(count("Playlist " + source.path + " reloaded, 2 tracks\n"), 3) << "read again after each jingle";
}

class NextTrackOf : public PassLoop {
 protected:
  TrackSource load(const std::string& text) {
    TrackSource source;
    source.path = test_audio::write_file("next.txt", text);
    clear_playlist();
    EXPECT_GT(load_source(source).count, 0);
    return source;
  }
  std::string said(const NextTrack& next) {
    return next.pass_end ? "end" : std::to_string(next.number) + (next.starts_pass ? "*" : "") + next.path;
  }
};

TEST_F(NextTrackOf, ListWalksThePassThenSaysItEndedOnce) {
  TrackSource source = load("a.mp3\nb.mp3\n");
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(said(next_track(source)));
  EXPECT_EQ(seen, (std::vector<std::string>{"1*a.mp3", "2b.mp3", "end", "1*a.mp3", "2b.mp3", "end"}));
}

TEST_F(NextTrackOf, ReloadAfterATrackStartsTheNewListAndStandardInputSaysItCannot) {
  TrackSource source = load("a.mp3\nb.mp3\n");
  EXPECT_EQ(said(next_track(source)), "1*a.mp3");
  test_audio::write_file("next.txt", "c.mp3\n");
  fake::reload_request = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(said(next_track(source)), "1*c.mp3");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("reloaded, 1 track\n"), std::string::npos);

  std::string path = test_audio::write_file("stdin.m3u", "#EXTM3U\n/srv/a.mp3\nb.mp3\n");
  ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
  source = TrackSource{};
  source.path = "-";
  ASSERT_EQ(load_source(source).count, 2);
  EXPECT_EQ(said(next_track(source)), "1*/srv/a.mp3");
  fake::reload_request = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(said(next_track(source)), "2b.mp3") << "the pass goes on where it was";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot be read again; the list plays on"),
            std::string::npos);
  EXPECT_NE(std::freopen("/dev/null", "rb", stdin), nullptr);
}

TEST_F(NextTrackOf, RequestsComeBeforeTheListsNextInTheOrderQueuedAndRefusalsAtOnce) {
  TrackSource source = load("a.mp3\nb.mp3\n");
  stream_format = AudioFormat::MPEG;
  std::string first = test_audio::write_file("request1.mp3", frames(4));
  std::string second = test_audio::write_file("request2.mp3", frames(4));
  std::string notes = test_audio::write_file("notes.txt", "no audio here\n");
  EXPECT_EQ(said(next_track(source)), "1*a.mp3");
  EXPECT_EQ(answer_control_line("queue " + first), "ok");
  EXPECT_EQ(answer_control_line("queue " + notes).rfind("error: " + notes + ": ", 0), 0u);
  EXPECT_EQ(answer_control_line("queue " + second), "ok");
  EXPECT_EQ(answer_control_line("queue"), "[" + json_text(first) + "," + json_text(second) + "]");
  NextTrack request = next_track(source);
  EXPECT_EQ(request.from, TrackFrom::REQUEST);
  EXPECT_FALSE(request.starts_pass);
  EXPECT_EQ(said(request), "2" + first) << "in the place of the list's next";
  EXPECT_EQ(said(next_track(source)), "2" + second);
  EXPECT_EQ(said(next_track(source)), "2b.mp3") << "the list goes on where it was";
  EXPECT_EQ(answer_control_line("queue"), "[]");
  EXPECT_EQ(answer_control_line("unqueue 1"), "error: no request 1: the queue holds 0");
}

}  // namespace

namespace {

// The orders of passes of next_track over five entries, as given.
std::vector<std::vector<std::string>> pass_orders(bool legacy, int passes) {
  fake::reset();
  test_audio::set_tracks({"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"});
  TrackSource source;
  source.shuffles = 1;
  source.legacy = legacy;
  std::vector<std::vector<std::string>> orders(1);
  while (static_cast<int>(orders.size()) <= passes) {
    NextTrack next = next_track(source);
    if (next.pass_end) {
      orders.emplace_back();
    } else {
      orders.back().push_back(next.path);
    }
  }
  orders.pop_back();
  clear_playlist();
  return orders;
}

// Under -r -l each pass plays in an order of its own, never beginning with
// the track that ended the pass before; the legacy login keeps its one.
TEST(NextTrack, EachPassUnderShuffleHasAnOrderOfItsOwn) {
  std::vector<std::vector<std::string>> orders = pass_orders(false, 40);
  std::set<std::vector<std::string>> distinct(orders.begin(), orders.end());
  EXPECT_GE(distinct.size(), 10u) << "the passes repeat their orders";
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> sorted = orders[i];
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"}));
    if (i > 0) {
      EXPECT_NE(orders[i].front(), orders[i - 1].back()) << "the last track heard again at once";
    }
  }
  orders = pass_orders(true, 5);
  for (const std::vector<std::string>& order : orders) EXPECT_EQ(order, orders[0]);
}

}  // namespace
