// Ogg pages and streams: real files from ffmpeg's libvorbis, libopus and flac
// encoders against their own decoders' sample counts, and pages made here for
// the faults (a wrong CRC, lacing past the end, a cut page, granule -1).
#include "ogg/ogg_audio.h"
#include "platform/test_tools.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using test_tools::run;
using test_tools::read_file;

using Bytes = std::vector<unsigned char>;

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// One file made by a real encoder, and what its own decoder says of it.
struct Encoded {
  const char* name;
  const char* ffmpeg;  // input and encoder options
  const char* decode;  // the decoder's command, {in} and {out} replaced
  OggCodec codec;
  // The unit of every expected sample count. It can differ from sample_rate: the 16 kHz Opus row
  // expects 48000 here and 16000 there.
  int granule_rate;
  int sample_rate;
  int channels;
};

const char* const VORBIS_DECODE = "oggdec -Q -o {out} {in}";
// Opus granule positions count at 48 kHz whatever the source's rate, so the decoder must write 48
// kHz too. At the 16 kHz of the mono file its count would be a third of the walk's.
const char* const OPUS_DECODE = "opusdec --quiet --rate 48000 {in} {out}";
const char* const FLAC_DECODE = "flac -d -s -f -o {out} {in} 2>/dev/null";

// Each codec comes twice: stereo with tags, then mono at another rate with the metadata dropped.
// The last four columns are what the probe must report, and granule_rate is also the rate the walk
// must give for its samples.
const Encoded FILES[] = {
    {"vorbis_stereo_44k_tagged",
     "-f lavfi -i sine=f=440:r=44100:d=3.3 -ac 2 -c:a libvorbis -metadata title=Song -metadata artist=Band",
     VORBIS_DECODE, OggCodec::VORBIS, 44100, 44100, 2},
    {"vorbis_mono_22k", "-f lavfi -i anoisesrc=r=22050:d=2.05 -c:a libvorbis -map_metadata -1", VORBIS_DECODE,
     OggCodec::VORBIS, 22050, 22050, 1},
    {"opus_stereo_48k_tagged",
     "-f lavfi -i sine=f=300:r=48000:d=2.5 -ac 2 -c:a libopus -metadata title=Song -metadata artist=Band",
     OPUS_DECODE, OggCodec::OPUS, 48000, 48000, 2},
    {"opus_mono_16k", "-f lavfi -i anoisesrc=r=16000:d=1.93 -c:a libopus -map_metadata -1", OPUS_DECODE,
     OggCodec::OPUS, 48000, 16000, 1},
    {"flac_stereo_44k_tagged",
     "-f lavfi -i sine=f=440:r=44100:d=1.7 -ac 2 -c:a flac -metadata title=Song -f ogg", FLAC_DECODE,
     OggCodec::FLAC, 44100, 44100, 2},
    {"flac_mono_96k", "-f lavfi -i anoisesrc=r=96000:d=1.1 -c:a flac -map_metadata -1 -f ogg", FLAC_DECODE,
     OggCodec::FLAC, 96000, 96000, 1},
};

// Every search starts again from the front of the text, so value must not contain key, or the loop
// would not end. Paths put in for {in} and {out} meet this.
std::string replace(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// The encoders run once for the whole suite and the tests share the results, so a test must leave
// the encoded files as they are. Files that a test adds through path() land in the same directory
// and go with it at the end.
class OggFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the six X's, so this must be a writable array and not a
    // pointer to a literal. directory takes a copy before the array goes out of scope.
    char pattern[] = "/tmp/torvane_ogg_XXXXXX";
    directory = mkdtemp(pattern);
    for (const Encoded& file : FILES)
      run("ffmpeg -v error -y " + std::string(file.ffmpeg) + " " + path(file.name) + " 2>&1");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory); }
  static std::string path(const std::string& name) { return directory + "/" + name + ".ogg"; }
  // The samples the codec's own decoder plays from the file at path.
  static long decoded_samples(const Encoded& file, const std::string& in) {
    std::string out = in + ".wav";
    run(replace(replace(file.decode, "{in}", in), "{out}", out));
    // soxi -s counts samples per channel, as granule positions do, so stereo needs no halving. For
    // text that is not a number atol gives 0, which cannot pass for the length of a file that
    // plays.
    std::string samples = run("soxi -s " + out);
    std::filesystem::remove(out);
    return std::atol(samples.c_str());
  }
  static std::string directory;
};
std::string OggFiles::directory;

// Walks a whole file as the stream does; the bytes that would go out, the
// samples and the number of pages not sent.
struct Walked {
  // Page bytes in the order they would be sent, with a renumbered header in place of the file's
  // own.
  Bytes sent;
  std::int64_t samples = 0;
  // The rate of the last page sent; a chain whose links differ in rate leaves only the last one
  // here.
  int rate = 0;
  int pages = 0;
  int not_sent = 0;
  // Bytes that belong to no valid page: junk and damaged pages. Whole pages that are refused count
  // in not_sent instead.
  std::int64_t skipped_bytes = 0;
};

Walked walk(const Bytes& data, OggChain* chain) {
  Walked result;
  OggWalk state;
  std::int64_t pos = 0;
  std::int64_t size = static_cast<std::int64_t>(data.size());
  while (pos < size) {
    OggUnit unit;
    OggStep step = next_ogg_page(&state, chain, data.data() + pos, size - pos, true, &unit);
    result.skipped_bytes += unit.offset;
    if (step == OggStep::END || step == OggStep::MORE || step == OggStep::OTHER_CODEC) break;
    const unsigned char* page = data.data() + pos + unit.offset;
    if (step == OggStep::PAGE) {
      result.sent.insert(result.sent.end(), state.header, state.header + unit.header_length);
      result.sent.insert(result.sent.end(), page + unit.body_offset, page + unit.length);
      result.samples += unit.samples;
      result.rate = unit.rate;
      result.pages += 1;
    } else {
      result.not_sent += 1;
    }
    pos += unit.offset + unit.length;
  }
  return result;
}

TEST_F(OggFiles, ProbeReadsTheCodecRateAndChannels) {
  for (const Encoded& file : FILES) {
    SCOPED_TRACE(file.name);
    Bytes data = read_file(path(file.name));
    OggProbeResult probe = probe_ogg(data.data(), static_cast<std::int64_t>(data.size()), true);
    ASSERT_EQ(probe.kind, OggProbe::AUDIO) << probe.reason;
    EXPECT_EQ(probe.info.codec, file.codec);
    EXPECT_EQ(probe.info.granule_rate, file.granule_rate);
    EXPECT_EQ(probe.info.sample_rate, file.sample_rate);
    EXPECT_EQ(probe.info.channels, file.channels);
    EXPECT_EQ(probe.info.start_granule > 0, file.codec == OggCodec::OPUS);  // Opus's pre-skip
    EXPECT_EQ(probe.info.bitrate > 0, file.codec == OggCodec::VORBIS);
    // The start of the file is enough, whatever follows.
    std::int64_t head = std::min<std::int64_t>(2 * OGG_PAGE_MAX, static_cast<std::int64_t>(data.size()));
    // at_end is false even when the file is shorter than the two largest pages (130614 bytes). The
    // probe must reach its answer from the pages it has, without waiting for more.
    EXPECT_EQ(probe_ogg(data.data(), head, false).kind, OggProbe::AUDIO);
  }
}

// The pages of bytes sent, each checked whole (CRC included).
std::vector<OggPage> pages_of(const Bytes& sent) {
  std::vector<OggPage> pages;
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(sent.size());) {
    OggPage page;
    std::int64_t left = static_cast<std::int64_t>(sent.size()) - at;
    EXPECT_EQ(find_ogg_page(sent.data() + at, left, true, &page), OggFind::PAGE);
    EXPECT_EQ(page.offset, 0) << "bytes of no page at " << at;
    if (page.offset != 0 || page.length == 0) break;
    page.offset = at;
    pages.push_back(page);
    at += page.length;
  }
  return pages;
}

std::uint32_t sequence_of(const Bytes& sent, const OggPage& page) {
  const unsigned char* at = sent.data() + page.offset + 18;
  return at[0] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}

// data with every page's EOS flag cleared, its CRC set again: a FLAC link's
// end as it goes out (the EOS page comes once the next track is known).
Bytes without_eos(Bytes data) {
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(data.size());) {
    OggPage page;
    std::int64_t left = static_cast<std::int64_t>(data.size()) - at;
    if (!read_ogg_header(data.data() + at, left, &page)) break;
    unsigned char* header = data.data() + at;
    if (page.last) {
      header[5] &= ~4;
      ogg_page view{header, static_cast<long>(page.header_length), header + page.header_length,
                    static_cast<long>(page.length - page.header_length)};
      ogg_page_checksum_set(&view);
    }
    at += page.length;
  }
  return data;
}

// The EOS page that ends the chain's open FLAC link, as bytes.
Bytes end_of_link(OggChain* chain) {
  Bytes page(OGG_EOS_PAGE_BYTES);
  page.resize(static_cast<std::size_t>(end_open_flac_link(chain, page.data())));
  return page;
}

TEST_F(OggFiles, EveryPageGoesOutUnchangedAndPlaysWhatTheDecoderPlays) {
  for (const Encoded& file : FILES) {
    SCOPED_TRACE(file.name);
    Bytes data = read_file(path(file.name));
    OggChain chain;
    Walked walked = walk(data, &chain);
    bool flac = file.codec == OggCodec::FLAC;
    EXPECT_EQ(walked.sent, flac ? without_eos(data) : data);
    EXPECT_EQ(chain.flac.open, flac);
    if (flac) {
      // Ended by the page made for it, the link decodes whole.
      Bytes ended = walked.sent;
      Bytes eos = end_of_link(&chain);
      EXPECT_FALSE(chain.flac.open);
      EXPECT_TRUE(end_of_link(&chain).empty());  // once
      ended.insert(ended.end(), eos.begin(), eos.end());
      std::string ended_path = path(std::string(file.name) + "_ended");
      write_file(ended_path, ended);
      EXPECT_EQ(decoded_samples(file, ended_path), decoded_samples(file, path(file.name)));
      std::vector<OggPage> pages = pages_of(ended);  // every page whole, the last one EOS
      ASSERT_FALSE(pages.empty());
      EXPECT_TRUE(pages.back().last);
      EXPECT_EQ(pages.back().granule, pages[pages.size() - 2].granule);
    }
    EXPECT_EQ(walked.not_sent, 0);
    EXPECT_EQ(walked.skipped_bytes, 0);
    EXPECT_GT(walked.pages, 3);
    EXPECT_EQ(walked.rate, file.granule_rate);
    EXPECT_EQ(walked.samples, decoded_samples(file, path(file.name)));
  }
}

// The links of a chain, each a file of its own: flac 1.4 decodes no chain.
std::vector<Bytes> links_of(const Bytes& chain) {
  // Cuts at each first page, relying on the length each header claims without checking the CRC.
  // The input must therefore be whole pages back to back, as the walk's output is.
  std::vector<Bytes> links;
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(chain.size());) {
    OggPage page;
    if (!read_ogg_header(chain.data() + at, static_cast<std::int64_t>(chain.size()) - at, &page)) break;
    if (page.first) links.emplace_back();
    // Pages ahead of any first page have no link to join, and back() on an empty vector would be
    // undefined.
    if (links.empty()) break;
    links.back().insert(links.back().end(), chain.begin() + at, chain.begin() + at + page.length);
    at += page.length;
  }
  return links;
}

TEST_F(OggFiles, TheSameFileThriceIsAChainOfThreeSerialNumbers) {
  for (const Encoded& file : FILES) {
    if (file.codec == OggCodec::FLAC) continue;  // one logical stream: see below
    SCOPED_TRACE(file.name);
    Bytes data = read_file(path(file.name));
    OggChain chain;
    Walked first = walk(data, &chain);
    Walked second = walk(data, &chain);
    Walked third = walk(data, &chain);
    EXPECT_EQ(first.sent, data);
    ASSERT_EQ(second.sent.size(), data.size());
    ASSERT_EQ(third.sent.size(), data.size());
    OggPage original;
    OggPage again;
    OggPage once_more;
    ASSERT_TRUE(read_ogg_header(data.data(), OGG_PAGE_MAX, &original));
    ASSERT_TRUE(read_ogg_header(second.sent.data(), OGG_PAGE_MAX, &again));
    ASSERT_TRUE(read_ogg_header(third.sent.data(), OGG_PAGE_MAX, &once_more));
    EXPECT_EQ(again.serial, original.serial + 1);
    EXPECT_EQ(once_more.serial, original.serial + 2);
    // Every page of the others is whole with its new CRC, and all of the chain plays.
    EXPECT_EQ(walk(second.sent, &chain).not_sent, 0);
    EXPECT_EQ(walk(third.sent, &chain).not_sent, 0);
    Bytes chained = first.sent;
    chained.insert(chained.end(), second.sent.begin(), second.sent.end());
    chained.insert(chained.end(), third.sent.begin(), third.sent.end());
    std::vector<Bytes> pieces = {chained};
    if (file.codec == OggCodec::FLAC) pieces = links_of(chained);
    long decoded = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string piece_path = path(std::string(file.name) + "_chain" + std::to_string(i));
      write_file(piece_path, pieces[i]);
      decoded += decoded_samples(file, piece_path);
    }
    EXPECT_EQ(decoded, 3 * first.samples);
  }
}

TEST_F(OggFiles, TheSameFlacFileThriceGoesOnInOneLogicalStream) {
  for (const char* name : {"flac_stereo_44k_tagged", "flac_mono_96k"}) {
    SCOPED_TRACE(name);
    const Encoded& file = *std::find_if(std::begin(FILES), std::end(FILES), [name](const Encoded& f) {
      return std::string(f.name) == name;
    });
    Bytes data = read_file(path(name));
    OggChain chain;
    Walked first = walk(data, &chain);
    Walked second = walk(data, &chain);
    Walked third = walk(data, &chain);
    std::vector<OggPage> original = pages_of(data);
    Bytes stream = first.sent;
    for (const Walked* w : {&second, &third})
      stream.insert(stream.end(), w->sent.begin(), w->sent.end());
    Bytes eos = end_of_link(&chain);
    stream.insert(stream.end(), eos.begin(), eos.end());
    std::vector<OggPage> sent = pages_of(stream);
    // The header pages went out once: each repeat sends its pages of audio alone.
    int headers = 0;
    while (original[static_cast<std::size_t>(headers)].granule == 0) ++headers;
    ASSERT_GT(headers, 0);
    EXPECT_EQ(second.not_sent, headers);
    EXPECT_EQ(second.samples, first.samples);
    ASSERT_EQ(sent.size(), 3 * original.size() - 2 * static_cast<std::size_t>(headers) + 1);
    std::int64_t last_granule = original.back().granule;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].serial, original[0].serial);
      EXPECT_EQ(sequence_of(stream, sent[i]), i);
      EXPECT_EQ(sent[i].first, i == 0);
      EXPECT_EQ(sent[i].last, i + 1 == sent.size());
    }
    // Granules carried on: the repeats' pages end where the file's do, one and two plays later.
    std::size_t audio_pages = original.size() - static_cast<std::size_t>(headers);
    EXPECT_EQ(sent[original.size() + audio_pages - 1].granule, 2 * last_granule);
    EXPECT_EQ(sent[sent.size() - 2].granule, 3 * last_granule);
    EXPECT_EQ(sent.back().granule, 3 * last_granule);
    // flac decodes it as one stream of three plays.
    std::string stream_path = path(std::string(name) + "_thrice");
    write_file(stream_path, stream);
    EXPECT_EQ(decoded_samples(file, stream_path), 3 * decoded_samples(file, path(name)));
  }
}

TEST_F(OggFiles, TheFlacEncodersFileGoesOutWithItsLengthUnknownAndThricePlaysAsOne) {
  // The flac encoder's own files give the track's sample count and MD5 in
  // their STREAMINFO (ffmpeg's Ogg muxer leaves both unknown), and pad it.
  std::string wav = path("flac_tool") + ".wav";
  std::string file_path = path("flac_tool");
  run("sox -V1 -n -r 44100 -c 2 -b 16 " + wav + " synth 1.3 pinknoise vol 0.3 && flac -s -f --ogg -o " +
      file_path + " " + wav + " 2>&1");
  Bytes data = read_file(file_path);
  ASSERT_GT(data.size(), 1000u);
  Encoded file = {"flac_tool", "", FLAC_DECODE, OggCodec::FLAC, 44100, 44100, 2};
  OggChain chain;
  Bytes stream;
  for (int play = 0; play < 3; ++play) {
    Walked walked = walk(data, &chain);
    stream.insert(stream.end(), walked.sent.begin(), walked.sent.end());
  }
  Bytes eos = end_of_link(&chain);
  stream.insert(stream.end(), eos.begin(), eos.end());
  std::vector<OggPage> sent = pages_of(stream);
  std::vector<OggPage> original = pages_of(data);
  ASSERT_FALSE(sent.empty());
  // The first page alone changed, in the STREAMINFO's last 21 bytes (and its CRC).
  const std::size_t info_at = static_cast<std::size_t>(sent[0].header_length) + 17;
  Bytes sent_first(stream.begin(), stream.begin() + sent[0].length);
  Bytes file_first(data.begin(), data.begin() + original[0].length);
  auto slice = [](const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
  };
  EXPECT_NE(slice(file_first, info_at + 13, info_at + 34), Bytes(21, 0));
  EXPECT_EQ(sent_first[info_at + 13], file_first[info_at + 13] & 0xF0);
  EXPECT_EQ(slice(sent_first, info_at + 14, info_at + 34), Bytes(20, 0));
  for (std::size_t i = 0; i < info_at + 13; ++i) {
    if (i < 22 || i >= 26) {
      EXPECT_EQ(sent_first[i], file_first[i]) << "byte " << i;
    }
  }
  auto second_page = [&slice](const Bytes& bytes, const std::vector<OggPage>& pages) {
    return slice(bytes, static_cast<std::size_t>(pages[1].offset),
                 static_cast<std::size_t>(pages[1].offset + pages[1].length));
  };
  EXPECT_EQ(second_page(stream, sent), second_page(data, original));
  // flac decodes the three plays as one stream, with no complaint of a wrong MD5.
  std::string stream_path = path("flac_tool_thrice");
  write_file(stream_path, stream);
  // (It says that it cannot check an MD5 left unknown.)
  std::string said =
      run("flac -d -s -f -o " + stream_path + ".wav " + stream_path + " 2>&1 && echo decoded");
  EXPECT_EQ(said.find("ERROR"), std::string::npos) << said;
  EXPECT_NE(said.find("decoded\n"), std::string::npos) << said;
  EXPECT_EQ(decoded_samples(file, stream_path), 3 * decoded_samples(file, file_path));
}

TEST_F(OggFiles, DamagedPagesAreNotSentAndTheWalkFindsTheNext) {
  Bytes data = read_file(path("vorbis_stereo_44k_tagged"));
  OggChain chain;
  Walked whole = walk(data, &chain);
  // The offsets of the pages.
  std::vector<std::int64_t> starts;
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(data.size());) {
    OggPage page;
    ASSERT_TRUE(read_ogg_header(data.data() + at, static_cast<std::int64_t>(data.size()) - at, &page));
    starts.push_back(at);
    at += page.length;
  }
  // Leaves pages on both sides of the victim, so the test sees both what was sent before the
  // damage and how the walk recovers after it.
  ASSERT_GT(starts.size(), 5u);
  // The link's first page has to survive. Without it the pages after it would belong to no link,
  // and far more than one page would be missing.
  std::int64_t victim = starts[3];
  OggPage page;
  read_ogg_header(data.data() + victim, OGG_PAGE_MAX, &page);
  std::int64_t next = victim + page.length;

  struct Damage {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the page's offset is
    // passed in.
    void (*apply)(Bytes& data, std::int64_t at);
  };
  const Damage damages[] = {
      {"a body byte flipped", [](Bytes& d, std::int64_t at) { d[at + 40] ^= 0x20; }},
      {"the CRC flipped", [](Bytes& d, std::int64_t at) { d[at + 22] ^= 1; }},
      {"version 1", [](Bytes& d, std::int64_t at) { d[at + 4] = 1; }},
      {"capture pattern broken", [](Bytes& d, std::int64_t at) { d[at + 1] = 'x'; }},
      {"lacing longer than the page", [](Bytes& d, std::int64_t at) { d[at + 27] = 255; }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Bytes damaged = data;
    damage.apply(damaged, victim);
    OggChain fresh;
    Walked walked = walk(damaged, &fresh);
    EXPECT_EQ(walked.pages, whole.pages - 1);
    // Exactly the victim's bytes are skipped, even when its lacing claims a longer body. A search
    // that jumped ahead by the claimed length would run into the next good page and lose it.
    EXPECT_EQ(walked.skipped_bytes, next - victim);
    Bytes expected(data.begin(), data.begin() + victim);
    expected.insert(expected.end(), data.begin() + next, data.end());
    EXPECT_EQ(walked.sent, expected);
  }
}

// A page built here: header fields, a lacing table and a body, CRC by libogg.
Bytes make_page(std::int64_t granule, std::uint32_t serial, unsigned char type, const Bytes& body,
                std::vector<int> lacing = {}) {
  // Without an explicit table the body becomes one complete packet. 300 bytes give 255 and 45; an
  // empty body gives a single 0, which makes a page of 28 bytes.
  if (lacing.empty()) {
    std::size_t left = body.size();
    do {
      int value = left >= 255 ? 255 : static_cast<int>(left);
      lacing.push_back(value);
      left -= static_cast<std::size_t>(value);
      // Only a value below 255 ends a packet, so a body that is an exact multiple needs a closing
      // 0: 510 bytes give 255, 255, 0. Stopping when left reaches 0 would leave the packet open.
      if (value < 255) break;
    } while (true);
  }
  Bytes page = {'O', 'g', 'g', 'S', 0, type};
  // Little-endian, lowest byte first. The cast to unsigned turns a granule of -1 into eight 0xFF
  // bytes without shifting a negative number.
  for (int i = 0; i < 8; ++i) page.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(granule) >> (8 * i)));
  for (int i = 0; i < 4; ++i) page.push_back(static_cast<unsigned char>(serial >> (8 * i)));
  for (int i = 0; i < 8; ++i) page.push_back(0);  // sequence number and CRC
  // The count has one byte, so the table may hold at most 255 values. With the default lacing that
  // allows a body of up to 65024 bytes (254 * 255 + 254).
  page.push_back(static_cast<unsigned char>(lacing.size()));
  for (int value : lacing) page.push_back(static_cast<unsigned char>(value));
  std::size_t header_length = page.size();
  page.insert(page.end(), body.begin(), body.end());
  // The view only points into page, and libogg writes the CRC through it into the header bytes.
  // Growing page after this could move its storage and leave the pointers dangling.
  ogg_page view{page.data(), static_cast<long>(header_length), page.data() + header_length,
                static_cast<long>(body.size())};
  ogg_page_checksum_set(&view);
  return page;
}

Bytes cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(OggPage, FindReportsPagesCutPagesAndDamage) {
  // 300 body bytes need two lacing values, 255 and 45, so the header takes 29 bytes and the page
  // 329. The cuts and edits below depend on this layout.
  Bytes good = make_page(1000, 7, 0, Bytes(300, 0x55));
  Bytes wrong_crc = good;
  wrong_crc[22] ^= 0x80;
  Bytes lacing_past_end = good;  // claims 50 more body bytes than the page has
  // Index 28 is the second lacing value: 45 becomes 95, and the page now claims 379 bytes instead
  // of 329.
  lacing_past_end[28] = static_cast<unsigned char>(lacing_past_end[28] + 50);
  Bytes cut_header(good.begin(), good.begin() + 20);
  // Keeps the segment count and the first of the two lacing values, so the header says that a
  // table goes on which the bytes do not hold.
  Bytes cut_lacing(good.begin(), good.begin() + 28);
  Bytes cut_body(good.begin(), good.end() - 1);
  Bytes empty_page = make_page(-1, 7, 0, {}, {});

  struct Row {
    const char* name;
    Bytes data;
    bool at_end;
    OggFind find;
    // For PAGE the page's start, for MORE the byte to resume from, for NONE the size of the data.
    std::int64_t offset;
  };
  const std::int64_t page_length = static_cast<std::int64_t>(good.size());
  // Rows that differ only in at_end show its effect: a cut page is kept at offset 0 while more
  // bytes may come, and given up at the end. A whole page with a wrong CRC is passed over either
  // way. The first junk row holds a full capture pattern at offset 4 that fails on its version.
  // The lacing row with a good page after it claims 50 bytes of that page, which must still be
  // found at 329.
  const Row rows[] = {
      {"a page", good, true, OggFind::PAGE, 0},
      {"a page with an empty body", empty_page, true, OggFind::PAGE, 0},
      {"junk, then a page", cat({text("xxOgOggSxx"), good}), true, OggFind::PAGE, 10},
      {"wrong CRC, then a page", cat({wrong_crc, good}), true, OggFind::PAGE, page_length},
      {"wrong CRC at the end", wrong_crc, true, OggFind::NONE, page_length},
      {"wrong CRC, more to come", wrong_crc, false, OggFind::MORE, page_length},
      {"lacing past the end, at the end", lacing_past_end, true, OggFind::NONE, page_length},
      {"lacing past the end, more to come", lacing_past_end, false, OggFind::MORE, 0},
      {"lacing past the end, then a page", cat({lacing_past_end, good, Bytes(100, 0)}), true,
       OggFind::PAGE, page_length},
      {"header cut, at the end", cut_header, true, OggFind::NONE, 20},
      {"header cut, more to come", cut_header, false, OggFind::MORE, 0},
      {"lacing table cut, more to come", cut_lacing, false, OggFind::MORE, 0},
      {"body cut, at the end", cut_body, true, OggFind::NONE, page_length - 1},
      {"body cut, more to come", cut_body, false, OggFind::MORE, 0},
      {"a capture pattern cut by the end", text("abcOgg"), false, OggFind::MORE, 3},
      {"no capture pattern", Bytes(5000, 'O'), true, OggFind::NONE, 5000},
      {"nothing", {}, true, OggFind::NONE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An exact copy, so that a read past the end is seen by the sanitizer.
    Bytes data = row.data;
    OggPage page;
    EXPECT_EQ(find_ogg_page(data.data(), static_cast<std::int64_t>(data.size()), row.at_end, &page), row.find);
    EXPECT_EQ(page.offset, row.offset);
    if (row.find == OggFind::PAGE) {
      EXPECT_EQ(page.serial, 7u);
      // 28 is the fixed 27-byte header and one lacing value of 0.
      EXPECT_EQ(page.length, row.name == std::string("a page with an empty body") ? 28 : page_length);
    }
  }
}

TEST(OggPage, EveryCutOfAPageIsMoreOrNone) {
  Bytes two = cat({make_page(0, 3, 2, Bytes(600, 1)), make_page(9000, 3, 0, Bytes(70, 2))});
  for (std::size_t cut = 0; cut < two.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes data(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(cut));
    OggPage found;
    OggFind more = find_ogg_page(data.data(), static_cast<std::int64_t>(cut), false, &found);
    OggFind end = find_ogg_page(data.data(), static_cast<std::int64_t>(cut), true, &found);
    // The first page is 630 bytes: the 27-byte header, three lacing values (255, 255, 90) and the
    // body. From that cut on it must be found, although the second page is still incomplete.
    bool whole_first = cut >= 600 + 27 + 3;
    EXPECT_EQ(more, whole_first ? OggFind::PAGE : OggFind::MORE);
    EXPECT_EQ(end, whole_first ? OggFind::PAGE : OggFind::NONE);
  }
}

TEST(OggPage, AGranuleOfMinusOneCountsOnTheNextPage) {
  OggStreamInfo info;
  info.granule_rate = 48000;
  info.start_granule = 312;
  // One clock runs through all the rows, so their order matters: each expected count is measured
  // from where the row before left it.
  OggClock clock = start_ogg_clock(info);
  struct Row {
    const char* name;
    std::int64_t granule;
    std::int64_t samples;
  };
  // The clock starts at 312, so granule 0 goes back and plays nothing, and 48000 then plays 47688.
  // Going back to 1000 leaves the clock at 168000, so 168960 adds 960. The hour's leap plays
  // nothing but moves the clock, which is why the page after it adds 960 again. The last row is
  // exactly 60 s ahead, 2880000 samples, and shows that the limit itself still plays.
  const Row rows[] = {
      {"a header page", 0, 0},
      {"the first audio page, pre-skip off", 960 * 50, 960 * 50 - 312},
      {"a page where no packet ends", -1, 0},
      {"another", -1, 0},
      {"the page that ends the long packet", 960 * 50 + 120000, 120000},
      {"a granule that goes back", 1000, 0},
      {"the next after it", 960 * 50 + 120000 + 960, 960},
      {"a leap of an hour", 960 * 50 + 120000 + 960 + 48000LL * 3600, 0},
      {"the next after the leap", 960 * 50 + 120000 + 1920 + 48000LL * 3600, 960},
      {"a leap of a minute, as much as a page can hold", 960 * 50 + 120000 + 1920 + 48000LL * 3660,
       48000 * 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OggPage page;
    page.granule = row.granule;
    EXPECT_EQ(ogg_page_samples(&clock, page), row.samples);
  }
}

// The first packets of the codecs, and of what is no playable audio.
Bytes vorbis_id(std::uint32_t rate, int channels) {
  Bytes p = text(std::string("\x01vorbis", 7));
  // Four version bytes of 0, then the channel count; the rate follows, lowest byte first, so 44100
  // is stored as 44 AC 00 00 in hex.
  p.insert(p.end(), {0, 0, 0, 0, static_cast<unsigned char>(channels)});
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(rate >> (8 * i)));
  // A Vorbis identification packet is 30 bytes long. The fields after the rate, the bitrates among
  // them, stay 0.
  p.resize(30, 0);
  return p;
}

TEST(OggStream, ProbeTellsPlayableAudioFromTheRest) {
  Bytes vorbis = make_page(0, 1, 2, vorbis_id(44100, 2));
  Bytes vorbis_more = make_page(0, 1, 0, text(std::string("\x03vorbis", 7)));
  Bytes theora = make_page(0, 2, 2, cat({text(std::string("\x80theora", 7)), Bytes(35, 0)}));
  // The explicit length of 8 keeps the closing zero byte, which a string built from the bare
  // literal would lose.
  Bytes skeleton = make_page(0, 3, 2, cat({text(std::string("fishead\0", 8)), Bytes(56, 0)}));
  Bytes speex = make_page(0, 4, 2, cat({text("Speex   "), Bytes(72, 0)}));
  Bytes second_vorbis = make_page(0, 5, 2, vorbis_id(48000, 1));
  Bytes zero_rate = make_page(0, 1, 2, vorbis_id(0, 2));
  // The same packet as in the Vorbis page, but header type 0 instead of 2, so only the missing
  // first-page flag can cause the refusal.
  Bytes not_first = make_page(0, 1, 0, vorbis_id(44100, 2));
  Bytes damaged = vorbis;
  // With one lacing value the body begins at byte 28, so this changes the packet and breaks the
  // CRC while the capture pattern stays. The file must still be recognised as Ogg.
  damaged[30] ^= 1;

  struct Row {
    const char* name;
    Bytes data;
    OggProbe kind;
    const char* reason;
  };
  // Video gives its own reason whether it is on the first page or the second, ahead of the one for
  // several streams. Vorbis on a lone page is enough for AUDIO, as no second stream is seen to
  // begin.
  const Row rows[] = {
      {"Vorbis", cat({vorbis, vorbis_more}), OggProbe::AUDIO, ""},
      {"Vorbis alone in the bytes", vorbis, OggProbe::AUDIO, ""},
      {"Theora and Vorbis", cat({theora, vorbis, vorbis_more}), OggProbe::NO_AUDIO, "Ogg with video"},
      {"Vorbis and Theora", cat({vorbis, theora, vorbis_more}), OggProbe::NO_AUDIO, "Ogg with video"},
      {"a skeleton and Vorbis", cat({skeleton, vorbis}), OggProbe::NO_AUDIO, "Ogg with several streams"},
      {"two Vorbis streams", cat({vorbis, second_vorbis, vorbis_more}), OggProbe::NO_AUDIO,
       "Ogg with several streams"},
      {"Speex", speex, OggProbe::NO_AUDIO, "Ogg with an unknown codec"},
      {"a rate of 0", zero_rate, OggProbe::NO_AUDIO, "Ogg with an unknown codec"},
      {"no first page", not_first, OggProbe::NO_AUDIO, "Ogg that does not begin a stream"},
      {"a damaged first page", cat({damaged, vorbis_more}), OggProbe::NO_AUDIO,
       "Ogg whose first page is damaged"},
      {"MPEG audio", Bytes{0xFF, 0xFB, 0x90, 0x00, 0, 0}, OggProbe::NOT_OGG, ""},
      {"three bytes", text("Ogg"), OggProbe::NOT_OGG, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes data = row.data;
    OggProbeResult probe = probe_ogg(data.data(), static_cast<std::int64_t>(data.size()), true);
    EXPECT_EQ(probe.kind, row.kind);
    // Compares the text of the reasons, not the pointers.
    EXPECT_STREQ(probe.reason, row.reason);
  }
}

TEST(OggStream, PagesOfAnotherStreamAreNotSent) {
  Bytes id = make_page(0, 1, 2, vorbis_id(8000, 1));
  Bytes audio = make_page(8000, 1, 0, Bytes(100, 9));
  Bytes stranger = make_page(16000, 99, 0, Bytes(100, 9));
  Bytes last = make_page(16000, 1, 4, Bytes(100, 9));
  // Carries the serial number of the link that has just ended: a matching number alone must not
  // get a page sent once the last page has gone by.
  Bytes after_last = make_page(24000, 1, 0, Bytes(100, 9));
  Bytes next_link = make_page(0, 2, 2, vorbis_id(16000, 1));
  Bytes next_audio = make_page(4000, 2, 0, Bytes(10, 9));
  Bytes data = cat({id, audio, stranger, last, after_last, next_link, next_audio});
  OggChain chain;
  Walked walked = walk(data, &chain);
  EXPECT_EQ(walked.sent, cat({id, audio, last, next_link, next_audio}));
  // The stranger inside the first link and the page after its end. Neither may move a clock, or
  // the sample total below would be off.
  EXPECT_EQ(walked.not_sent, 2);
  EXPECT_EQ(walked.samples, 16000 + 4000);  // each link's own clock: 2 s and 0.25 s
  EXPECT_EQ(walked.rate, 16000);
  // One number is remembered for each link, not for each page.
  EXPECT_EQ(chain.count, 2);
}

TEST(OggStream, ALinkWithThePreviousSerialGoesOutWithTheNextOne) {
  // A file whose second link took the number the first is given on the way out.
  Bytes data = cat({make_page(0, 5, 2, vorbis_id(8000, 1)), make_page(800, 5, 4, Bytes(20, 1)),
                    make_page(0, 6, 2, vorbis_id(8000, 1)), make_page(800, 6, 4, Bytes(20, 1))});
  OggChain chain;
  // Stands for an earlier track sent as 5. The file's first link then has to go out as 6, which in
  // turn takes the number of its second link and pushes that one to 7.
  ogg_chain_serial(&chain, 5);
  Bytes sent = walk(data, &chain).sent;
  std::vector<std::uint32_t> serials;
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(sent.size());) {
    OggPage page;
    ASSERT_EQ(find_ogg_page(sent.data() + at, static_cast<std::int64_t>(sent.size()) - at, true, &page),
              OggFind::PAGE);
    // The output must be pages back to back, and finding each one also checks the CRC set after
    // its serial number changed.
    ASSERT_EQ(page.offset, 0);
    serials.push_back(page.serial);
    at += page.length;
  }
  EXPECT_EQ(serials, (std::vector<std::uint32_t>{6, 6, 7, 7}));
}

// The FLAC mapping's first packet: its STREAMINFO with rate, channels and bits per sample.
Bytes flac_id(int rate, int channels, int bits) {
  Bytes p = text(std::string("\x7f" "FLAC\x01\x00\x00\x01" "fLaC\x00\x00\x00\x22", 17));
  Bytes info(34, 0);
  info[1] = info[3] = 16;  // block sizes
  info[10] = static_cast<unsigned char>(rate >> 12);
  info[11] = static_cast<unsigned char>(rate >> 4);
  info[12] =
      static_cast<unsigned char>(((rate & 15) << 4) | ((channels - 1) << 1) | ((bits - 1) >> 4));
  info[13] = static_cast<unsigned char>(((bits - 1) & 15) << 4);
  return cat({p, info});
}

// A FLAC frame's bytes as they begin (the sync code), the rest filler.
Bytes flac_frame(std::size_t size) {
  Bytes frame(size, 0x21);
  frame[0] = 0xFF;
  frame[1] = 0xF8;
  return frame;
}

// One track of FLAC in Ogg: its first page, a comment, a picture that runs
// over two pages, and two pages of audio, the last with EOS.
Bytes flac_track(std::uint32_t serial, int rate, int channels, int bits) {
  Bytes picture(300, 6);
  picture[0] = 0x86;  // the last metadata block, a picture
  return cat({make_page(0, serial, 2, flac_id(rate, channels, bits)),
              make_page(0, serial, 0, cat({Bytes{0x04, 0, 0, 8}, Bytes(8, 'c')})),
              make_page(0, serial, 0, Bytes(picture.begin(), picture.begin() + 255), {255}),
              make_page(0, serial, 1, Bytes(picture.begin() + 255, picture.end())),
              make_page(rate / 2, serial, 0, flac_frame(100)),
              make_page(rate, serial, 4, flac_frame(60))});
}

TEST(OggStream, AFlacTrackGoesOnInTheOpenLinkOnlyWhenItsStreamInfoMatches) {
  struct Row {
    const char* name;
    int rate, channels, bits;
    bool goes_on;
  };
  const Row rows[] = {
      {"the same rate, channels and bits", 44100, 2, 16, true},
      {"another rate", 48000, 2, 16, false},
      {"another channel count", 44100, 1, 16, false},
      {"other bits per sample", 44100, 2, 24, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OggChain chain;
    Walked first = walk(flac_track(7, 44100, 2, 16), &chain);
    Walked next = walk(flac_track(7, row.rate, row.channels, row.bits), &chain);
    EXPECT_EQ(first.pages, 6);
    EXPECT_EQ(first.samples, 44100);
    std::vector<OggPage> pages = pages_of(next.sent);
    EXPECT_EQ(next.samples, row.rate);
    if (row.goes_on) {
      // The comment and the picture's two pages stay back with the first page.
      ASSERT_EQ(pages.size(), 2u);
      EXPECT_EQ(next.not_sent, 4);
      EXPECT_EQ(pages[0].serial, 7u);
      EXPECT_EQ(sequence_of(next.sent, pages[0]), 1u);  // after the last page's (made here 0)
      EXPECT_EQ(sequence_of(next.sent, pages[1]), 2u);
      EXPECT_FALSE(pages[0].first);
      EXPECT_EQ(pages[0].granule, 44100 + 22050);
      EXPECT_EQ(pages[1].granule, 2 * 44100);
      EXPECT_FALSE(pages[1].last);
    } else {
      // An EOS page ends the first link; the next is a link of its own, headers and all.
      ASSERT_EQ(pages.size(), 7u);
      EXPECT_EQ(next.not_sent, 0);
      EXPECT_EQ(pages[0].length, OGG_EOS_PAGE_BYTES);
      EXPECT_TRUE(pages[0].last);
      EXPECT_EQ(pages[0].serial, 7u);
      EXPECT_EQ(pages[0].granule, 44100);
      EXPECT_EQ(sequence_of(next.sent, pages[0]), 1u);
      EXPECT_TRUE(pages[1].first);
      EXPECT_EQ(pages[1].serial, 8u);  // a number of its own
      EXPECT_EQ(pages[6].granule, row.rate);
    }
    EXPECT_TRUE(chain.flac.open);
  }
}

TEST(OggStream, AFlacLinkBeginsAfreshOnANewConnection) {
  OggChain chain;
  walk(flac_track(3, 44100, 2, 16), &chain);
  forget_open_ogg_link(&chain);
  Walked next = walk(flac_track(3, 44100, 2, 16), &chain);
  std::vector<OggPage> pages = pages_of(next.sent);
  ASSERT_EQ(pages.size(), 6u);
  EXPECT_TRUE(pages[0].first);
  EXPECT_EQ(pages[0].granule, 0);
  EXPECT_EQ(pages[5].granule, 44100);
}

TEST(OggStream, AVorbisLinkAfterFlacEndsTheFlacLinkFirst) {
  OggChain chain;
  walk(flac_track(3, 44100, 2, 16), &chain);
  Bytes vorbis = cat({make_page(0, 9, 2, vorbis_id(8000, 1)), make_page(800, 9, 4, Bytes(20, 1))});
  Walked next = walk(vorbis, &chain);
  std::vector<OggPage> pages = pages_of(next.sent);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(pages[0].last);
  EXPECT_EQ(pages[0].serial, 3u);
  EXPECT_EQ(Bytes(next.sent.begin() + OGG_EOS_PAGE_BYTES, next.sent.end()), vorbis);
  EXPECT_FALSE(chain.flac.open);
}

}  // namespace

namespace {

// A file's walk as the stream does it, through a window: the bytes that go
// out (made headers included), their playing time and the lines printed.
struct FileWalked {
  Bytes sent;
  std::int64_t samples = 0;
  std::string output;
};

FileWalked walk_file(const Bytes& data, const std::string& path) {
  write_file(path, data);
  FileWalked result;
  FileWindow file;
  EXPECT_GE(open_window(path.c_str(), 64 * 1024, &file), 0);
  OggFileWalk walk = start_ogg_walk(0, file.size);
  ogg_links_sent = {};
  testing::internal::CaptureStdout();
  OggFilePage page;
  std::int64_t keep = 0;
  while (next_ogg_file_page(&walk, &file, keep, &page)) {
    result.sent.insert(result.sent.end(), walk.pages.header, walk.pages.header + page.made_length);
    result.sent.insert(result.sent.end(), data.begin() + page.start, data.begin() + page.end);
    result.samples += page.samples;
    keep = page.end;
  }
  result.output = testing::internal::GetCapturedStdout();
  close_window(&file);
  return result;
}

const Encoded& file_of(OggCodec codec) {
  for (const Encoded& file : FILES)
    if (file.codec == codec) return file;
  return FILES[0];
}

// A file that chains a link of another codec (Vorbis then Opus, say): the
// stream cannot carry it, so the track ends where it begins, with one line;
// a second link of the same codec goes on.
TEST_F(OggFiles, ALinkOfAnotherCodecEndsTheTrack) {
  struct Row {
    OggCodec first, second;
  };
  const Row rows[] = {{OggCodec::VORBIS, OggCodec::OPUS}, {OggCodec::OPUS, OggCodec::VORBIS},
                      {OggCodec::FLAC, OggCodec::VORBIS}, {OggCodec::VORBIS, OggCodec::VORBIS}};
  for (const Row& row : rows) {
    const Encoded& one = file_of(row.first);
    const Encoded& two = file_of(row.second);
    SCOPED_TRACE(std::string(one.name) + " then " + two.name);
    Bytes first = read_file(path(one.name));
    Bytes second = read_file(path(two.name));
    Bytes chained = cat({first, second});
    FileWalked walked = walk_file(chained, path("chained"));
    if (row.first == row.second) {
      EXPECT_EQ(walked.sent.size(), chained.size());
      EXPECT_EQ(walked.output, "");
      continue;
    }
    EXPECT_EQ(walked.output, "A link of another codec begins at byte " + std::to_string(first.size()) +
                                 ": the track ends there.\n");
    if (row.first != OggCodec::FLAC) {
      EXPECT_EQ(walked.sent, first);
    } else {
      // A FLAC link's pages go out made again (the stream's own numbers), as long.
      EXPECT_EQ(walked.sent.size(), first.size());
      EXPECT_EQ(pages_of(walked.sent).size(), pages_of(first).size());
    }
  }
}

// A file of Vorbis or Opus cut before its last page: its link gets a last
// page (EOS) made for it, of one empty packet, at the link's last granule
// position and next sequence number, and the decoder plays what came. Cut
// and joined to another file, the made page ends the first link before the
// second begins. (A link of FLAC stays open for the stream's next track.)
TEST_F(OggFiles, ALinkCutShortEndsWithAMadeLastPage) {
  for (const Encoded& file : FILES) {
    if (file.codec == OggCodec::FLAC) continue;
    SCOPED_TRACE(file.name);
    Bytes whole = read_file(path(file.name));
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3));
    // The whole pages before the cut.
    std::int64_t whole_pages = 0;
    for (OggPage page; read_ogg_header(cut.data() + whole_pages, static_cast<std::int64_t>(cut.size()) - whole_pages,
                                       &page) &&
                       whole_pages + page.length <= static_cast<std::int64_t>(cut.size());)
      whole_pages += page.length;
    std::vector<OggPage> kept = pages_of(Bytes(cut.begin(), cut.begin() + whole_pages));
    ASSERT_GT(kept.size(), 2u);
    const OggPage& last_kept = kept.back();

    FileWalked walked = walk_file(cut, path(std::string(file.name) + "_cut"));
    ASSERT_EQ(walked.sent.size(), static_cast<std::size_t>(whole_pages + OGG_LAST_PAGE_BYTES));
    EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + whole_pages, walked.sent.begin()));
    std::vector<OggPage> sent = pages_of(walked.sent);
    ASSERT_EQ(sent.size(), kept.size() + 1);
    const OggPage& made = sent.back();
    EXPECT_TRUE(made.last);
    EXPECT_FALSE(made.first);
    EXPECT_EQ(made.length, OGG_LAST_PAGE_BYTES);
    EXPECT_EQ(made.serial, last_kept.serial);
    EXPECT_EQ(made.granule, last_kept.granule);
    EXPECT_EQ(sequence_of(walked.sent, made), sequence_of(cut, last_kept) + 1);
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_FALSE(sent[i].last) << "page " << i;
    std::string sent_path = path(std::string(file.name) + "_cut_sent");
    write_file(sent_path, walked.sent);
    EXPECT_GT(decoded_samples(file, sent_path), 0);

    // Cut and joined to the whole file: two links, each with its last page.
    FileWalked joined = walk_file(cat({cut, whole}), path(std::string(file.name) + "_joined"));
    std::vector<OggPage> links = pages_of(joined.sent);
    int firsts = 0, lasts = 0;
    for (const OggPage& page : links) {
      firsts += page.first;
      lasts += page.last;
      if (page.first) {
        EXPECT_EQ(firsts, lasts + 1) << "a link began before the last ended";
      }
    }
    EXPECT_EQ(firsts, 2);
    EXPECT_EQ(lasts, 2);
    EXPECT_EQ(joined.sent.size(), walked.sent.size() + whole.size());
    std::string joined_path = path(std::string(file.name) + "_joined_sent");
    write_file(joined_path, joined.sent);
    EXPECT_GT(decoded_samples(file, joined_path), decoded_samples(file, path(file.name)));
  }
}

}  // namespace
