// The conversion step's pure parts: which tracks fit the stream, the
// cache's names, folder and eviction, and what ffmpeg is asked to make.
#include "convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Tests the conversion step's decisions on hand-made values: surveys, stream shapes, source facts
// and folder listings go in, and the answers are compared, without an audio file being read or
// ffmpeg being run. Most tests walk a table whose rows differ in one respect, with SCOPED_TRACE
// naming the row that failed. The tests share this survey builder and one MP3 shape, and depend on
// no order among themselves. Cache names are checked both ways: what cache_name and
// measurement_name make, is_cache_name must know again.
AudioSurvey survey_of(AudioFormat format, int rate, int channels, const char* what = "") {
  AudioSurvey survey;
  survey.kind.format = format;
  survey.kind.what = what;
  survey.sample_rate_hz = rate;
  survey.channels = channels;
  return survey;
}

constexpr StreamShape MP3_44_STEREO{AudioFormat::MPEG, 44100, 2, 128};

TEST(Fit, TracksAgainstTheStreamByFormatRateAndChannels) {
  // One case for fit_of: a track, a stream and the two options, with the answer due. why_holds is
  // a piece of the reason, not the whole, so the wording around it can change without breaking the
  // row.
  struct Row {
    const char* name;
    AudioSurvey file;
    StreamShape stream;
    bool convert, mixed_rates;
    Fit fit;
    const char* why_holds;
  };
  // The rows pin the order of the checks. Format is compared before --mixed-rates is looked at, so
  // AAC against an MP3 stream is skipped even with that option, while 22050 Hz mono against 44100
  // Hz stereo then passes. A rate or channel count of 0 means unknown and counts as a match on
  // either side.
  const Row rows[] = {
      {"same shape fits", survey_of(AudioFormat::MPEG, 44100, 2), MP3_44_STEREO, false, false, Fit::FITS, ""},
      {"other rate skipped, naming it and --convert", survey_of(AudioFormat::MPEG, 48000, 2), MP3_44_STEREO, false,
       false, Fit::SKIP, "MPEG audio at 48000 Hz, and the stream is 44100 Hz: --convert"},
      {"mono skipped, naming its channels", survey_of(AudioFormat::MPEG, 44100, 1), MP3_44_STEREO, false, false,
       Fit::SKIP, "1 channel, and the stream is 2 channels"},
      {"other rate converted", survey_of(AudioFormat::MPEG, 22050, 1), MP3_44_STEREO, true, false, Fit::CONVERT,
       "22050 Hz, 1 channel"},
      {"other rate sent with --mixed-rates", survey_of(AudioFormat::MPEG, 22050, 1), MP3_44_STEREO, false, true,
       Fit::FITS, ""},
      {"other format skipped without --convert", survey_of(AudioFormat::ADTS, 44100, 2), MP3_44_STEREO, false, true,
       Fit::SKIP, "AAC (ADTS), and the stream is MPEG audio"},
      {"other format converted, even with --mixed-rates", survey_of(AudioFormat::OGG_VORBIS, 44100, 2),
       MP3_44_STEREO, true, true, Fit::CONVERT, "Ogg Vorbis"},
      {"no audio here goes to ffmpeg", survey_of(AudioFormat::NONE, 0, 0, "FLAC outside Ogg"), MP3_44_STEREO, true,
       false, Fit::CONVERT, "FLAC outside Ogg"},
      {"no audio here is skipped without --convert", survey_of(AudioFormat::NONE, 0, 0, "text"), MP3_44_STEREO,
       false, false, Fit::SKIP, "text"},
      {"M4A fits an AAC stream", survey_of(AudioFormat::MP4, 44100, 2), {AudioFormat::ADTS, 44100, 2, 128}, false,
       false, Fit::FITS, ""},
      {"Opus plays at 48 kHz whatever its header says", survey_of(AudioFormat::OGG_OPUS, 44100, 2),
       {AudioFormat::OGG_OPUS, 48000, 2, 96}, false, false, Fit::FITS, ""},
      {"a stream of no known rate takes any", survey_of(AudioFormat::MPEG, 22050, 1),
       {AudioFormat::MPEG, 0, 0, 128}, false, false, Fit::FITS, ""},
      {"a track of no known rate fits", survey_of(AudioFormat::MPEG, 0, 0), MP3_44_STEREO, false, false, Fit::FITS,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FitAnswer answer = fit_of(row.file, row.stream, row.convert, row.mixed_rates);
    EXPECT_EQ(answer.fit, row.fit);
    // On failure the whole reason is printed, since find alone would show only a position.
    EXPECT_NE(answer.why.find(row.why_holds), std::string::npos) << answer.why;
  }
}

TEST(StreamShape, FormatNamesRatesAndBitratesEachFormatTakes) {
  EXPECT_EQ(format_named("mp3"), AudioFormat::MPEG);
  EXPECT_EQ(format_named("aac"), AudioFormat::ADTS);
  EXPECT_EQ(format_named("vorbis"), AudioFormat::OGG_VORBIS);
  EXPECT_EQ(format_named("opus"), AudioFormat::OGG_OPUS);
  EXPECT_EQ(format_named("flac"), AudioFormat::OGG_FLAC);
  // Names match by exact case, so an upper-case spelling is no format at all.
  EXPECT_EQ(format_named("MP3"), AudioFormat::NONE);
  EXPECT_EQ(format_named("wav"), AudioFormat::NONE);
  // MP4 has no entry of its own among the names: its audio is sent as ADTS, so it answers with
  // that format's name.
  EXPECT_STREQ(format_option_name(AudioFormat::MP4), "aac");

  // A wanted rate of 0 means none is known and gives 44100. Otherwise MPEG and ADTS take the
  // nearest rate of their tables, so 96000 becomes 48000 for MPEG but stays as it is for ADTS.
  EXPECT_EQ(stream_rate_for(AudioFormat::MPEG, 0), 44100);
  EXPECT_EQ(stream_rate_for(AudioFormat::MPEG, 96000), 48000);
  EXPECT_EQ(stream_rate_for(AudioFormat::MPEG, 22050), 22050);
  // Opus gives 48000 for whatever is asked, where FLAC two lines on is only held within its range,
  // 400000 coming down to 192000.
  EXPECT_EQ(stream_rate_for(AudioFormat::OGG_OPUS, 44100), 48000);
  EXPECT_EQ(stream_rate_for(AudioFormat::ADTS, 96000), 96000);
  EXPECT_EQ(stream_rate_for(AudioFormat::OGG_FLAC, 400000), 192000);
  EXPECT_EQ(stream_bitrate_for(AudioFormat::MPEG, 900), 320);
  EXPECT_EQ(stream_bitrate_for(AudioFormat::OGG_OPUS, 0), 128);
  EXPECT_EQ(rate_problem(AudioFormat::MPEG, 44100), "");
  // rate_problem refuses what stream_rate_for would quietly adjust: 96000 Hz is an error here,
  // though the other turns it into 48000.
  EXPECT_NE(rate_problem(AudioFormat::MPEG, 96000), "");
  EXPECT_NE(rate_problem(AudioFormat::OGG_OPUS, 44100), "");
  EXPECT_EQ(rate_problem(AudioFormat::OGG_VORBIS, 96000), "");
}

TEST(CacheNames, ChangeWithTheSourceAndTheTargetAndAreKnownAsTheCaches) {
  // The path, size and modification time that stand for the source. No such file need exist,
  // because the name is made from these facts alone.
  SourceFacts source{"/music/a.flac", 1000, 1700000000000000000};
  std::string name = cache_name(source, MP3_44_STEREO);
  // A name is 16 characters of key and then the extension, here the 4 characters of ".mp3".
  EXPECT_EQ(name.size(), 16u + 4u);
  EXPECT_EQ(name.substr(16), ".mp3");
  EXPECT_TRUE(is_cache_name(name));
  // The same source and target must give the same name again, or a conversion already kept would
  // never be found.
  EXPECT_EQ(cache_name(source, MP3_44_STEREO), name);
  // A loudness measurement has its own name by the same source, and is the cache's too.
  std::string measured = measurement_name(source);
  EXPECT_EQ(measured.substr(16), ".loudness");
  // The keys differ, not just the extensions, because measurement_name asks for a name with the
  // format NONE as its target.
  EXPECT_NE(measured.substr(0, 16), name.substr(0, 16));
  EXPECT_TRUE(is_cache_name(measured));
  EXPECT_NE(measurement_name(SourceFacts{"/music/a.flac", 1001, 1700000000000000000}), measured);

  struct Row {
    const char* name;
    SourceFacts source;
    StreamShape target;
  };
  // Each row changes one fact of the source or one field of the target, and that alone must change
  // the name. The time differs by 1 in 1700000000000000000, a step that a double could not hold,
  // so the time has to stay an integer all the way into the key.
  const Row others[] = {
      {"another path", {"/music/b.flac", 1000, 1700000000000000000}, MP3_44_STEREO},
      {"another size", {"/music/a.flac", 1001, 1700000000000000000}, MP3_44_STEREO},
      {"another time", {"/music/a.flac", 1000, 1700000000000000001}, MP3_44_STEREO},
      {"another rate", source, {AudioFormat::MPEG, 48000, 2, 128}},
      {"other channels", source, {AudioFormat::MPEG, 44100, 1, 128}},
      {"another bitrate", source, {AudioFormat::MPEG, 44100, 2, 192}},
      {"another format", source, {AudioFormat::ADTS, 44100, 2, 128}},
  };
  for (const Row& row : others) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(cache_name(row.source, row.target), name);
  }
  EXPECT_EQ(cache_name(source, {AudioFormat::OGG_OPUS, 48000, 2, 96}).substr(16), ".opus");
  EXPECT_EQ(cache_name(source, {AudioFormat::OGG_VORBIS, 44100, 2, 128}).substr(16), ".ogg");
  EXPECT_EQ(cache_name(source, {AudioFormat::ADTS, 44100, 2, 128}).substr(16), ".aac");

  // Near misses that are not the cache's: an extension it does not use, upper-case digits, 15
  // digits instead of 16, a missing dot, and a leading dot with 15 digits, which has the same 20
  // characters in all as a true name.
  for (const char* foreign : {"loudness.txt", "3fa09c1d2e4b5a67.wav", "3FA09C1D2E4B5A67.mp3", "3fa09c1d2e4b5a6.mp3",
                              "3fa09c1d2e4b5a67mp3", ".3fa09c1d2e4b5a6.mp3"}) {
    SCOPED_TRACE(foreign);
    EXPECT_FALSE(is_cache_name(foreign));
  }
}

TEST(CacheFolder, GivenThenSystemdsThenXdgThenHome) {
  // The arguments stand in order of precedence, and the first usable one wins. A folder that was
  // given is taken as it is, with no subfolder added.
  EXPECT_EQ(choose_cache_folder("/srv/cache", "/var/cache/torvane", "/x", "/home/a"), "/srv/cache");
  // The second argument may list several folders parted by colons; the first is used, again with
  // nothing added.
  EXPECT_EQ(choose_cache_folder("", "/var/cache/torvane:/var/cache/other", "/x", "/home/a"), "/var/cache/torvane");
  EXPECT_EQ(choose_cache_folder("", "", "/home/a/.xdg", "/home/a"), "/home/a/.xdg/torvane");
  // A relative XDG folder is passed over and the home folder is used instead. The next line shows
  // that a slash ending the home folder is not doubled.
  EXPECT_EQ(choose_cache_folder("", "", "relative", "/home/a"), "/home/a/.cache/torvane");
  EXPECT_EQ(choose_cache_folder("", "", "", "/home/a/"), "/home/a/.cache/torvane");
  // With nothing to go by the answer is empty, which start_measurements takes as a reason to stay
  // off.
  EXPECT_EQ(choose_cache_folder("", "", "", ""), "");
}

TEST(CacheSize, WholeBytesOrPowersOf1024) {
  struct Row {
    const char* text;
    bool read;
    std::int64_t bytes;
  };
  // The suffixes multiply by powers of 1024: "64k" is 64 << 10, or 65536 bytes. Zero, signs,
  // fractions, a suffix without digits and a second suffix letter are refused, and so is a number
  // too large for 64 bits.
  const Row rows[] = {{"2G", true, std::int64_t{2} << 30}, {"500M", true, std::int64_t{500} << 20},
                      {"64k", true, 64 << 10},             {"1048576", true, 1048576},
                      {"1T", true, std::int64_t{1} << 40}, {"0", false, 0},
                      {"", false, 0},                      {"G", false, 0},
                      {"2GB", false, 0},                   {"-1", false, 0},
                      {"1.5G", false, 0},                  {"99999999999999999999", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::int64_t bytes = -1;
    EXPECT_EQ(read_cache_size(row.text, &bytes), row.read);
    // The bytes are compared only after a successful read; what a refused text leaves in them is
    // not laid down here.
    if (row.read) {
      EXPECT_EQ(bytes, row.bytes);
    }
  }
}

TEST(CacheEviction, LeastRecentlyPlayedGoFirstUntilTheRestFits) {
  // Name, size and time of last play. The three cache files come to 900 bytes; the text file is
  // the oldest and largest, but its name is not the cache's, so it is neither counted nor evicted.
  std::vector<FolderFile> files = {
      {"000000000000000a.mp3", 400, 30}, {"000000000000000b.mp3", 300, 10},
      {"000000000000000c.mp3", 200, 20}, {"loudness-measures.txt", 5000, 1},
  };
  struct Row {
    const char* name;
    std::int64_t limit, incoming;
    std::string keep;
    std::vector<std::string> evicted;
  };
  // Files go by oldest play until what is left plus incoming is within the limit. With a limit of
  // 500, dropping the 300 bytes played at 10 leaves 600, and dropping the 200 played at 20 leaves
  // 400, so the third stays. When the file to keep is the oldest, the next two go instead: 900,
  // 700, 300.
  const Row rows[] = {
      {"all fit", 900, 0, "", {}},
      {"the oldest goes", 800, 0, "", {"000000000000000b.mp3"}},
      {"room for what comes", 900, 250, "", {"000000000000000b.mp3"}},
      {"in order of their plays", 500, 0, "", {"000000000000000b.mp3", "000000000000000c.mp3"}},
      {"the file playing stays", 500, 0, "000000000000000b.mp3", {"000000000000000c.mp3", "000000000000000a.mp3"}},
      {"everything, for a file too big", 100, 200, "", {"000000000000000b.mp3", "000000000000000c.mp3",
                                                       "000000000000000a.mp3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(files_to_evict(files, row.limit, row.incoming, row.keep), row.evicted);
  }
}

TEST(FfmpegArguments, OneAudioStreamAtTheTargetsShapeToStandardOutput) {
  // Looks for an option directly followed by its value, so the tests do not fix where the pair
  // stands. Writing i + 1 < args.size() keeps the look ahead in bounds and holds for an empty list
  // too.
  auto has_pair = [](const std::vector<std::string>& args, const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == a && args[i + 1] == b) return true;
    }
    return false;
  };
  // The path must arrive as a single argument, space and dash included, with no quoting added.
  std::vector<std::string> mp3 = ffmpeg_arguments("/m/-odd name.flac", MP3_44_STEREO);
  EXPECT_TRUE(has_pair(mp3, "-i", "/m/-odd name.flac"));
  EXPECT_TRUE(has_pair(mp3, "-ar", "44100"));
  EXPECT_TRUE(has_pair(mp3, "-ac", "2"));
  EXPECT_TRUE(has_pair(mp3, "-b:a", "128k"));
  EXPECT_TRUE(has_pair(mp3, "-c:a", "libmp3lame"));
  EXPECT_TRUE(has_pair(mp3, "-id3v2_version", "0"));
  EXPECT_TRUE(has_pair(mp3, "-f", "mp3"));
  EXPECT_TRUE(has_pair(mp3, "-threads", "1"));
  // The output comes last, because ffmpeg applies output options to the output named after them.
  EXPECT_EQ(mp3.back(), "pipe:1");
  std::vector<std::string> opus = ffmpeg_arguments("/m/a.mp3", {AudioFormat::OGG_OPUS, 48000, 1, 96});
  EXPECT_TRUE(has_pair(opus, "-c:a", "libopus"));
  EXPECT_TRUE(has_pair(opus, "-f", "ogg"));
  // The Ogg stream's titles are in its comment header: the source's tags stay.
  EXPECT_EQ(std::find(opus.begin(), opus.end(), "-map_metadata"), opus.end());
  std::vector<std::string> aac = ffmpeg_arguments("/m/a.mp3", {AudioFormat::ADTS, 48000, 2, 128});
  EXPECT_TRUE(has_pair(aac, "-f", "adts"));
  EXPECT_EQ(std::find(aac.begin(), aac.end(), "-af"), aac.end()) << "no gain, no filter";
  // A loudness gain for a format with no field of its own: ffmpeg's volume filter.
  StreamShape gained{AudioFormat::OGG_VORBIS, 44100, 2, 160};
  // The gain is written with two decimals, so -4.567 must come out as -4.57.
  gained.gain_db = -4.567;
  EXPECT_TRUE(has_pair(ffmpeg_arguments("/m/a.ogg", gained), "-af", "volume=-4.57dB"));
}

// A gain set in a conversion is part of its name; none keeps the name made without one.
TEST(CacheNames, AGainInTheConversionNamesAnotherFile) {
  SourceFacts source{"/music/a.ogg", 1000, 1700000000000000000};
  StreamShape vorbis{AudioFormat::OGG_VORBIS, 44100, 2, 160};
  StreamShape gained = vorbis;
  gained.gain_db = -4.5;
  StreamShape other = vorbis;
  other.gain_db = -3.0;
  EXPECT_NE(cache_name(source, gained), cache_name(source, vorbis));
  // The amount of the gain counts, not just its presence: -4.5 and -3.0 dB are different audio and
  // must not share a file.
  EXPECT_NE(cache_name(source, gained), cache_name(source, other));
  EXPECT_TRUE(is_cache_name(cache_name(source, gained)));
  // MPEG and Opus can carry the gain in fields of their own; for the others it has to be worked
  // into the audio, as the volume filter does.
  EXPECT_TRUE(gain_in_fields(AudioFormat::MPEG));
  EXPECT_TRUE(gain_in_fields(AudioFormat::OGG_OPUS));
  EXPECT_FALSE(gain_in_fields(AudioFormat::OGG_VORBIS));
  EXPECT_FALSE(gain_in_fields(AudioFormat::ADTS));
}

}  // namespace
