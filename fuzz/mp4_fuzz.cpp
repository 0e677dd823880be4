// The MP4 reader over arbitrary bytes: the box walk fed piece by piece in
// memory (exact copies, so the sanitizer sees a read past what was given),
// then the same walk from a file and the walk over every sample. No request
// may exceed its bound or leave the file, the walk must end, and every sample
// must lie within the file, be framed by a valid ADTS header and be no more
// than the track's count.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aac/aac.h"
#include "fuzz/fuzz_support.h"
#include "mp4/mp4.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFile scratch("input.m4a");
  Mp4Scan scan;
  mp4_scan_start(&scan, static_cast<std::int64_t>(size));
  int steps = 0;
  while (scan.length > 0) {
    fuzz::require(scan.offset >= 0, "negative offset asked for");
    fuzz::require(scan.length <= MP4_REQUEST_MAX, "request over the bound");
    fuzz::require(++steps <= MP4_BOXES_MAX + 10, "the walk does not end");
    std::size_t at = static_cast<std::uint64_t>(scan.offset) < size ? static_cast<std::size_t>(scan.offset) : size;
    std::size_t given = size - at;
    if (given > static_cast<std::size_t>(scan.length)) given = static_cast<std::size_t>(scan.length);
    std::string piece(reinterpret_cast<const char*>(data) + at, given);
    mp4_scan_feed(&scan, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  fuzz::require(scan.found != !scan.problem.empty(), "a track and a problem, or neither");

  std::int64_t file_size = 0;
  int file = open_regular_file(scratch.write(data, size), &file_size);
  fuzz::require(file >= 0, "cannot open the scratch file");
  Mp4Track track;
  std::string problem;
  bool found = read_mp4_track(file, file_size, &track, &problem);
  fuzz::require(found == scan.found && problem == (found ? "" : scan.problem),
                "the walk from the file differs from the walk in memory");
  if (found) {
    const AacConfig& c = track.config;
    fuzz::require(c.object_type >= 1 && c.object_type <= 4 && c.sample_rate_index >= 0 &&
                      c.sample_rate_index <= 12 && c.channels >= 1 && c.channels <= 7,
                  "a configuration ADTS cannot carry");
    static Mp4Samples samples;
    mp4_samples_start(&samples, file, file_size, track);
    Mp4Sample sample;
    std::int64_t count = 0;
    int answer;
    while ((answer = mp4_next_sample(&samples, &sample, &problem)) == 1) {
      fuzz::require(++count <= track.sample_count, "more samples than the table holds");
      fuzz::require(sample.offset >= 0 && sample.size > 0 && sample.offset + sample.size <= file_size,
                    "a sample outside the file");
      fuzz::require(sample.size <= MP4_SAMPLE_BYTES_MAX && sample.duration > 0, "a sample ADTS cannot frame");
      unsigned char header[7];
      fuzz::require(write_adts_header(c.object_type, c.sample_rate_index, c.channels,
                                      static_cast<int>(sample.size), header),
                    "no ADTS header for a sample");
      int length = ((header[3] & 3) << 11) | (header[4] << 3) | (header[5] >> 5);
      fuzz::require(header[0] == 0xFF && (header[1] & 0xF6) == 0xF0 && length == sample.size + 7,
                    "a wrong ADTS header");
    }
    fuzz::require(answer == 0 ? count == track.sample_count : !problem.empty(),
                  "the walk ended early without a problem");
  }
  close_file(file);
  AacConfig config;
  read_audio_specific_config(data, size, &config);
  return 0;
}
