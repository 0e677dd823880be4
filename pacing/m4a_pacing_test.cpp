// M4A files made by ffmpeg, streamed on the fake platform: what goes out is
// ffmpeg's own ADTS remux of the file, byte for byte, through any window;
// the clock keeps to the track's durations at its time scale; a file with
// no playable AAC sends nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "audio/audio.h"
#include "pacing/pacing.h"
#include "pacing/test_audio.h"
#include "platform/fake.h"
#include "server_link/server_link.h"
#include "platform/test_tools.h"

namespace {

using test_tools::run;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class M4aPacing : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    buffer_ms = 250;
    lead_ms = 0;
    window_bytes = DEFAULT_WINDOW_BYTES;
    stream_format = AudioFormat::ADTS;
    server_connection.socket = open_stream_socket(NetAddress{});
    restart_pace_clock();
  }
  void TearDown() override {
    clear_playlist();
    window_bytes = DEFAULT_WINDOW_BYTES;
    stream_format = AudioFormat::MPEG;
    whole_files = false;
  }

  // An M4A of seconds at rate, made by ffmpeg with options.
  std::string encode(const std::string& name, double seconds, int rate, const std::string& options) {
    std::string path = test_audio::write_file(name, "");
    run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'sine=r=" + std::to_string(rate) +
        ":d=" + std::to_string(seconds) + "' -c:a aac " + options + " -f mp4 '" + path + "' 2>&1");
    return path;
  }
  std::string ffmpeg_adts(const std::string& path) {
    run("ffmpeg -hide_banner -loglevel error -y -i '" + path + "' -c copy -f adts '" + path +
        ".aac' 2>&1");
    return read_file(path + ".aac");
  }
  std::string stream(const std::string& path) {
    test_audio::set_tracks({path});
    testing::internal::CaptureStdout();
    stream_track(0);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(M4aPacing, AccessUnitsGoOutAsAdtsAtThePaceTheyPlay) {
  struct Row {
    const char* name;
    int rate;
    const char* options;
    std::int64_t window;
    bool whole_files = false;  // --keep-tags, or the legacy login: the same ADTS frames
  };
  const Row rows[] = {
      {"moov last, 44.1 kHz", 44100, "-ac 2", DEFAULT_WINDOW_BYTES},
      {"moov first, 22.05 kHz mono", 22050, "-ac 1 -movflags +faststart", DEFAULT_WINDOW_BYTES},
      {"moov first, a window smaller than an access unit", 48000, "-ac 2 -b:a 192k -movflags +faststart", 256},
      {"moov last, files sent whole", 32000, "-ac 2", DEFAULT_WINDOW_BYTES, true},
  };
  const double seconds = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    window_bytes = row.window;
    whole_files = row.whole_files;
    std::string path = encode("pace.m4a", seconds, row.rate, row.options);
    std::string expected = ffmpeg_adts(path);
    std::string output = stream(path);
    EXPECT_EQ(output.find("Skipped"), std::string::npos) << output;
    ASSERT_EQ(fake::streams[0].size(), expected.size()) << output;
    EXPECT_TRUE(fake::streams[0] == expected);
    // The audio's time: its durations (the seconds and ffmpeg's 1024 samples
    // of encoder delay) at the time scale, the rate. Elapsed lies within a
    // block of it, the tail going out at once.
    double audio_ms = (seconds * row.rate + 1024) * 1000.0 / row.rate;
    double elapsed_ms = fake::clock_ms;
    EXPECT_LE(elapsed_ms, audio_ms + 1);
    EXPECT_GE(elapsed_ms, audio_ms - 250 - 1024 * 1000.0 / row.rate);
    EXPECT_NEAR(lead_ms, audio_ms - elapsed_ms, 1e-6);
  }
}

// A table whose durations claim minutes or hours per access unit would
// hold the station silent until the server drops it: each such unit plays
// as one AAC frame, with one line for the file, and the track keeps its pace.
TEST_F(M4aPacing, DurationsPastAFrameAreHeldToOne) {
  const double seconds = 3;
  std::string path = encode("long.m4a", seconds, 44100, "-ac 2");
  std::string expected = ffmpeg_adts(path);
  std::string bytes = read_file(path);
  std::size_t stts = bytes.find("stts");
  ASSERT_NE(stts, std::string::npos);
  struct Row {
    const char* name;
    std::uint32_t duration;
    const char* line;
  };
  const Row rows[] = {
      {"120 s a unit", 120 * 44100,
       "The MP4 track's durations are damaged: sample 1 claims 120.0 s; such samples play as one AAC frame.\n"},
      {"0xFFFFFFFF units", 0xFFFFFFFFu,
       "The MP4 track's durations are damaged: sample 1 claims 97391.5 s; such samples play as one AAC frame.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    std::string damaged = bytes;
    for (int i = 0; i < 4; ++i) damaged[stts + 16 + i] = static_cast<char>(row.duration >> (24 - 8 * i));
    std::string output = stream(test_audio::write_file("damaged.m4a", damaged));
    EXPECT_NE(output.find(row.line), std::string::npos) << output;
    EXPECT_TRUE(fake::streams[0] == expected);
    for (int sleep : fake::sleeps) EXPECT_LE(sleep, 250 + 24);
    double audio_ms = (seconds * 44100 + 1024) * 1000.0 / 44100;
    EXPECT_LE(static_cast<double>(fake::clock_ms), audio_ms + 1);
    EXPECT_GE(static_cast<double>(fake::clock_ms), audio_ms - 250 - 2 * 1024 * 1000.0 / 44100);
  }
}

TEST_F(M4aPacing, FileWithoutPlayableAacSendsNothing) {
  std::string path = test_audio::write_file("alac.m4a", "");
  run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'sine=d=1' -c:a alac -f mp4 '" + path + "' 2>&1");
  std::string output = stream(path);
  EXPECT_NE(output.find("1 - Skipped file: " + path + ": Apple Lossless (ALAC) audio in MP4, no playable audio\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(fake::streams.empty() || fake::streams[0].empty());
}

}  // namespace

// A block of access units goes out in several sends through the staged room;
// all of them share the block's one time-out, as the pieces of a long tag
// do: a server taking each send slowly cannot hold the stream in one block.
TEST_F(M4aPacing, SendsOfOneBlockShareItsTimeOut) {
  buffer_ms = 10000;  // about 160 kB a block: ten sends of the 16 KiB room
  fake::send_cost_ms = 1000;
  std::string path = encode("slow.m4a", 12, 44100, "-ac 2 -b:a 128k");
  stream(path);
  ASSERT_GT(fake::send_timeouts.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE("send " + std::to_string(k));
    EXPECT_EQ(fake::send_timeouts[k], SEND_TIMEOUT_MS - 1000 * static_cast<int>(k));
  }
}
