/*
 * Checks that a file's first bytes give the right format or reason, that formats map to the type
 * they are sent as, and that tags at a file's end are measured. The inputs are built in memory:
 * ADTS frames through write_adts_header, MPEG frames by test_audio, tags byte by byte. The
 * functions under test are handed byte ranges, so no file is opened.
 */
#include "audio/audio.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pacing/test_audio.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes adts_frames(int count) {
  Bytes data;
  for (int i = 0; i < count; ++i) {
    unsigned char header[7];
    EXPECT_TRUE(write_adts_header(2, 4, 2, 200, header));
    data.insert(data.end(), header, header + 7);
    data.insert(data.end(), 200, static_cast<unsigned char>(i));
  }
  return data;
}

// (Ogg and MP4 files are told apart by their own readers' tests.)
TEST(AudioKinds, TheBytesSayWhatAFileHolds) {
  std::mt19937 noise_source(7);
  Bytes noise(60000);
  for (unsigned char& b : noise) b = static_cast<unsigned char>(noise_source());
  std::string mp3 = test_audio::frames(5);
  struct Row {
    const char* name;
    Bytes data;
    AudioFormat format;
    const char* what;  // for NONE
  };
  // The FLAC text ends at its first zero byte when made into a string, leaving the 4 bytes of the
  // mark; the WAV one is given its length, 16, so its zeros stay and WAVE lies at byte 8.
  const Row rows[] = {
      {"MPEG frames", bytes(mp3), AudioFormat::MPEG, ""},
      {"ADTS frames", adts_frames(5), AudioFormat::ADTS, ""},
      {"FLAC", bytes("fLaC\0\0\0\x22"), AudioFormat::NONE, "FLAC outside Ogg"},
      {"WAV", bytes(std::string("RIFF\0\0\0\0WAVEfmt ", 16)), AudioFormat::NONE, "WAV"},
      {"text", bytes("line one\nline two, Ägætis\r\n\tend\n"), AudioFormat::NONE, "text, no audio"},
      {"noise", noise, AudioFormat::NONE, "no audio found"},
      {"nothing", Bytes(), AudioFormat::NONE, "an empty file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The total is far above the data's size, so frames must be recognised by their run and not by
    // ending at the file's end.
    AudioKind kind = identify_audio(row.data.data(), static_cast<std::int64_t>(row.data.size()),
                                    row.data.empty() ? 0 : 1000000);
    EXPECT_EQ(kind.format, row.format);
    if (row.format == AudioFormat::NONE) {
      EXPECT_NE(kind.what.find(row.what), std::string::npos) << kind.what;
    }
  }
}

TEST(AudioKinds, EachFormatGoesOutWithItsType) {
  EXPECT_STREQ(content_type(AudioFormat::MPEG), "audio/mpeg");
  EXPECT_STREQ(content_type(AudioFormat::ADTS), "audio/aac");
  EXPECT_STREQ(content_type(AudioFormat::MP4), "audio/aac");
  EXPECT_STREQ(content_type(AudioFormat::OGG_OPUS), "audio/ogg");
  EXPECT_EQ(sent_as(AudioFormat::MP4), AudioFormat::ADTS);
  EXPECT_EQ(sent_as(AudioFormat::OGG_VORBIS), AudioFormat::OGG_VORBIS);
}

// An APE tag: optional header, items, footer; size counts the items and footer.
std::string ape_tag(bool with_header, const std::string& items) {
  auto block = [&items, with_header](bool header) {
    std::string b = "APETAGEX";
    auto le = [&b](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le(2000);
    // The size leaves the header out: 100 bytes of items give 132 here, while the whole tag with
    // header and footer takes 164.
    le(static_cast<std::uint32_t>(items.size() + 32));
    le(1);
    // Bit 31 says the tag has a header, bit 29 that this block is the header.
    le((with_header ? 0x80000000u : 0u) | (header ? 0x20000000u : 0u));
    return b + std::string(8, '\0');
  };
  return (with_header ? block(true) : "") + items + block(false);
}

TEST(TrailingTags, Id3v1AndApeTagsAreMeasured) {
  std::string audio(300, 'a');
  std::string id3v1 = "TAG" + std::string(125, 'x');
  std::string ape = ape_tag(true, std::string(100, 'i'));
  std::string bare_ape = ape_tag(false, std::string(40, 'i'));
  struct Row {
    const char* name;
    std::string file;
    std::int64_t tags;
  };
  const Row rows[] = {
      {"no tag", audio, 0},
      {"ID3v1", audio + id3v1, 128},
      {"APE with its header", audio + ape, static_cast<std::int64_t>(ape.size())},
      {"APE without a header", audio + bare_ape, static_cast<std::int64_t>(bare_ape.size())},
      {"APE, then ID3v1", audio + ape + id3v1, static_cast<std::int64_t>(ape.size()) + 128},
      {"a file shorter than an ID3v1 tag", "TAG" + std::string(20, 'x'), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // At most the last 160 bytes are handed over. The 164-byte APE tag begins before them, so its
    // length has to come from its footer.
    std::int64_t size = std::min<std::int64_t>(TAIL_TAGS_BYTES, static_cast<std::int64_t>(row.file.size()));
    const unsigned char* tail =
        reinterpret_cast<const unsigned char*>(row.file.data()) + row.file.size() - size;
    EXPECT_EQ(trailing_tags_length(tail, size), row.tags);
  }
}

}  // namespace
