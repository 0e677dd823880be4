// The MP4 reader on files made by ffmpeg at test time (their ADTS stream
// checked byte for byte against ffmpeg's own remux) and on files built here
// box by box, to reach the tables' odd shapes and hostile claims.
#include "mp4/mp4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "aac/aac.h"
#include "platform/platform.h"
#include "platform/test_tools.h"

namespace {

using test_tools::run;
using test_tools::read_file;

using Bytes = std::vector<unsigned char>;

// The left side is taken by value and grown, so neither operand changes and boxes can be written
// as sums of their fields in file order.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Big-endian, as MP4 stores its numbers; bits above the low 16 are dropped.
Bytes u16(std::uint32_t n) { return {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}; }

// Takes 64 bits so that container sizes can be passed as they are, but writes just the low 32. u64
// relies on this to split a number into two halves, the high one first.
Bytes u32(std::uint64_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

Bytes u64(std::uint64_t n) { return u32(n >> 32) + u32(n & 0xFFFFFFFF); }

// The size field counts its own 8 header bytes: an empty body gives a box of size 8. The type must
// be four characters, or the layout after it shifts.
Bytes box(const char* type, const Bytes& body) {
  return u32(body.size() + 8) + text(type) + body;
}

// The four zero bytes are the version and flags. With the 8-byte header before them, the first
// field of such a box lies at offset 12, the place that patched() is given for most entry counts.
Bytes full_box(const char* type, const Bytes& body) { return box(type, Bytes{0, 0, 0, 0} + body); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/torvane-mp4-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { EXPECT_EQ(std::system(("rm -rf '" + path_ + "'").c_str()), 0); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Replaces a file of the same name, which lets a loop write its variants to one path. The stream
  // is closed on return, so the caller finds the bytes on disk.
  std::string write(const std::string& name, const Bytes& data) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return file(name);
  }

 private:
  std::string path_;
};

// What the reader makes of a file: its track or its problem, and for a track
// every sample in order up to the end or the walk's stop.
struct Reading {
  bool found = false;
  std::string problem;  // of the file, or of the walk when it stopped
  Mp4Track track;
  std::vector<Mp4Sample> samples;
  // Stays 0 when no track was found as well, so it says something about the walk only when found
  // is true.
  int end = 0;  // mp4_next_sample's last answer
  Bytes adts;   // the stream the samples make
};

// Goes through the reader's two stages as a player would: first the boxes for the track, then its
// samples one by one. It puts an ADTS header before each sample's bytes, so that adts can be
// compared with a whole stream made elsewhere.
Reading read_mp4(const std::string& path) {
  Reading r;
  std::int64_t size = 0;
  int file = open_regular_file(path.c_str(), &size);
  EXPECT_GE(file, 0) << path;
  r.found = read_mp4_track(file, size, &r.track, &r.problem);
  if (r.found) {
    // Static keeps the table buffers off the stack. The object therefore outlives the call, and
    // each walk has to begin with mp4_samples_start.
    static Mp4Samples walk;  // 12 KiB of table pieces
    mp4_samples_start(&walk, file, size, r.track);
    Mp4Sample sample;
    // Both 0 (after the last sample) and -1 (the table cannot go on) end the loop; r.end keeps
    // which it was, and r.problem is filled by the walk in the second case.
    while ((r.end = mp4_next_sample(&walk, &sample, &r.problem)) == 1) {
      r.samples.push_back(sample);
      const AacConfig& c = r.track.config;
      unsigned char header[7];
      EXPECT_TRUE(write_adts_header(c.object_type, c.sample_rate_index, c.channels,
                                    static_cast<int>(sample.size), header));
      r.adts.insert(r.adts.end(), header, header + 7);
      // The old length is kept as an index, since resize may move the buffer and leave any earlier
      // pointer into it dangling.
      std::size_t at = r.adts.size();
      r.adts.resize(at + static_cast<std::size_t>(sample.size));
      read_file_at(file, sample.offset, r.adts.data() + at, static_cast<std::size_t>(sample.size));
    }
  }
  close_file(file);
  return r;
}

// ---------------------------------------------------------------------------
// AudioSpecificConfig and the ADTS header.

// Writes bits MSB first, for configurations made field by field.
struct BitWriter {
  Bytes bytes;
  int used = 0;
  // Opens a new zero byte at each multiple of 8 bits and fills it from the top, so the last byte
  // is padded with zeros. put(2, 5).put(4, 4).put(2, 4) makes the 13 bits 00010 0100 0010, which
  // are the bytes 0x12 0x10. It returns itself so that fields can be chained.
  BitWriter& put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<unsigned char>(((value >> i) & 1) << (7 - used % 8));
      ++used;
    }
    return *this;
  }
};

TEST(Mp4, AudioSpecificConfigGivesWhatAdtsCarries) {
  struct Row {
    const char* name;
    Bytes config;
    const char* problem;  // a part of it; empty when playable
    int object_type = 0, rate_index = 0, rate = 0, output_rate = 0, channels = 0;
    bool sbr = false, ps = false;
  };
  // The numbers follow the fields' order: object type, rate index, channels. Type 31 escapes to 32
  // plus the next 6 bits, so 7 there means 39 and 10 means 42. Rate index 15 is followed by the
  // rate in 24 bits, which is playable when ADTS has an index for it: 48000 becomes index 3, 44000
  // has none. Types 5 and 29 put the extension's rate index and the core's type after the
  // channels.
  const Row rows[] = {
      {"LC, 44.1 kHz, stereo, as ffmpeg writes it", {0x12, 0x10, 0x56, 0xE5, 0x00}, "", 2, 4, 44100, 44100, 2, false, false},
      {"LC, 8 kHz, mono", BitWriter().put(2, 5).put(11, 4).put(1, 4).bytes, "", 2, 11, 8000, 8000, 1, false, false},
      {"Main, 96 kHz, 5.1", BitWriter().put(1, 5).put(0, 4).put(6, 4).bytes, "", 1, 0, 96000, 96000, 6, false, false},
      {"LTP, 7350 Hz, 7.1", BitWriter().put(4, 5).put(12, 4).put(7, 4).bytes, "", 4, 12, 7350, 7350, 7, false, false},
      {"explicit rate of a listed one", BitWriter().put(2, 5).put(15, 4).put(48000, 24).put(2, 4).bytes, "", 2, 3, 48000, 48000, 2, false, false},
      {"HE-AAC explicit: core LC at 22.05 kHz, SBR at 44.1",
       BitWriter().put(5, 5).put(7, 4).put(2, 4).put(4, 4).put(2, 5).bytes, "", 2, 7, 22050, 44100, 2, true, false},
      {"HE-AAC v2: PS, core at 24 kHz, one channel",
       BitWriter().put(29, 5).put(6, 4).put(1, 4).put(3, 4).put(2, 5).bytes, "", 2, 6, 24000, 48000, 1, true, true},
      {"HE-AAC with an explicit extension rate",
       BitWriter().put(5, 5).put(8, 4).put(2, 4).put(15, 4).put(32000, 24).put(2, 5).bytes, "", 2, 8, 16000, 32000, 2, true, false},
      {"explicit rate ADTS has no index for", BitWriter().put(2, 5).put(15, 4).put(44000, 24).put(2, 4).bytes, "44000 Hz"},
      {"reserved rate index", BitWriter().put(2, 5).put(13, 4).put(2, 4).bytes, "rate ADTS cannot carry"},
      {"channels from a program config element", BitWriter().put(2, 5).put(4, 4).put(0, 4).bytes, "channel configuration 0"},
      {"channel configuration past 7", BitWriter().put(2, 5).put(4, 4).put(11, 4).bytes, "channel configuration 11"},
      {"escaped object type (ER AAC ELD, 39)", BitWriter().put(31, 5).put(7, 6).put(4, 4).put(2, 4).bytes, "object type 39"},
      {"USAC", BitWriter().put(31, 5).put(10, 6).put(4, 4).put(2, 4).bytes, "xHE-AAC"},
      {"HE-AAC over an ER core", BitWriter().put(5, 5).put(7, 4).put(2, 4).put(4, 4).put(17, 5).bytes, "object type 17"},
      {"cut after the object type", {0x12}, "cut"},
      {"empty", {}, "cut"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AacConfig config;
    std::string problem = read_audio_specific_config(row.config.data(), row.config.size(), &config);
    // A refusal is matched by a part of its text, so the wording around it may change. The other
    // columns of such a row are left at 0 and must not be compared.
    if (*row.problem != '\0') {
      EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
      continue;
    }
    ASSERT_EQ(problem, "");
    EXPECT_EQ(config.object_type, row.object_type);
    EXPECT_EQ(config.sample_rate_index, row.rate_index);
    EXPECT_EQ(config.sample_rate_hz, row.rate);
    EXPECT_EQ(config.output_rate_hz, row.output_rate);
    EXPECT_EQ(config.channels, row.channels);
    EXPECT_EQ(config.sbr, row.sbr);
    EXPECT_EQ(config.ps, row.ps);
  }
}

TEST(Mp4, BoxHeaderSizesAreCheckedAgainstTheRoom) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::int64_t room;
    bool ok;
    std::int64_t size = 0, header_bytes = 0;
  };
  // The room is what is left in the parent or the file, and a size equal to it is still allowed,
  // as in the row of size 0. The 64-bit size of 0xFFFFFFFFFFFFFFF0 would be -16 in the signed
  // field that holds it, so a plain signed comparison with the room would let it pass.
  const Row rows[] = {
      {"plain", u32(24) + text("free"), 100, true, 24, 8},
      {"size 0 runs to the room", u32(0) + text("mdat"), 100, true, 100, 8},
      {"size 1: 64-bit size", u32(1) + text("mdat") + u64(5000000000), 6000000000, true, 5000000000, 16},
      {"64-bit size past the room", u32(1) + text("mdat") + u64(0xFFFFFFFFFFFFFFF0), 6000000000, false},
      {"64-bit size shorter than its header", u32(1) + text("mdat") + u64(12), 100, false},
      {"64-bit size cut off", u32(1) + text("mdat") + u32(0), 100, false},
      {"size past the room (4 GB)", u32(0xFFFFFFF0) + text("stsz"), 100000, false},
      {"size shorter than a header", u32(7) + text("free"), 100, false},
      {"room shorter than a header", u32(8) + text("free"), 7, false},
      {"cut header", u32(8) + text("fr"), 100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BoxHeader header;
    ASSERT_EQ(read_box_header(row.bytes.data(), row.bytes.size(), row.room, &header), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(header.size, row.size);
    EXPECT_EQ(header.header_bytes, row.header_bytes);
  }
}

// ---------------------------------------------------------------------------
// Files from ffmpeg.

class Mp4Files : public ::testing::Test {
 protected:
  // An M4A of seconds of a tone at rate with channels, made by ffmpeg.
  std::string encode(const std::string& name, int rate, int channels, double seconds,
                     const std::string& options) {
    std::string out = dir_.file(name);
    // The output path is quoted because the names passed in contain spaces, and -y overwrites,
    // since several rows come down to the same name.
    run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'sine=f=440:r=" + std::to_string(rate) +
        ":d=" + std::to_string(seconds) + "' -ac " + std::to_string(channels) + " " + options +
        " '" + out + "' 2>&1");
    return out;
  }
  // With -c copy the access units are not encoded again: ffmpeg takes the same bytes out of the
  // file and frames them itself, which makes its output a reference for the reader's offsets,
  // sizes and headers alike.
  Bytes ffmpeg_adts(const std::string& path) {
    std::string out = path + ".aac";
    run("ffmpeg -hide_banner -loglevel error -y -i '" + path + "' -c copy -f adts '" + out + "' 2>&1");
    return read_file(out);
  }
  // GoogleTest makes a new fixture object for each test, so each test has a directory of its own,
  // removed when it ends.
  TempDir dir_;
};

TEST_F(Mp4Files, EveryAccessUnitGoesOutAsFfmpegFramesIt) {
  struct Row {
    const char* name;
    int rate, channels;
    const char* options;
  };
  const Row rows[] = {
      {"stereo 44.1 kHz, moov last", 44100, 2, "-c:a aac -b:a 128k"},
      {"stereo 44.1 kHz, moov first", 44100, 2, "-c:a aac -b:a 128k -movflags +faststart"},
      {"mono 8 kHz, moov first", 8000, 1, "-c:a aac -movflags +faststart"},
      {"mono 22.05 kHz, tagged, moov last", 22050, 1, "-c:a aac -metadata title=T -metadata artist=A"},
      {"stereo 48 kHz in .mp4, tagged, moov first", 48000, 2,
       "-c:a aac -metadata title=T -movflags +faststart -f mp4"},
      {"stereo 32 kHz, Main profile... as LC", 32000, 2, "-c:a aac -profile:a aac_low"},
      {"stereo 96 kHz", 96000, 2, "-c:a aac"},
      // QuickTime's layout: a version-1 sound entry, its esds inside a wave box.
      {"stereo 44.1 kHz as QuickTime (mov)", 44100, 2, "-c:a aac -f mov"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first 12 characters leave out the differing tail, so the 44.1 kHz stereo rows share one
    // file name. That is harmless as each row encodes and reads its file before the next begins.
    std::string path = encode(std::string(row.name).substr(0, 12) + ".m4a", row.rate, row.channels, 3, row.options);
    Reading r = read_mp4(path);
    ASSERT_TRUE(r.found) << r.problem;
    EXPECT_EQ(r.end, 0) << r.problem;
    EXPECT_EQ(r.track.config.sample_rate_hz, row.rate);
    EXPECT_EQ(r.track.config.channels, row.channels);
    EXPECT_EQ(r.track.config.object_type, 2);
    EXPECT_EQ(r.track.time_scale, static_cast<std::uint32_t>(row.rate));
    EXPECT_GT(r.track.average_bitrate, 0u);
    // ffmpeg's aac encoder: 1024 samples an access unit, the priming one
    // included; the last one's duration is what is left.
    std::int64_t time = 0;
    for (const Mp4Sample& s : r.samples) time += s.duration;
    // The time scale equals the sample rate, so durations add up in samples: at 44100 Hz, 3
    // seconds and the priming unit make 132300 + 1024 = 133324.
    EXPECT_EQ(time, 3 * row.rate + 1024);
    Bytes expected = ffmpeg_adts(path);
    // The sizes are compared first so that a missing or extra unit stops the row with two numbers;
    // the bytes are compared inside EXPECT_TRUE so that a failure does not print the whole stream.
    ASSERT_EQ(r.adts.size(), expected.size());
    EXPECT_TRUE(r.adts == expected);
  }
}

TEST_F(Mp4Files, FilesWithoutPlayableAacSaySo) {
  struct Row {
    const char* name;
    const char* input;
    const char* options;
    const char* problem;
  };
  // The problem must say what the file holds, not just that it failed. For FLAC and Opus the
  // expected part is the sample entry's own four-character type in quotes.
  const Row rows[] = {
      {"alac", "sine=d=1", "-c:a alac", "Apple Lossless"},
      {"fragmented", "sine=d=1", "-c:a aac -movflags frag_keyframe+empty_moov", "fragmented"},
      {"fragmented, moov with samples", "sine=d=2", "-c:a aac -movflags frag_keyframe -frag_duration 500000", "fragmented"},
      {"encrypted", "sine=d=1",
       "-c:a aac -encryption_scheme cenc-aes-ctr -encryption_key 00112233445566778899aabbccddeeff "
       "-encryption_kid 00112233445566778899aabbccddeeff",
       "protected"},
      {"mp3 in mp4", "sine=d=1", "-c:a libmp3lame -f mp4", "MP3"},
      {"flac in mp4", "sine=d=1", "-c:a flac -strict -2 -f mp4", "'fLaC'"},
      {"opus in mp4", "sine=d=1:r=48000", "-c:a libopus -f mp4", "'Opus'"},
      {"video only", "testsrc=d=1:s=32x32", "-c:v mpeg4 -f mp4", "without an audio track"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = dir_.file(std::string(row.name) + ".mp4");
    run(std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i '") + row.input + "' " +
        row.options + " '" + out + "' 2>&1");
    Reading r = read_mp4(out);
    EXPECT_FALSE(r.found);
    EXPECT_NE(r.problem.find(row.problem), std::string::npos) << r.problem;
  }
}

// ffmpeg leaves an 8-byte free box before mdat for a 64-bit size: made one,
// the samples stay where they were.
TEST_F(Mp4Files, MdatWithA64BitSizeIsPassedOver) {
  std::string path = encode("large.m4a", 44100, 2, 1, "-c:a aac");
  Bytes bytes = read_file(path);
  // The patch depends on this layout: ftyp ends at 28, the free box's type is at 32 and mdat's at
  // 40. Should ffmpeg lay the file out differently, the test stops here and does not patch the
  // wrong bytes.
  ASSERT_EQ(std::memcmp(bytes.data() + 32, "free", 4), 0);
  ASSERT_EQ(std::memcmp(bytes.data() + 40, "mdat", 4), 0);
  // The new box starts 8 bytes earlier, where free began, so its size is mdat's own plus 8. The
  // first byte is widened before the shift, as shifting it by 24 in an int could reach the sign
  // bit.
  std::uint64_t size = 8 + ((std::uint64_t{bytes[36]} << 24) | (bytes[37] << 16) | (bytes[38] << 8) | bytes[39]);
  Bytes large = u32(1) + text("mdat") + u64(size);
  // The new header is 4 + 4 + 8 = 16 bytes, just what the free box and the old mdat header took
  // from offset 28 on. No media byte moves, so the chunk offsets in moov still hold.
  std::copy(large.begin(), large.end(), bytes.begin() + 28);
  Reading r = read_mp4(dir_.write("large64.m4a", bytes));
  ASSERT_TRUE(r.found) << r.problem;
  EXPECT_EQ(r.end, 0) << r.problem;
  EXPECT_TRUE(r.adts == ffmpeg_adts(path));
}

// Every cut of a file: either no track with a problem, or a track whose walk
// stops with a problem where the data ends; never a read outside the file.
TEST_F(Mp4Files, EveryTruncationEndsInAProblem) {
  // The two layouts fail in different places. With moov first, a cut in the media data still gives
  // a track, and the walk must notice; with moov last, any cut damages or removes moov, so the box
  // scan must.
  for (const char* options : {"-c:a aac -movflags +faststart", "-c:a aac"}) {
    SCOPED_TRACE(options);
    std::string path = encode("cut.m4a", 8000, 1, 0.5, options);
    Bytes whole = read_file(path);
    // Tries each length for a file under 4000 bytes and each seventh for a larger one, to bound
    // the time. The full length is left out, as it would read without a problem.
    for (std::size_t length = 0; length < whole.size(); length += whole.size() < 4000 ? 1 : 7) {
      std::string cut = dir_.write("piece.m4a", Bytes(whole.begin(), whole.begin() + length));
      Reading r = read_mp4(cut);
      ASSERT_FALSE(r.problem.empty()) << length;
      if (r.found) {
        // An end of 0 would mean that the walk took a cut file for a complete one.
        ASSERT_EQ(r.end, -1) << length;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Files built here: ftyp, mdat with the samples in chunks, and moov.

struct Built {
  // AAC LC, rate index 4 (44.1 kHz), two channels.
  Bytes asc = {0x12, 0x10};
  std::uint32_t time_scale = 44100;
  std::vector<std::uint32_t> sizes = {};              // of each sample
  bool one_size = false;                              // stsz with a sample_size
  // Each entry is the first chunk it applies to, counted from 1, the samples in each chunk, and
  // the number of the sample entry. It stays in force until the next entry's first chunk.
  std::vector<std::array<std::uint32_t, 3>> runs = {{1, 3, 1}};  // stsc
  std::vector<std::array<std::uint32_t, 2>> times = {};  // stts; one entry of 1024 when empty
  bool moov_first = false;
  bool co64 = false;
  int drop_chunks = 0;                                // stco entries left out at the end
  // Negative means the true count. Another value changes the number in stsz but not the entries
  // after it.
  std::int64_t stsz_claim = -1;                       // a sample count in place of the true one
  int entry_version = 0;  // of the sound entry: 1 is QuickTime's, 16 bytes longer
  bool esds_in_wave = false;  // the esds inside a wave box, as QuickTime's version 1 keeps it
  bool mdhd_version_1 = false;  // 64-bit times, for tracks too long for 32 bits
};

struct BuiltFile {
  Bytes bytes;
  // Their durations are left at 0; the tests compare offset and size with these and take the
  // durations from their own rows.
  std::vector<Mp4Sample> samples;  // where the builder put them
};

Bytes table_box(const char* type, const std::vector<std::uint64_t>& values, int bytes_each,
                std::size_t count) {
  Bytes body = u32(count);
  for (std::uint64_t v : values) body = body + (bytes_each == 8 ? u64(v) : u32(v));
  return full_box(type, body);
}

// Builds moov from the inside out, as each box needs its body's length. The number of offsets
// alone, not their values, affects its size, which build() needs.
Bytes moov_box(const Built& b, const std::vector<std::uint64_t>& chunk_offsets, std::size_t count) {
  auto asc_size = static_cast<unsigned char>(b.asc.size());
  // Each descriptor is a tag, a one-byte length and a body, so a body must stay under 128 bytes.
  // The 15 counts 5 bytes of type and buffer fields, 8 of the two bitrates and 2 for the tag and
  // length of the inner descriptor; the AudioSpecificConfig comes on top.
  Bytes config = Bytes{0x04, static_cast<unsigned char>(15 + asc_size), 0x40, 0x15, 0, 0, 0} +
                 u32(128000) + u32(128000) + Bytes{0x05, asc_size} + b.asc;
  Bytes es = Bytes{0x00, 0x01, 0x00} + config + Bytes{0x06, 0x01, 0x02};
  Bytes esds = full_box("esds", Bytes{0x03, static_cast<unsigned char>(es.size())} + es);
  // QuickTime's version 1 adds samples per packet, bytes per packet, per
  // frame and per sample: read as boxes, they run past the entry.
  Bytes version_1 = b.entry_version == 1 ? u32(1024) + u32(0x7FFFFFF0) + u32(2) + u32(2) : Bytes{};
  // In the wave box the esds stands after two other boxes, one of them an mp4a that is no sample
  // entry, and before an end box of size 8 and type 0. A reader has to step over these to reach
  // the esds.
  Bytes decoder = b.esds_in_wave ? box("wave", box("frma", text("mp4a")) + box("mp4a", u32(0)) + esds + u32(8) + u32(0))
                                 : esds;
  // The fixed part of a sound entry is 28 bytes after the box header, then version 1's 16 more
  // when asked for, then the child boxes. The rate is 16.16 fixed point, so the time scale must be
  // below 65536 for the shift to keep it whole.
  Bytes mp4a = box("mp4a", Bytes(6, 0) + u16(1) + u16(static_cast<std::uint32_t>(b.entry_version)) + Bytes(6, 0) +
                               u16(2) + u16(16) + u32(0) + u32(b.time_scale << 16) + version_1 + decoder);
  Bytes stsd = full_box("stsd", u32(1) + mp4a);
  std::vector<std::uint64_t> times;
  std::size_t time_entries = b.times.size();
  for (auto& t : b.times) times.insert(times.end(), {t[0], t[1]});
  if (b.times.empty()) {
    // One entry covering all samples at 1024 units each, one AAC frame where the time scale is the
    // core's rate.
    times = {count, 1024};
    time_entries = 1;
  }
  Bytes stts = u32(time_entries);
  for (std::uint64_t v : times) stts = stts + u32(v);
  Bytes stsc = u32(b.runs.size());
  for (auto& r : b.runs) stsc = stsc + u32(r[0]) + u32(r[1]) + u32(r[2]);
  stts = full_box("stts", stts);
  stsc = full_box("stsc", stsc);
  std::uint64_t claim = b.stsz_claim >= 0 ? static_cast<std::uint64_t>(b.stsz_claim) : count;
  Bytes stsz;
  if (b.one_size) {
    // With a common size stsz ends after the count and has no entries, so the claimed count cannot
    // be checked against the box's length.
    stsz = full_box("stsz", u32(b.sizes[0]) + u32(claim));
  } else {
    stsz = full_box("stsz", u32(0) + u32(claim));
    Bytes entries;
    for (std::uint32_t s : b.sizes) entries = entries + u32(s);
    stsz = full_box("stsz", u32(0) + u32(claim) + entries);
  }
  // Drops offsets from the end of the table while the samples' bytes stay in mdat, so the table
  // runs out before the data does.
  std::size_t kept = chunk_offsets.size() - static_cast<std::size_t>(b.drop_chunks);
  Bytes chunks = table_box(b.co64 ? "co64" : "stco",
                           std::vector<std::uint64_t>(chunk_offsets.begin(), chunk_offsets.begin() + kept),
                           b.co64 ? 8 : 4, kept);
  Bytes stbl = box("stbl", stsd + stts + stsc + stsz + chunks);
  Bytes minf = box("minf", full_box("smhd", u32(0)) + stbl);
  // Version 1's creation and modification times are 64 bits: read as version
  // 0's, the time scale would be a time's low half.
  Bytes mdhd = b.mdhd_version_1
                   ? box("mdhd", Bytes{1, 0, 0, 0} + u64(0x00000001DEADBEEF) + u64(0x00000001FEEDFACE) +
                                     u32(b.time_scale) + u64(count * 1024) + u32(0))
                   : full_box("mdhd", u32(0) + u32(0) + u32(b.time_scale) + u32(count * 1024) + u32(0));
  Bytes hdlr = full_box("hdlr", u32(0) + text("soun") + Bytes(12, 0) + Bytes{'S', 0});
  return box("moov", full_box("mvhd", Bytes(96, 0)) + box("trak", box("mdia", mdhd + hdlr + minf)));
}

// Lays the samples out in chunks, then writes moov with the chunks' places. It notes each sample's
// place as it goes, so the tests compare the reader with the builder and not with the tables it
// read.
BuiltFile build(const Built& b) {
  BuiltFile out;
  Bytes ftyp = box("ftyp", text("M4A ") + u32(0) + text("M4A mp42isom"));
  // The chunks: two bytes of gap before each, so an offset off by one shows.
  std::vector<std::vector<std::size_t>> chunks;
  std::size_t next = 0;
  // Chunks count from 1 as in stsc. With 20 samples and runs of 2 from chunk 1, 1 from chunk 3 and
  // 4 from chunk 5, the chunks hold 2, 2, 1, 1, 4, 4, 4 and 2: the last takes what is left.
  for (std::size_t chunk = 1, run = 0; next < b.sizes.size(); ++chunk) {
    while (run + 1 < b.runs.size() && b.runs[run + 1][0] <= chunk) ++run;
    // A run of no samples would add empty chunks for ever, as next would not move; the file is
    // then built without chunks.
    if (b.runs[run][1] == 0) break;
    chunks.emplace_back();
    for (std::uint32_t k = 0; k < b.runs[run][1] && next < b.sizes.size(); ++k) chunks.back().push_back(next++);
  }
  std::vector<std::uint64_t> offsets(chunks.size(), 0);
  // A moov placed first pushes mdat back by its own size, so that size is needed before the
  // offsets are known. It is measured with offsets of zero; entries have a fixed width, so the
  // second moov_box call gives the same length.
  std::size_t moov_size = moov_box(b, offsets, b.sizes.size()).size();
  std::size_t mdat_at = ftyp.size() + (b.moov_first ? moov_size : 0);
  Bytes mdat;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    mdat = mdat + Bytes{0xEE, 0xEE};
    // Taken after the gap was added: 8 is mdat's header. With moov last, the first chunk lies at
    // 28 + 8 + 2 = 38.
    offsets[c] = mdat_at + 8 + mdat.size();
    for (std::size_t s : chunks[c]) {
      std::uint32_t size = b.one_size ? b.sizes[0] : b.sizes[s];
      out.samples.push_back({static_cast<std::int64_t>(mdat_at + 8 + mdat.size()), size, 0});
      // Fills each sample with the low byte of its index, so neighbouring samples differ in
      // content.
      mdat.insert(mdat.end(), size, static_cast<unsigned char>(s));
    }
  }
  Bytes moov = moov_box(b, offsets, b.sizes.size());
  out.bytes = b.moov_first ? ftyp + moov + box("mdat", mdat) : ftyp + box("mdat", mdat) + moov;
  return out;
}

class Mp4Built : public ::testing::Test {
 protected:
  Reading read(const Bytes& bytes) { return read_mp4(dir_.write("built.m4a", bytes)); }
  TempDir dir_;
};

// Sizes run from base to base + 6 and start over, so neighbours differ and a size read from the
// wrong entry shows in the offsets after it too.
std::vector<std::uint32_t> sizes(std::size_t count, std::uint32_t base = 10) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(base + static_cast<std::uint32_t>(i % 7));
  return out;
}

TEST_F(Mp4Built, SamplesComeInOrderFromEveryShapeOfTable) {
  struct Row {
    const char* name;
    Built built;
    std::vector<std::uint32_t> durations = {};  // of each sample; 1024 each when empty
  };
  Built many;  // more samples, chunks and runs than one piece of each table holds
  many.sizes = sizes(1500);
  // Each of the 700 runs covers one chunk of 2, 3 or 1 samples, 1400 in all. The last run stays in
  // force for the 100 samples left, which makes 750 chunks. Sizes, chunks and runs thus pass the
  // 64 entries of a piece many times.
  for (std::uint32_t c = 1; c <= 700; ++c) many.runs.push_back({c, 1 + c % 3, 1});
  // Removes the default run, which also starts at chunk 1.
  many.runs.erase(many.runs.begin());
  // Among the durations, the entry {0, 999} covers no sample and has to be passed over. The bound
  // of two frames is inclusive: 2048 units at 44.1 kHz stay, 2049 become 1024.
  std::vector<Row> rows = {
      {"moov last, three to a chunk", {.sizes = sizes(10)}},
      {"moov first, co64", {.sizes = sizes(10), .moov_first = true, .co64 = true}},
      {"runs of 2, then 1, then 4 to a chunk",
       {.sizes = sizes(20), .runs = {{1, 2, 1}, {3, 1, 1}, {5, 4, 1}}}},
      {"one size for every sample", {.sizes = {33, 33, 33, 33, 33}, .one_size = true}},
      {"durations in several entries",
       {.sizes = sizes(6), .times = {{2, 1024}, {0, 999}, {3, 2048}, {1, 500}}},
       {1024, 1024, 2048, 2048, 2048, 500}},
      {"more entries than a piece of each table", many},
      // A unit plays at most two AAC frames (1024 samples each at 44.1 kHz): past that, one.
      {"durations past two frames play as one",
       {.sizes = sizes(6), .times = {{1, 1024}, {1, 2048}, {1, 2049}, {1, 120 * 44100}, {1, 0xFFFFFFFF}, {1, 500}}},
       {1024, 2048, 1024, 1024, 1024, 500}},
      {"QuickTime's version-1 sound entry", {.sizes = sizes(10), .entry_version = 1}},
      {"QuickTime's version-1 sound entry, esds in a wave box",
       {.sizes = sizes(10), .entry_version = 1, .esds_in_wave = true}},
      {"version-1 mdhd at 32 kHz", {.time_scale = 32000, .sizes = sizes(10), .mdhd_version_1 = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuiltFile file = build(row.built);
    Reading r = read(file.bytes);
    ASSERT_TRUE(r.found) << r.problem;
    EXPECT_EQ(r.end, 0) << r.problem;
    EXPECT_EQ(r.track.time_scale, row.built.time_scale);
    // Stops the row on a wrong count, since the loop below indexes both lists, and the row's
    // durations, by the same number.
    ASSERT_EQ(r.samples.size(), file.samples.size());
    for (std::size_t i = 0; i < r.samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.samples[i].offset, file.samples[i].offset);
      EXPECT_EQ(r.samples[i].size, file.samples[i].size);
      EXPECT_EQ(r.samples[i].duration, row.durations.empty() ? 1024 : row.durations[i]);
    }
  }
}

TEST_F(Mp4Built, HostileTablesStopTheWalkWithAProblem) {
  struct Row {
    const char* name;
    Built built;
    const char* problem;
    std::size_t samples_before;  // walked before the stop
    std::size_t cut = 0;         // bytes cut off the file's end
  };
  // Ten samples at three to a chunk make four chunks, the last of one sample, so losing one offset
  // leaves 9. The size 8185 is one more than the 8184 bytes that ADTS can frame. In the cut file
  // 15 bytes take sample 10 (12 bytes), the gap (2) and the last byte of sample 9, which leaves 8.
  const Row rows[] = {
      {"chunks run out", {.sizes = sizes(10), .drop_chunks = 1}, "runs out of chunks", 9},
      {"durations run out", {.sizes = sizes(10), .times = {{4, 1024}}}, "runs out of durations", 4},
      {"zero duration", {.sizes = sizes(4), .times = {{2, 1024}, {2, 0}}}, "sample 3 plays for no time", 2},
      {"empty sample", {.sizes = {10, 0, 10}}, "sample 2 is empty", 1},
      {"sample too long for ADTS", {.sizes = {10, 8185}}, "sample 2 is longer", 1},
      {"sample past the end (moov first, cut file)", {.sizes = sizes(10), .moov_first = true},
       "lies past the end", 8, 15},
      {"no samples per chunk", {.sizes = sizes(3), .runs = {{1, 0, 1}}}, "runs out of chunks", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuiltFile file = build(row.built);
    file.bytes.resize(file.bytes.size() - row.cut);
    Reading r = read(file.bytes);
    // The track itself is still found in these files: the damage shows when the walk reaches it,
    // after the samples before it were given out.
    ASSERT_TRUE(r.found) << r.problem;
    EXPECT_EQ(r.end, -1);
    EXPECT_NE(r.problem.find(row.problem), std::string::npos) << r.problem;
    EXPECT_EQ(r.samples.size(), row.samples_before);
  }
}

// Patches a big-endian 32-bit value at the first place where type's box begins, at offset in it.
Bytes patched(Bytes bytes, const char* type, std::size_t offset, std::uint32_t value) {
  // i stands on the type, so the box begins 4 bytes earlier. Offset 0 is thus the size field and
  // 12 the entry count of a table box, except in stsz, where 12 is the common size and 16 the
  // count. The bytes are taken by value, so the caller's good file can be patched again.
  for (std::size_t i = 4; i + 4 <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, type, 4) == 0) {
      Bytes v = u32(value);
      std::copy(v.begin(), v.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i - 4 + offset));
      return bytes;
    }
  }
  ADD_FAILURE() << "no " << type;
  return bytes;
}

TEST_F(Mp4Built, HostileBoxesEndTheFileWithAProblem) {
  // The rows start from 10 samples in 4 chunks, with one stsc run and one stts entry, so a claim
  // of one more is 11, 2 and 2; its first 28 bytes are ftyp.
  Bytes good = build({.sizes = sizes(10)}).bytes;
  Bytes ftyp(good.begin(), good.begin() + 28);
  struct Row {
    const char* name;
    Bytes bytes;
    const char* problem;
  };
  const Row rows[] = {
      {"stsz claims 4 GB", patched(good, "stsz", 0, 0xFFFFFFF0), "run past their end"},
      {"stsz claims a billion samples", build({.sizes = sizes(10), .stsz_claim = 1000000000}).bytes,
       "'stsz' claims more entries"},
      {"stco claims more offsets", patched(good, "stco", 12, 100000), "'stco' claims more entries"},
      {"stts claims more entries", patched(good, "stts", 12, 0x7FFFFFFF), "'stts' claims more entries"},
      // Claims just past the box: the entries would be read from the box after it.
      {"stsz claims one sample more", patched(good, "stsz", 16, 11), "'stsz' claims more entries"},
      {"stco claims two chunks more", patched(good, "stco", 12, 4 + 2), "'stco' claims more entries"},
      {"stsc claims one run more", patched(good, "stsc", 12, 2), "'stsc' claims more entries"},
      {"stts claims one entry more", patched(good, "stts", 12, 2), "'stts' claims more entries"},
      {"mdat past the end before moov", patched(good, "mdat", 0, 0x7FFFFFFF), "run past their end"},
      // A table box of no body: nothing to ask for, which once ended the walk with no word.
      {"stts of no body", [&good] {
         // The stts box of 24 bytes becomes a bare 8-byte header: its size is patched, then the 16
         // bytes of version, count and single entry are taken out.
         Bytes bytes = patched(good, "stts", 0, 8);
         std::size_t at = 0;
         while (std::memcmp(bytes.data() + at, "stts", 4) != 0) ++at;
         bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + 16));
         // Each box around stts shrinks by the same 16 bytes, so the nesting stays consistent and
         // the empty table is the one thing wrong. The chunk offsets still hold, since moov comes
         // after mdat here.
         for (const char* type : {"moov", "trak", "mdia", "minf", "stbl"}) {
           std::size_t box = 0;
           while (std::memcmp(bytes.data() + box + 4, type, 4) != 0) ++box;
           std::uint32_t size = (bytes[box] << 24) | (bytes[box + 1] << 16) | (bytes[box + 2] << 8) | bytes[box + 3];
           Bytes v = u32(size - 16);
           std::copy(v.begin(), v.end(), bytes.begin() + static_cast<std::ptrdiff_t>(box));
         }
         return bytes;
       }(), "cut sample table"},
      {"moov past the end", patched(good, "moov", 0, 0x7FFFFFF0), "run past their end"},
      {"box of size 3", patched(good, "mdat", 0, 3), "run past their end"},
      {"largesize past the end", ftyp + u32(1) + text("mdat") + u64(1ull << 62), "run past their end"},
      {"trak inside trak inside trak", ftyp + box("moov", box("trak", box("trak", box("trak", Bytes(8, 0))))),
       "without an audio track"},
      {"no moov", ftyp + box("mdat", Bytes(100, 1)), "without a moov box"},
      {"no ftyp first", box("moov", Bytes(8, 0)) + ftyp, "no MP4 file"},
      {"two hundred thousand empty boxes in moov", ftyp + [] {
         Bytes body;
         body.reserve(1600000);
         // Twice MP4_BOXES_MAX, each box a valid one of 8 bytes, so it is the count that stops the
         // walk and not a bad size.
         for (int i = 0; i < 200000; ++i) body.insert(body.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
         return box("moov", body);
       }(), "too many boxes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reading r = read(row.bytes);
    EXPECT_FALSE(r.found);
    EXPECT_NE(r.problem.find(row.problem), std::string::npos) << r.problem;
  }
}

// ffmpeg's encoder makes no HE-AAC, so a file of its explicit signalling is
// built: the ADTS headers carry the LC core at its 22.05 kHz, and the
// samples play 2048 output samples each at the 44.1 kHz time scale.
TEST_F(Mp4Built, HeAacGoesOutAsItsLcCore) {
  // The configuration reads: HE-AAC, core rate index 7 (22.05 kHz), two channels, extension index
  // 4 (44.1 kHz), core type LC. One core frame of 1024 samples lasts 2048 units at the 44.1 kHz
  // time scale, so the duration must come through unchanged.
  Built b{.asc = BitWriter().put(5, 5).put(7, 4).put(2, 4).put(4, 4).put(2, 5).bytes,
          .sizes = sizes(5), .times = {{5, 2048}}};
  Reading r = read(build(b).bytes);
  ASSERT_TRUE(r.found) << r.problem;
  EXPECT_TRUE(r.track.config.sbr);
  EXPECT_EQ(r.track.config.output_rate_hz, 44100);
  ASSERT_EQ(r.samples.size(), 5u);
  EXPECT_EQ(r.samples[0].duration, 2048u);
  // The third byte of an ADTS header holds the object type less one in its top two bits, then the
  // rate index: 64 + 28 = 92. The channel count's low two bits open the next byte.
  EXPECT_EQ(r.adts[2], (1 << 6) | (7 << 2));  // LC, 22050 Hz
  EXPECT_EQ(r.adts[3] >> 6, 2);              // two channels
}

// A size of 0 is open-ended, so mdat has to be the last box; with moov after it, the scan would
// pass over moov as media data.
TEST_F(Mp4Built, LastMdatOfSizeZeroRunsToTheEnd) {
  BuiltFile file = build({.sizes = sizes(6), .moov_first = true});
  Bytes bytes = patched(file.bytes, "mdat", 0, 0);
  Reading r = read(bytes);
  ASSERT_TRUE(r.found) << r.problem;
  EXPECT_EQ(r.end, 0) << r.problem;
  EXPECT_EQ(r.samples.size(), 6u);
}

}  // namespace
