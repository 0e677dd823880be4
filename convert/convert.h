// Conversion: the one step between "which track is next" and the format
// readers. Asked about a track, it answers with a file that fits the stream:
// the source itself, or its conversion by ffmpeg (a child process beside the
// stream), made once into a cache folder and kept there by a key of what it
// came from and what it was made for. The readers never learn that a file
// was converted; a conversion still being written is read as it grows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "platform/platform.h"

// What the stream carries: its format as it goes out (ADTS for AAC), its
// sample rate and channels (0: not known, any fits) and its bitrate.
struct StreamShape {
  AudioFormat format = AudioFormat::MPEG;
  int sample_rate_hz = 0;
  int channels = 0;
  int bitrate_kbps = 0;
  // A track's loudness gain, set in its conversion by ffmpeg's volume filter
  // (a format with no gain field of its own): 0 for the stream itself.
  double gain_db = 0;
};

// Whether a stream of this format carries a gain in its own fields (MPEG
// Layer III's global_gain, Opus's output gain): else --loudness converts
// with the gain.
bool gain_in_fields(AudioFormat format);

// The stream format a --format name stands for ("mp3", "aac", "vorbis",
// "opus", "flac"), NONE for any other; and the name of a format.
AudioFormat format_named(const std::string& name);
const char* format_option_name(AudioFormat format);

// The sample rate a stream of this format is made at, for a wanted one (0:
// not known): the wanted rate where the format has it, else the nearest it
// has; 48000 for Opus always. The bitrate held to what the format's encoder
// takes (FLAC's is its own). Pure.
int stream_rate_for(AudioFormat format, int wanted_hz);
int stream_bitrate_for(AudioFormat format, int wanted_kbps);
// Whether the format can be made at this rate ("" when it can, else why not).
std::string rate_problem(AudioFormat format, int rate_hz);

// The rules of a run's conversions.
constexpr std::int64_t DEFAULT_CACHE_BYTES = std::int64_t{2} << 30;
struct ConvertRules {
  bool convert = false;      // --convert: what does not fit is converted
  bool mixed_rates = false;  // other sample rates and channel counts fit as they are
  std::string cache_folder;  // where conversions are kept (cache_folder())
  std::int64_t cache_bytes = DEFAULT_CACHE_BYTES;
  std::string ffmpeg;        // the converter's path; found by find_ffmpeg
};

// Reads a --cache-size: a whole number of bytes, or of K, M, G or T
// (powers of 1024). False for anything else, or 0.
bool read_cache_size(const std::string& text, std::int64_t* bytes);

// The cache folder: given (--cache) when not empty, else the first folder
// of cache_directory (systemd's CacheDirectory= sets $CACHE_DIRECTORY,
// several joined by ':'), else xdg_cache_home/torvane, else
// home/.cache/torvane; "" when none of them is given. Pure.
std::string choose_cache_folder(const std::string& given, const std::string& cache_directory,
                                const std::string& xdg_cache_home, const std::string& home);
// The same, read from this process's environment: the one choice for every
// part of the program that keeps files in the cache.
std::string cache_folder(const std::string& given);

// ffmpeg's path: the first executable "ffmpeg" in the folders of path_list
// ($PATH's form), or "" when there is none.
std::string find_ffmpeg(const std::string& path_list);

// What the cache's name of a conversion is made from: the source (its path,
// size and modification time) and the target.
struct SourceFacts {
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
};
// The facts of the file at path as it is now; false when it is not there.
bool source_facts(const std::string& path, SourceFacts* facts);
// The conversion's file name in the cache: a hash of source and target and
// the target's extension, such as "3fa09c1d2e4b5a67.mp3". A change of any of
// them gives another name. Pure.
std::string cache_name(const SourceFacts& source, const StreamShape& target);
// Whether name is one cache_name could give (other files in the folder are
// not the conversions' to count or remove).
bool is_cache_name(const std::string& name);

// The conversions to remove, least recently played first (a play sets a
// file's modification time), so that the ones left and incoming bytes more
// fit within limit; keep (the file playing) is never removed. Files that are
// not conversions are neither counted nor removed. Pure.
std::vector<std::string> files_to_evict(std::vector<FolderFile> files, std::int64_t limit,
                                        std::int64_t incoming, const std::string& keep);

// Whether a track fits the stream as it is, needs converting, or is
// skipped. why: for SKIP the line's reason; for CONVERT what differs.
enum class Fit { FITS, CONVERT, SKIP };
struct FitAnswer {
  Fit fit = Fit::FITS;
  std::string why;
};
// The decision for a file surveyed as file. A file of the stream's format
// at another rate or channel count fits only with mixed_rates; without
// convert what does not fit is skipped. A file with no audio here (FLAC
// outside Ogg, WAV, text) is given to ffmpeg with convert. Pure.
FitAnswer fit_of(const AudioSurvey& file, const StreamShape& stream, bool convert, bool mixed_rates);

// ffmpeg's arguments for converting source to target, written to its
// standard output: one audio stream at the target's rate, channels and
// bitrate, by one thread. MPEG and ADTS without tags (titles go beside the
// stream); Ogg with the source's tags in its comment header. Pure.
std::vector<std::string> ffmpeg_arguments(const std::string& source, const StreamShape& target);

// How ffmpeg (at path) runs beside the stream, with these arguments, for a
// conversion or a measurement: a clean PATH alone, the lowest priority, a
// bound on its memory, and its last error lines kept rather than printed. Pure.
ProgramSpec ffmpeg_run(const std::string& path, std::vector<std::string> arguments);

// The run's conversions. start_conversions is called once at start, with the
// stream's shape and the rules; it makes the cache folder. Returns "" or the
// refusal (convert without ffmpeg).
std::string start_conversions(const StreamShape& stream, const ConvertRules& rules);
// Ends every conversion under way (ffmpeg killed, nothing left behind) and
// waits for their threads.
void stop_conversions();

// What the stream reads for a track.
struct Prepared {
  bool skipped = false;                  // not to be played: its line is printed
  std::string file;                      // to read in its place; empty: the track itself
  const GrowingFile* growing = nullptr;  // the file is still being written
  int conversion = 0;                    // for track_done; 0: none
  double gain_db = 0;                    // the loudness gain set in the conversion
};
// With --convert, the step for the track at path, numbered number in its
// Playing line: the fit decision, a cached conversion, or a conversion begun
// (or taken over from convert_ahead) and read while it is written. A skip
// prints "N - Skipped file: PATH: why". Without --convert nothing is done
// here: the reader asks unfit_as_it_is. A conversion of another file not yet played is
// no longer wanted, and ended. Called by the streaming thread; waits only for
// ffmpeg's first bytes, or its failure.
// gain_db: with --loudness and --convert, the track's gain when the
// stream's format has no field for it; a track that fits is then converted
// with it (once, cached by its gain too).
Prepared prepare_track(const char* path, int number, double gain_db = 0);

// Another stream the tracks are converted for (an output of another format,
// rate or channels), after start_conversions: its number for the calls
// below, which do for it what prepare_track and convert_ahead do for the
// station's own stream (number 0). Its conversions are cached apart by
// their shape; a file is converted once for each. A loudness gain given is
// set in its conversion whatever its format, and a track that fits is then
// converted all the same.
int add_conversion_target(const StreamShape& shape);
Prepared prepare_track_as(int target, const char* path, int number, double gain_db = 0);
void convert_ahead_as(int target, const std::string& path, double gain_db = 0);
// Without --convert: why the file at path is skipped, its format's but at
// another rate or channel count than the stream's (without --mixed-rates),
// or "" when it goes out as it is or its start cannot be read (the readers
// say so). Reads the file's start: for the reader, off the streaming thread.
std::string unfit_as_it_is(const char* path);
// The track has ended (played, skipped, or cut off): a conversion still
// writing for it is ended, its file never named.
void track_done(const Prepared& prepared);
// Begins the conversion of the track that follows, when it needs one, beside
// the stream; from any thread. Nothing when converting is off, or that
// track's conversion is under way or done.
void convert_ahead(const std::string& path, double gain_db = 0);

// What becomes of the file at path in this run's stream: it fits (goes out
// as it is), its conversion is in the cache, it would be converted first, or
// it is skipped (why says why). For any part that asks about a file before
// it is queued; from any thread, after start_conversions.
enum class TrackFate { FITS, CACHED, WOULD_CONVERT, SKIPPED };
struct TrackFit {
  TrackFate fate = TrackFate::FITS;
  std::string why;
};
TrackFit track_fit(const std::string& path);

// How many ffmpeg runs this process started (for its metrics and tests).
int conversions_started();

// Loudness measurements (--loudness): a track whose tags give no gain is
// measured by ffmpeg's ebur128 filter beside the stream, at the lowest
// priority, one at a time, and the result kept in the cache folder by the
// source's key (measurement_name), where a later play finds it.
// start_measurements turns them on (nothing without ffmpeg or a folder);
// measure_ahead begins the measurement of the track at path unless it is
// kept already, its tags give a gain, or one is under way (from any thread);
// measured_loudness reads a kept measurement (false when there is none;
// either pointer may be null);
// stop_measurements ends the one under way and waits for it.
std::string measurement_name(const SourceFacts& source);
void start_measurements(const std::string& ffmpeg, const std::string& folder);
void measure_ahead(const std::string& path);
bool measured_loudness(const std::string& path, double* lufs, double* peak);
void stop_measurements();
bool measuring_on();
int measurements_started();
