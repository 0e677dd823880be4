/*
 * Checks ADTS header writing and reading, the test for a run of frames, and the walk through a
 * file, mostly on frames built in memory. The frame builders get their headers from
 * write_adts_header, so the reader is tested against the writer; junk and CRC headers are patched
 * in by hand. For the walk, the bytes go to a temporary file, which is walked through windows of
 * several sizes, and the starts, ends and samples found are compared with sums worked out from the
 * frame lengths. The last test takes real files from ffmpeg and holds the walk against the packet
 * positions ffprobe reports, so it needs both programs.
 */
#include "aac/aac.h"
#include "platform/test_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_tools::run;

using Bytes = std::vector<unsigned char>;

// A frame of payload bytes behind a header made by write_adts_header.
Bytes frame(int payload, int sampling_index = 4, int object_type = 2, int channels = 2) {
  // The payload must be 1 to 8184 bytes, or write_adts_header refuses it and the header bytes stay
  // zero.
  Bytes data(7 + static_cast<std::size_t>(payload));
  EXPECT_TRUE(write_adts_header(object_type, sampling_index, channels, payload, data.data()));
  // The values stay below 200, so no payload byte is 0xFF and none can start a false sync.
  for (int i = 0; i < payload; ++i) data[7 + i] = static_cast<unsigned char>(i * 7 % 200);
  return data;
}

// The frame made CRC-protected with `blocks` raw data blocks: the header
// grows by the blocks' positions and the CRC (its value is not checked).
Bytes protected_frame(int payload, int blocks) {
  Bytes data = frame(payload);
  // Two bytes for the CRC and two for each block's position but the first: 4 blocks add 6 + 2 = 8.
  int extra = 2 * blocks;
  int length = static_cast<int>(data.size()) + extra;
  // Clears the P bit, which says that a CRC follows.
  data[1] &= 0xFE;
  // The 13-bit length is spread over three bytes, whose other bits must be kept. For a payload of
  // 300 and one block it is 309: 0 here, 38 in byte 4 and 5 in the top three bits of byte 5.
  data[3] = static_cast<unsigned char>((data[3] & 0xFC) | (length >> 11));
  data[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
  data[5] = static_cast<unsigned char>((data[5] & 0x1F) | ((length & 7) << 5));
  data[6] = static_cast<unsigned char>((data[6] & 0xFC) | (blocks - 1));
  // The filler goes in behind the 7 bytes set above, so their places do not move; 0xAB cannot be
  // taken for a sync byte.
  data.insert(data.begin() + 7, static_cast<std::size_t>(extra), 0xAB);
  return data;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(AdtsHeader, WrittenHeadersReadBack) {
  struct Row {
    int object_type, sampling_index, channels, payload;
  };
  // The rows reach the ends of each range: object types 1 and 4, indexes 0 and 12, channel
  // configurations 0 and 7, and payloads 1 and 8184, the last making the longest frame, 8191
  // bytes.
  const Row rows[] = {{2, 4, 2, 300}, {1, 0, 1, 1}, {4, 12, 7, 8184}, {3, 11, 0, 1}, {2, 8, 6, 4000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.object_type << "/" << row.sampling_index << "/"
                                    << row.channels << "/" << row.payload);
    Bytes data = frame(row.payload, row.sampling_index, row.object_type, row.channels);
    AdtsHeader header;
    ASSERT_TRUE(read_adts_header(data.data(), static_cast<std::int64_t>(data.size()), &header));
    EXPECT_EQ(header.object_type, row.object_type);
    EXPECT_EQ(header.sampling_index, row.sampling_index);
    EXPECT_EQ(header.channel_config, row.channels);
    EXPECT_EQ(header.frame_length, row.payload + 7);
    EXPECT_EQ(header.raw_blocks, 1);
    EXPECT_EQ(header.header_length, 7);
    EXPECT_EQ(header.protected_by_crc, 0);
  }
  // A written header would begin with the sync byte 0xFF, so a 1 still in out[0] shows that the
  // refusal came before any writing there.
  unsigned char out[7] = {1, 2, 3, 4, 5, 6, 7};
  // Each row has one value just out of range; 8185 + 7 is 8192, one byte past the longest frame.
  const Row refused[] = {{0, 4, 2, 10}, {5, 4, 2, 10}, {2, 13, 2, 10}, {2, 4, 8, 10}, {2, 4, 2, 8185}, {2, 4, 2, 0}};
  for (const Row& row : refused) {
    EXPECT_FALSE(write_adts_header(row.object_type, row.sampling_index, row.channels, row.payload, out));
    EXPECT_EQ(out[0], 1);
  }
}

TEST(AdtsHeader, WhatIsNoHeaderIsRefused) {
  Bytes good = frame(100);
  struct Row {
    const char* name;
    int byte;
    unsigned char value;
  };
  // Each value spoils one field. 0xE1 breaks the sync's last four bits, 0xF3 sets the layer bits
  // to 01, and 0x74 and 0x7C keep object type 2 but hold the reserved indexes 13 and 15.
  const Row rows[] = {{"no sync", 1, 0xE1}, {"layer 1", 1, 0xF3}, {"index 13", 2, 0x74},
                      {"index 15", 2, 0x7C}, {"length 6", 4, 0x00}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes data = good;
    data[row.byte] = row.value;
    // The good frame's length, 107, is 13 in byte 4 and 3 in the top of byte 5. With both cleared
    // the length is 0, less than the header itself.
    if (row.byte == 4) data[5] &= 0x1F;
    AdtsHeader header;
    EXPECT_FALSE(read_adts_header(data.data(), static_cast<std::int64_t>(data.size()), &header));
  }
  AdtsHeader header;
  for (std::int64_t size = 0; size < 7; ++size) EXPECT_FALSE(read_adts_header(good.data(), size, &header));
}

TEST(AdtsHeader, CrcAndRawBlocksLengthenTheHeader) {
  for (int blocks = 1; blocks <= 4; ++blocks) {
    SCOPED_TRACE(blocks);
    Bytes data = protected_frame(200, blocks);
    AdtsHeader header;
    ASSERT_TRUE(read_adts_header(data.data(), static_cast<std::int64_t>(data.size()), &header));
    EXPECT_EQ(header.protected_by_crc, 1);
    EXPECT_EQ(header.raw_blocks, blocks);
    EXPECT_EQ(header.header_length, 7 + 2 * blocks);
    EXPECT_EQ(header.frame_length, static_cast<int>(data.size()));
  }
}

TEST(AdtsHeader, AudioIsARunOfFrames) {
  Bytes three = joined({frame(100), frame(120), frame(90)});
  Bytes two = joined({frame(100), frame(120)});
  Bytes other_rate = joined({frame(100), frame(120, 3), frame(90)});
  std::string text(4000, 'a');
  struct Row {
    const char* name;
    Bytes data;
    std::int64_t total;  // the file's bytes from there on
    bool audio;
  };
  // The total decides for two frames: they pass when they end exactly at it, and fail when more of
  // the file is still to come. In the junk row, 0xFF 0xF1 9 reads as the start of a header of
  // index 2 whose length, over 6144 bytes, passes the data's end, so the search has to go on
  // beyond it.
  const Row rows[] = {
      {"three frames", three, 100000, true},
      {"two frames that end the file", two, static_cast<std::int64_t>(two.size()), true},
      {"two frames, more of the file unread", two, 100000, false},
      {"a change of sample rate", other_rate, 100000, false},
      {"text", Bytes(text.begin(), text.end()), 4000, false},
      {"junk before three frames", joined({Bytes{1, 2, 0xFF, 0xF1, 9}, three}), 100000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(holds_adts_audio(row.data.data(), static_cast<std::int64_t>(row.data.size()), row.total),
              row.audio);
  }
}

// The frames a walk through windows of several sizes finds, with their samples.
struct Walked {
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> ends;
  std::int64_t samples = 0;
  // The rate of the last frame found.
  int rate_hz = 0;
};

std::string write_temp(const std::string& name, const Bytes& data) {
  // The process id keeps test runs at the same time from writing over each other's files.
  std::string path = testing::TempDir() + "torvane_adts_" + std::to_string(getpid()) + "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

Walked walk_file(const std::string& path, std::int64_t window, std::int64_t from = 0) {
  FileWindow file;
  EXPECT_GE(open_window(path.c_str(), window, &file), 0);
  // The walk runs to the file's size, so trailing tags would not be left out here.
  AdtsWalk walk = start_adts_walk(from, file.size);
  Walked result;
  AdtsFrame found;
  // A keep of INT64_MAX asks for no earlier bytes to be kept, so the window may slide freely.
  while (next_adts_frame(&walk, &file, INT64_MAX, &found)) {
    result.starts.push_back(found.start);
    result.ends.push_back(found.end);
    result.samples += found.samples;
    result.rate_hz = found.rate_hz;
  }
  close_window(&file);
  return result;
}

TEST(AdtsFrames, SeveralRawBlocksPlayTheirSamplesAndCrcHeadersAreFrames) {
  Bytes data = joined({protected_frame(300, 1), protected_frame(400, 4), frame(200),
                       protected_frame(100, 2), frame(50)});
  std::string path = write_temp("blocks.aac", data);
  // In the smallest window a frame's successor is out of sight, so the first frame counts
  // unconfirmed; those after it count because each starts where the last one ended.
  for (std::int64_t window : {64, 1000, 65536}) {
    SCOPED_TRACE(window);
    Walked walked = walk_file(path, window);
    EXPECT_EQ(walked.starts.size(), 5u);
    EXPECT_EQ(walked.samples, (1 + 4 + 1 + 2 + 1) * 1024);
    EXPECT_EQ(walked.rate_hz, 44100);
    // Calling back() on an empty vector is undefined, so the test stops here if no frame was
    // found.
    ASSERT_FALSE(walked.ends.empty());
    EXPECT_EQ(walked.ends.back(), static_cast<std::int64_t>(data.size()));
  }
  std::remove(path.c_str());
}

TEST(AdtsFrames, JunkBetweenFramesIsPassedOverWithOneLine) {
  // Its length field is 0, so the header is refused and the walk goes on byte by byte to the next
  // frame.
  Bytes junk = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC, 'x', 'y'};  // a header whose frame is cut
  Bytes data = joined({frame(300), frame(300), junk, frame(300), frame(200), junk, frame(100)});
  std::string path = write_temp("junk.aac", data);
  testing::internal::CaptureStdout();
  Walked walked = walk_file(path, 65536);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(walked.starts.size(), 5u);
  EXPECT_EQ(walked.samples, 5 * 1024);
  // The junk lies in two places, but the walk tells of it once. Equal positions also result when
  // the text is absent, which the next check rules out.
  EXPECT_EQ(out.find("bad adts header!"), out.rfind("bad adts header!"));
  EXPECT_NE(out.find("bad adts header!"), std::string::npos);
  std::remove(path.c_str());
}

// A false sync in junk whose header is whole and claims a plausible length
// is no frame when no header follows it there: the walk reaches the audio
// without sending it. (A window smaller than a frame and a header cannot
// tell, and is left out.)
TEST(AdtsFrames, AFalseSyncOfAPlausibleLengthIsNoFrame) {
  Bytes false_sync = frame(293);  // claims 300 bytes
  false_sync.resize(40);
  // The four letters keep the false sync away from the point where the previous frame ended, where
  // a header counts without a follower. The junk is 4 + 40 + 30 = 74 bytes; the first false sync,
  // at 4, claims to end at 304, inside the first real frame's payload, where no header stands.
  Bytes junk = joined({Bytes{'j', 'u', 'n', 'k'}, false_sync, Bytes(30, 'x')});
  Bytes data = joined({junk, frame(300), frame(300), frame(300), junk, frame(200), frame(100)});
  std::string path = write_temp("false_sync.aac", data);
  const std::int64_t at = static_cast<std::int64_t>(junk.size());
  // Three frames of 307 bytes make 921, and the next one of 207 makes 1128: with 74 bytes of junk
  // the starts are 74, 381, 688, 1069 and 1276.
  const std::vector<std::int64_t> expected = {at, at + 307, at + 614, 2 * at + 921, 2 * at + 1128};
  // Half of 20000 is still more than the 8200 bytes of a longest frame and the header after it.
  for (std::int64_t window : {20000, 65536}) {
    SCOPED_TRACE(window);
    // Captured only to keep the walk's line out of the test's output.
    testing::internal::CaptureStdout();
    Walked walked = walk_file(path, window);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(walked.starts, expected);
    EXPECT_EQ(walked.samples, 5 * 1024);
  }
  std::remove(path.c_str());
}

// ffmpeg's encoder at several rates, mono and stereo: the walk finds the
// packets that ffprobe finds, and each plays 1024 samples.
TEST(AdtsEncodedFiles, WalkAgreesWithTheDemuxer) {
  struct Row {
    int rate_hz, channels, kbps;
  };
  const Row rows[] = {{8000, 1, 16}, {22050, 1, 48}, {44100, 2, 128}, {48000, 2, 96}, {96000, 2, 192}};
  std::string folder = testing::TempDir() + "torvane_adts_enc_" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.rate_hz << " Hz, " << row.channels << " channels");
    std::string path = folder + "/" + std::to_string(row.rate_hz) + ".aac";
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(row.rate_hz) +
        ":duration=3 -ac " + std::to_string(row.channels) + " -c:a aac -b:a " +
        std::to_string(row.kbps) + "k -f adts '" + path + "' 2>&1");
    // Prints one line for each packet: the byte where it starts in the file, its ADTS header
    // included.
    std::istringstream lines(run("ffprobe -v error -select_streams a:0 -show_entries packet=pos "
                                 "-of csv=p=0 '" + path + "'"));
    std::vector<std::int64_t> positions;
    for (std::string line; std::getline(lines, line);) positions.push_back(std::stoll(line));
    // Guards against a failed encode, where two empty lists would agree. The lowest rate gives the
    // fewest packets: 3 s at 8000 Hz is 24000 samples, over 23 frames.
    ASSERT_GT(positions.size(), 20u);
    for (std::int64_t window : {4096, 65536}) {
      Walked walked = walk_file(path, window);
      EXPECT_EQ(walked.starts, positions) << "window " << window;
      EXPECT_EQ(walked.samples, static_cast<std::int64_t>(positions.size()) * 1024);
      EXPECT_EQ(walked.rate_hz, row.rate_hz);
    }
    std::ifstream in(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(holds_adts_audio(data.data(), static_cast<std::int64_t>(data.size()),
                                 static_cast<std::int64_t>(data.size())));
    AdtsSummary summary = summarise_adts(data.data(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(summary.sample_rate_hz, row.rate_hz);
    EXPECT_EQ(summary.channels, row.channels);
    EXPECT_EQ(summary.object_type, 2);
    // The encoder only aims at the bitrate asked for, so 35 percent either way is allowed: 83.2 to
    // 172.8 for 128.
    EXPECT_NEAR(summary.bitrate_kbps, row.kbps, row.kbps * 0.35);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
