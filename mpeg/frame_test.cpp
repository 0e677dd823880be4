#include "mpeg/mpeg.h"
#include "platform/test_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_tools::run;
using test_tools::read_file;

using Bytes = std::vector<unsigned char>;

// What the streaming code makes of a file: the ID3v2 tag passed over, then
// find_frame repeatedly, a zero bitrate one byte on, else past the frame.
struct Walk {
  std::vector<std::int64_t> positions;  // of the frames with a bitrate
  double playing_ms = 0;
  int bad_headers = 0;
  FrameHeader last{};
};

Walk walk(const Bytes& data, bool skip_tag = true) {
  Walk result;
  const unsigned char* begin = data.data();
  std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t pos = skip_tag ? id3v2_tag_length(begin, size) : 0;
  while (pos < size) {
    int length = -1;
    const unsigned char* header = find_frame(begin + pos, size - pos, &length);
    if (header == nullptr) break;
    pos = header - begin;
    if (frame_kbps == 0) {
      ++result.bad_headers;
      pos += 1;
      continue;
    }
    result.positions.push_back(pos);
    result.playing_ms += frame_duration_ms(frame_header);
    result.last = frame_header;
    pos += length;
  }
  return result;
}

// count frames of the given four header bytes, each of length bytes, with
// bodies free of 0xFF so that nothing in them looks like a sync.
Bytes frames(int count, Bytes header, int length) {
  Bytes data;
  for (int i = 0; i < count; ++i) {
    data.insert(data.end(), header.begin(), header.end());
    for (int j = 4; j < length; ++j) data.push_back(static_cast<unsigned char>((i + j) % 0x7F));
  }
  return data;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An ID3v2 header for a body of body_size bytes, in syncsafe form.
Bytes id3v2_header(int major, unsigned char flags, std::uint32_t body_size) {
  Bytes header = {'I', 'D', '3', static_cast<unsigned char>(major), 0, flags};
  for (int shift = 21; shift >= 0; shift -= 7)
    header.push_back(static_cast<unsigned char>((body_size >> shift) & 0x7F));
  return header;
}

const Bytes MPEG1_L3_128K = {0xFF, 0xFB, 0x90, 0x00};

// ---------------------------------------------------------------------------
// Decoding one header

struct HeaderRow {
  const char* name;
  unsigned char byte1, byte2;
  int version, layer, bitrate_index, sample_rate_hz, padding, kbps, length;
};

// byte 1: 0xFF/0xFD/0xFB MPEG-1 Layer I/II/III, 0xF7/0xF5/0xF3 MPEG-2, 0xE7/0xE5/0xE3 MPEG-2.5.
const HeaderRow HEADER_ROWS[] = {
    {"mpeg1_layer1_32k_44100", 0xFF, 0x10, 0, 1, 1, 44100, 0, 32, 32},
    {"mpeg1_layer1_32k_44100_padded", 0xFF, 0x12, 0, 1, 1, 44100, 1, 32, 36},
    {"mpeg1_layer1_448k_48000", 0xFF, 0xE4, 0, 1, 14, 48000, 0, 448, 448},
    {"mpeg1_layer2_128k_44100", 0xFD, 0x80, 0, 2, 8, 44100, 0, 128, 417},
    {"mpeg1_layer2_384k_32000_padded", 0xFD, 0xEA, 0, 2, 14, 32000, 1, 384, 1729},
    {"mpeg1_layer3_128k_44100", 0xFB, 0x90, 0, 3, 9, 44100, 0, 128, 417},
    {"mpeg1_layer3_128k_44100_padded", 0xFB, 0x92, 0, 3, 9, 44100, 1, 128, 418},
    {"mpeg1_layer3_128k_48000", 0xFB, 0x94, 0, 3, 9, 48000, 0, 128, 384},
    {"mpeg1_layer3_320k_32000", 0xFB, 0xE8, 0, 3, 14, 32000, 0, 320, 1440},
    {"mpeg2_layer1_32k_22050", 0xF7, 0x10, 1, 1, 1, 22050, 0, 32, 68},
    {"mpeg2_layer1_256k_24000_padded", 0xF7, 0xE6, 1, 1, 14, 24000, 1, 256, 516},
    {"mpeg2_layer2_64k_22050", 0xF5, 0x80, 1, 2, 8, 22050, 0, 64, 417},
    {"mpeg2_layer2_160k_16000", 0xF5, 0xE8, 1, 2, 14, 16000, 0, 160, 1440},
    {"mpeg2_layer3_64k_22050", 0xF3, 0x80, 1, 3, 8, 22050, 0, 64, 208},
    {"mpeg2_layer3_64k_22050_padded", 0xF3, 0x82, 1, 3, 8, 22050, 1, 64, 209},
    {"mpeg2_layer3_8k_24000", 0xF3, 0x14, 1, 3, 1, 24000, 0, 8, 24},
    {"mpeg25_layer1_32k_11025", 0xE7, 0x10, 2, 1, 1, 11025, 0, 32, 136},
    {"mpeg25_layer2_8k_8000", 0xE5, 0x18, 2, 2, 1, 8000, 0, 8, 144},
    {"mpeg25_layer3_32k_11025", 0xE3, 0x40, 2, 3, 4, 11025, 0, 32, 208},
    {"mpeg25_layer3_32k_12000", 0xE3, 0x44, 2, 3, 4, 12000, 0, 32, 192},
    {"mpeg25_layer3_8k_8000_padded", 0xE3, 0x1A, 2, 3, 1, 8000, 1, 8, 73},
    {"free_format", 0xFB, 0x00, 0, 3, 0, 44100, 0, 0, 0},
    {"bitrate_index_15", 0xFB, 0xF0, 0, 3, 15, 44100, 0, 0, 0},
    {"bitrate_index_15_padded", 0xF3, 0xF2, 1, 3, 15, 22050, 1, 0, 1},
};

TEST(MpegHeader, DecodesVersionLayerBitrateAndLength) {
  for (const HeaderRow& row : HEADER_ROWS) {
    SCOPED_TRACE(row.name);
    Bytes data = {0xFF, row.byte1, row.byte2, 0x00};
    int length = 0;
    EXPECT_EQ(find_frame(data.data(), 4, &length), data.data());
    EXPECT_EQ(frame_header.version, row.version);
    EXPECT_EQ(frame_header.layer, row.layer);
    EXPECT_EQ(frame_header.bitrate_index, row.bitrate_index);
    EXPECT_EQ(SAMPLE_RATE_HZ[frame_header.version][frame_header.sample_rate_index],
              row.sample_rate_hz);
    EXPECT_EQ(frame_header.padding, row.padding);
    EXPECT_EQ(frame_kbps, row.kbps);
    EXPECT_EQ(length, row.length);
    EXPECT_EQ(frame_length(frame_header), row.length);
  }
}

struct FieldRow {
  const char* name;
  unsigned char byte1, byte2, byte3;
  int error_protection, private_bit, mode, mode_extension, copyright_bit, original_bit, emphasis,
      channels;
};

const FieldRow FIELD_ROWS[] = {
    {"all_clear", 0xFB, 0x90, 0x00, 0, 0, 0, 0, 0, 0, 0, 2},
    {"check_word_follows", 0xFA, 0x90, 0x00, 1, 0, 0, 0, 0, 0, 0, 2},
    {"private_bit", 0xFB, 0x91, 0x00, 0, 1, 0, 0, 0, 0, 0, 2},
    {"joint_stereo_extension_2", 0xFB, 0x90, 0x60, 0, 0, 1, 2, 0, 0, 0, 2},
    {"dual_channel", 0xFB, 0x90, 0x80, 0, 0, 2, 0, 0, 0, 0, 2},
    {"single_channel", 0xFB, 0x90, 0xC0, 0, 0, 3, 0, 0, 0, 0, 1},
    {"copyright", 0xFB, 0x90, 0x08, 0, 0, 0, 0, 1, 0, 0, 2},
    {"original", 0xFB, 0x90, 0x04, 0, 0, 0, 0, 0, 1, 0, 2},
    {"emphasis_3", 0xFB, 0x90, 0x03, 0, 0, 0, 0, 0, 0, 3, 2},
    {"all_set", 0xFA, 0x93, 0xFF, 1, 1, 3, 3, 1, 1, 3, 1},
};

// A frame plays its samples at its sample rate, whatever its length in
// bytes: an unpadded frame (as VBR encoders write them) plays as long as a
// padded one. Counting length x 8 / bitrate instead runs VBR streams fast.
TEST(MpegHeader, PlayingTimeIsSamplesOverSampleRate) {
  struct Row {
    const char* name;
    unsigned char byte1, byte2;
    double ms;
  };
  const Row rows[] = {
      {"mpeg1_layer3_44100_unpadded", 0xFB, 0x90, 1152 / 44.1},
      {"mpeg1_layer3_44100_padded", 0xFB, 0x92, 1152 / 44.1},
      {"mpeg1_layer3_vbr_frame_320k", 0xFB, 0xE0, 1152 / 44.1},
      {"mpeg1_layer1_48000", 0xFF, 0xE4, 8.0},
      {"mpeg1_layer2_32000", 0xFD, 0xEA, 36.0},
      {"mpeg2_layer3_22050", 0xF3, 0x80, 576 / 22.05},
      {"mpeg2_layer2_16000", 0xF5, 0xE8, 72.0},
      {"mpeg25_layer3_8000", 0xE3, 0x1A, 72.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes data = {0xFF, row.byte1, row.byte2, 0x00};
    int length = 0;
    ASSERT_EQ(find_frame(data.data(), 4, &length), data.data());
    EXPECT_NEAR(frame_duration_ms(frame_header), row.ms, 1e-9);
  }
}

TEST(MpegHeader, DecodesEveryBitField) {
  for (const FieldRow& row : FIELD_ROWS) {
    SCOPED_TRACE(row.name);
    Bytes data = {0xFF, row.byte1, row.byte2, row.byte3};
    int length = 0;
    EXPECT_EQ(find_frame(data.data(), 4, &length), data.data());
    EXPECT_EQ(frame_header.error_protection, row.error_protection);
    EXPECT_EQ(frame_header.private_bit, row.private_bit);
    EXPECT_EQ(frame_header.mode, row.mode);
    EXPECT_EQ(frame_header.mode_extension, row.mode_extension);
    EXPECT_EQ(frame_header.copyright_bit, row.copyright_bit);
    EXPECT_EQ(frame_header.original_bit, row.original_bit);
    EXPECT_EQ(frame_header.emphasis, row.emphasis);
    EXPECT_EQ(frame_header.channels, row.channels);
  }
}

TEST(MpegHeader, UnknownSampleRateGivesLengthOne) {
  FrameHeader header{};
  header.layer = 3;
  header.bitrate_index = 9;
  header.sample_rate_index = 3;
  EXPECT_EQ(frame_length(header), 1);
}

// ---------------------------------------------------------------------------
// The search

struct FalseSyncRow {
  const char* name;
  Bytes bytes;
};

// Each looks like a sync but is not a header; a real frame follows.
const FalseSyncRow FALSE_SYNC_ROWS[] = {
    {"reserved_version", {0xFF, 0xEB, 0x90, 0x00}},
    {"reserved_layer", {0xFF, 0xF9, 0x90, 0x00}},
    {"reserved_sample_rate", {0xFF, 0xFB, 0x9C, 0x00}},
    {"ten_sync_bits", {0xFF, 0xDB, 0x90, 0x00}},
    {"jpeg_app0_marker", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'}},
    {"several_in_a_row", {0xFF, 0xEB, 0xFF, 0xF9, 0xFF, 0xFB, 0x9C, 0xFF, 0xE1}},
};

TEST(MpegSearch, FalseSyncsAreSkippedUpToTheRealFrame) {
  for (const FalseSyncRow& row : FALSE_SYNC_ROWS) {
    SCOPED_TRACE(row.name);
    Bytes data = Bytes{0x00, 0x11} + row.bytes + frames(2, MPEG1_L3_128K, 417);
    const unsigned char* expected = data.data() + 2 + row.bytes.size();
    int length = 0;
    EXPECT_EQ(find_frame(data.data(), static_cast<std::int64_t>(data.size()), &length), expected);
    EXPECT_EQ(length, 417);
    EXPECT_EQ(frame_kbps, 128);
  }
}

TEST(MpegSearch, OnlyFalseSyncsGiveNothing) {
  Bytes data;
  for (const FalseSyncRow& row : FALSE_SYNC_ROWS) data = data + row.bytes;
  int length = 0;
  EXPECT_EQ(find_frame(data.data(), static_cast<std::int64_t>(data.size()), &length), nullptr);
  EXPECT_EQ(length, -1);
}

TEST(MpegSearch, SyncAtTheFirstByteIsReturnedAtOnce) {
  Bytes data = frames(3, MPEG1_L3_128K, 417);
  int length = 0;
  EXPECT_EQ(find_frame(data.data(), static_cast<std::int64_t>(data.size()), &length), data.data());
  EXPECT_EQ(length, 417);
}

struct ShortRow {
  const char* name;
  std::int64_t offset;     // where the search starts in the buffer below
  std::int64_t remaining;  // what it is told is left
  std::int64_t found;      // offset of the header found, or -1
};

// The buffer: 6 bytes of zeros, then one header, then 2 more zeros.
const ShortRow SHORT_ROWS[] = {
    {"nothing_left", 6, 0, -1},
    {"one_byte", 6, 1, -1},
    {"two_bytes", 6, 2, -1},
    {"three_bytes", 6, 3, -1},
    {"negative", 6, -1, -1},
    {"very_negative", 6, -1000, -1},
    {"header_exactly", 6, 4, 6},
    {"header_cut_by_one", 3, 6, -1},
    {"header_ends_at_the_end", 3, 7, 6},
    {"ff_in_the_last_byte", 0, 7, -1},
};

TEST(MpegSearch, HeaderMustLieWhollyWithinTheRange) {
  Bytes data = Bytes(6, 0x00) + MPEG1_L3_128K + Bytes(2, 0x00);
  for (const ShortRow& row : SHORT_ROWS) {
    SCOPED_TRACE(row.name);
    // The range in a buffer of its own, so that a read past its end shows under a sanitizer.
    auto first = data.begin() + row.offset;
    Bytes range(first, first + std::max<std::int64_t>(row.remaining, 0));
    int length = 12345;
    const unsigned char* found = find_frame(range.data(), row.remaining, &length);
    if (row.found < 0) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(length, -1);
    } else {
      EXPECT_EQ(found, range.data() + (row.found - row.offset));
      EXPECT_EQ(length, 417);
    }
  }
}

TEST(MpegSearch, WalksFramesOfEveryVersion) {
  Bytes data = frames(3, {0xFF, 0xF3, 0x80, 0x00}, 208) + frames(2, {0xFF, 0xE3, 0x44, 0x00}, 192) +
               frames(2, {0xFF, 0xFF, 0x10, 0x00}, 32);
  Walk result = walk(data);
  std::vector<std::int64_t> expected = {0, 208, 416, 624, 816, 1008, 1040};
  EXPECT_EQ(result.positions, expected);
  EXPECT_EQ(result.bad_headers, 0);
}

TEST(MpegSearch, FreeFormatHeadersAreReportedOneByteAtATime) {
  Bytes data = Bytes{0xFF, 0xFB, 0x00, 0x00} + Bytes{0x01, 0x02} + frames(1, MPEG1_L3_128K, 417);
  Walk result = walk(data);
  EXPECT_EQ(result.bad_headers, 1);
  EXPECT_EQ(result.positions, std::vector<std::int64_t>{6});
}

// Free format: the length is the distance to the next header of the same
// version, layer, sample rate and mode.
TEST(MpegFreeFormat, FrameRunsToTheNextHeaderOfTheSameKind) {
  const Bytes stereo = {0xFF, 0xFB, 0x00, 0x00};
  const Bytes stereo_padded = {0xFF, 0xFB, 0x02, 0x00};
  const Bytes mono = {0xFF, 0xFB, 0x00, 0xC0};
  const Bytes at_48000 = {0xFF, 0xFB, 0x04, 0x00};
  const Bytes mpeg2_mono = {0xFF, 0xF3, 0x00, 0xC0};
  struct Row {
    const char* name;
    Bytes data;
    int learned;
    int expected;
  };
  const Row rows[] = {
      {"next free-format frame", frames(2, stereo, 600), 0, 600},
      {"padded, learned length plus one", frames(1, stereo_padded, 601) + frames(1, stereo, 600), 600, 601},
      {"next frame of a listed bitrate", frames(1, stereo, 600) + frames(1, MPEG1_L3_128K, 417), 0, 600},
      {"another sample rate is passed over",
       frames(1, stereo, 100) + frames(1, at_48000, 500) + frames(1, stereo, 600), 0, 600},
      {"another mode is passed over", frames(1, stereo, 100) + frames(1, mono, 500) + frames(1, stereo, 600), 0, 600},
      {"a false sync inside, length learned", frames(1, stereo, 50) + frames(1, stereo, 550) + frames(1, stereo, 600), 600, 600},
      {"a false sync inside, nothing learned", frames(1, stereo, 50) + frames(1, stereo, 550), 0, 50},
      {"learned length that no header confirms", frames(1, stereo, 500) + frames(1, stereo, 600), 600, 500},
      {"no next header", frames(1, stereo, 3000), 0, -1},
      {"bare headers four bytes apart", frames(3, stereo, 4), 0, -1},
      {"too close for stereo side information", frames(2, stereo, 35), 0, -1},
      {"mono side information fits", frames(2, mono, 21), 0, 21},
      {"MPEG-2 mono side information fits", frames(2, mpeg2_mono, 13), 0, 13},
      {"a listed bitrate is not free format", frames(2, MPEG1_L3_128K, 417), 0, -1},
      {"beyond the longest frame", frames(1, stereo, FREE_FORMAT_LONGEST + 1) + frames(1, stereo, 600), 0, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameHeader before = frame_header;
    EXPECT_EQ(free_format_length(row.data.data(), static_cast<std::int64_t>(row.data.size()),
                                 row.learned),
              row.expected);
    EXPECT_EQ(std::memcmp(&before, &frame_header, sizeof before), 0);
    // Cut inside the next header: that header is not taken, and nothing is
    // read past the cut (the sanitizer build sees any such read).
    if (row.expected > 0) {
      Bytes cut(row.data.begin(), row.data.begin() + row.expected + 3);
      EXPECT_NE(free_format_length(cut.data(), static_cast<std::int64_t>(cut.size()), row.learned),
                row.expected);
    }
  }
}

// ---------------------------------------------------------------------------
// The ID3v2 tag

struct TagRow {
  const char* name;
  Bytes head;             // the start of the file
  std::int64_t expected;  // the tag's length, 0 when there is none
};

const TagRow TAG_ROWS[] = {
    {"version_3", id3v2_header(3, 0x00, 1000), 1010},
    {"version_4_with_footer", id3v2_header(4, 0x10, 1000), 1020},
    {"version_2", id3v2_header(2, 0x00, 300), 310},
    {"size_uses_all_28_bits", id3v2_header(4, 0x00, 0x0ABCDEF), 10 + 0x0ABCDEF},
    {"empty_body", id3v2_header(3, 0x00, 0), 10},
    {"size_byte_not_syncsafe", {'I', 'D', '3', 3, 0, 0, 0, 0, 0x87, 0x68}, 0},
    {"version_ff", {'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0x07, 0x68}, 0},
    {"lower_case_id", {'i', 'd', '3', 3, 0, 0, 0, 0, 0x07, 0x68}, 0},
    {"id3v1_at_the_start", {'T', 'A', 'G', 'T', 'i', 't', 'l', 'e', 0, 0}, 0},
    {"audio_at_the_start", {0xFF, 0xFB, 0x90, 0x00, 0, 0, 0, 0, 0, 0}, 0},
};

TEST(MpegTag, LengthCoversHeaderBodyAndFooter) {
  for (const TagRow& row : TAG_ROWS) {
    SCOPED_TRACE(row.name);
    // Only the ten header bytes are read; the size stands for a long file.
    EXPECT_EQ(id3v2_tag_length(row.head.data(), std::int64_t{1} << 30), row.expected);
  }
}

TEST(MpegTag, CutTagIsHeldToTheDataAtEveryLength) {
  Bytes data = id3v2_header(4, 0x10, 30) + Bytes(30, 0xFF) + Bytes(10, 0x00);
  for (std::int64_t size = 0; size <= 60; ++size) {
    SCOPED_TRACE(size);
    std::int64_t expected = size < 10 ? 0 : std::min<std::int64_t>(size, 50);
    EXPECT_EQ(id3v2_tag_length(data.data(), size), expected);
  }
}

TEST(MpegTag, HeaderLookalikeInsideTheTagIsNotAFrame) {
  // A tag body holding a valid-looking MPEG-2 Layer II header with a long frame:
  // searched into, it would swallow the first real frames.
  Bytes body = Bytes{0x00, 0xFF, 0xF5, 0xE8, 0x00} + Bytes(40, 0x20);
  Bytes data = id3v2_header(3, 0x00, static_cast<std::uint32_t>(body.size())) + body +
               frames(4, MPEG1_L3_128K, 417);
  std::int64_t first = 10 + static_cast<std::int64_t>(body.size());
  Walk result = walk(data);
  std::vector<std::int64_t> expected = {first, first + 417, first + 834, first + 1251};
  EXPECT_EQ(result.positions, expected);
  EXPECT_NE(walk(data, false).positions, expected);
}

// ---------------------------------------------------------------------------
// Real files from real encoders, checked against a decoder's view of them

// Runs a shell command; returns its standard output, or fails the test.
// What ffprobe reports for each audio packet of a file.
struct Probe {
  std::vector<std::int64_t> positions;
  double playing_ms = 0;
  double longest_frame_ms = 0;
  int sample_rate_hz = 0;
};

std::string ffprobe(const std::string& entries, const std::string& path) {
  return run("ffprobe -v error -select_streams a:0 -show_entries " + entries + " -of csv=p=0 '" +
             path + "'");
}

Probe probe(const std::string& path) {
  Probe result;
  std::istringstream lines(ffprobe("packet=duration_time,pos", path));
  std::string line;
  while (std::getline(lines, line)) {
    double seconds;
    long long pos;
    if (std::sscanf(line.c_str(), "%lf,%lld", &seconds, &pos) == 2) {
      result.positions.push_back(pos);
      result.playing_ms += seconds * 1000;
      result.longest_frame_ms = std::max(result.longest_frame_ms, seconds * 1000);
    }
  }
  result.sample_rate_hz = std::atoi(ffprobe("stream=sample_rate", path).c_str());
  return result;
}

struct EncodedRow {
  const char* name;
  int rate_hz;
  int channels;
  const char* encoder;  // given the tone's and the output's paths
  const char* tagger;   // given the output's path, or empty
  int version, layer;
};

const EncodedRow ENCODED_ROWS[] = {
    {"lame_mpeg1_cbr_128k_44100", 44100, 2, "lame --quiet -b 128", "", 0, 3},
    {"lame_mpeg1_vbr_48000", 48000, 2, "lame --quiet -V 2", "", 0, 3},
    {"lame_mpeg1_cbr_32000_mono", 32000, 1, "lame --quiet -b 48", "", 0, 3},
    {"lame_mpeg2_cbr_64k_22050", 22050, 1, "lame --quiet -b 64", "", 1, 3},
    {"lame_mpeg2_vbr_24000", 24000, 2, "lame --quiet -V 4", "", 1, 3},
    {"lame_mpeg2_vbr_16000", 16000, 1, "lame --quiet -V 6", "", 1, 3},
    {"lame_mpeg25_cbr_11025", 11025, 1, "lame --quiet -b 32", "", 2, 3},
    {"lame_mpeg25_cbr_12000", 12000, 2, "lame --quiet -b 32", "", 2, 3},
    {"lame_mpeg25_vbr_8000", 8000, 1, "lame --quiet -V 5", "", 2, 3},
    {"twolame_mpeg1_192k_44100", 44100, 2, "twolame --quiet -b 192", "", 0, 2},
    {"twolame_mpeg2_64k_24000", 24000, 2, "twolame --quiet -b 64", "", 1, 2},
    {"lame_with_cover_id3v24", 44100, 2, "lame --quiet -b 128",
     "eyeD3 -Q --no-color --add-image cover.jpg:FRONT_COVER --title Tone", 0, 3},
    {"lame_with_cover_id3v23", 22050, 2, "lame --quiet -V 3",
     "eyeD3 -Q --no-color --to-v2.3 --add-image cover.jpg:FRONT_COVER", 1, 3},
    {"twolame_with_cover", 48000, 2, "twolame --quiet -b 160",
     "eyeD3 -Q --no-color --add-image cover.jpg:FRONT_COVER --artist Tone", 0, 2},
};

class MpegEncodedFiles : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "torvane_mpeg_" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A few seconds of sweeping tone encoded as the row says; returns the path.
  std::string encode(const EncodedRow& row) {
    std::string tone = folder_ + "/" + row.name + ".wav";
    std::string out = folder_ + "/" + row.name + ".mp3";
    run("sox -n -r " + std::to_string(row.rate_hz) + " -c " + std::to_string(row.channels) + " '" +
        tone + "' synth 3 sine 220-3520 2>&1");
    run(std::string(row.encoder) + " '" + tone + "' '" + out + "' 2>&1");
    if (*row.tagger != '\0') {
      run("cd '" + folder_ + "' && ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 " +
          "-frames:v 1 cover.jpg 2>&1");
      run("cd '" + folder_ + "' && " + row.tagger + " '" + out + "' 2>&1");
    }
    return out;
  }

  // The walk's frames end with the decoder's, and it finds at most extra more.
  void expect_same_frames(const Walk& result, const Probe& reference, std::size_t extra) {
    ASSERT_GE(result.positions.size(), reference.positions.size());
    EXPECT_LE(result.positions.size() - reference.positions.size(), extra);
    EXPECT_TRUE(std::equal(reference.positions.begin(), reference.positions.end(),
                           result.positions.end() - reference.positions.size()))
        << "first frame at " << result.positions.front() << ", the decoder's at "
        << reference.positions.front();
  }

  std::string folder_;
};

// The walk finds the frames a decoder finds, and their playing time: lame's
// leading Xing/Info frame is a frame to us, not audio to it.
TEST_F(MpegEncodedFiles, WalkAgreesWithTheDecoder) {
  for (const EncodedRow& row : ENCODED_ROWS) {
    SCOPED_TRACE(row.name);
    std::string path = encode(row);
    Bytes data = read_file(path);
    Probe reference = probe(path);
    EXPECT_GT(reference.positions.size(), 20u);

    Walk result = walk(data);
    EXPECT_EQ(result.bad_headers, 0);
    expect_same_frames(result, reference, 1);
    // Every frame of a file plays equally long; ours holds the Info frame too.
    // The rest is ffprobe's rounding to the microsecond.
    double extra_ms = static_cast<double>(result.positions.size() - reference.positions.size()) *
                      reference.longest_frame_ms;
    EXPECT_NEAR(result.playing_ms, reference.playing_ms + extra_ms, 1.0);

    EXPECT_EQ(result.last.version, row.version);
    EXPECT_EQ(result.last.layer, row.layer);
    EXPECT_EQ(SAMPLE_RATE_HZ[result.last.version][result.last.sample_rate_index],
              reference.sample_rate_hz);
    if (*row.tagger != '\0') {
      std::int64_t tag = id3v2_tag_length(data.data(), static_cast<std::int64_t>(data.size()));
      EXPECT_GT(tag, static_cast<std::int64_t>(std::filesystem::file_size(folder_ + "/cover.jpg")));
      EXPECT_LE(tag, result.positions.empty() ? 0 : result.positions.front());
    }
  }
}

// A picture's 0xFFE/0xFFF patterns with reserved codes do not end the search:
// even searched from the file's first byte, every audio frame is found. (A
// picture may hold lookalikes with valid codes; those count as frames here.)
TEST_F(MpegEncodedFiles, SearchThroughACoverPictureReachesTheAudio) {
  for (const EncodedRow& row : ENCODED_ROWS) {
    if (*row.tagger == '\0') continue;
    SCOPED_TRACE(row.name);
    std::string path = encode(row);
    expect_same_frames(walk(read_file(path), false), probe(path), 1000);
  }
}

}  // namespace
