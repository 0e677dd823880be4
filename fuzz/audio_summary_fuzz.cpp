// The summary of a stream's start over arbitrary bytes: nothing read beyond
// the data, and only figures an MPEG audio stream can have.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mpeg/mpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);  // exactly size: a read past it shows
  AudioSummary summary = summarise_audio(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  fuzz::require(summary.bitrate_kbps >= 0 && summary.bitrate_kbps <= 1000, "a bitrate out of range");
  fuzz::require(summary.channels >= 0 && summary.channels <= 2, "channels out of range");
  bool known_rate = summary.sample_rate_hz == 0;
  for (const auto& row : SAMPLE_RATE_HZ) {
    for (int rate : row) known_rate = known_rate || (rate != 0 && rate == summary.sample_rate_hz);
  }
  fuzz::require(known_rate, "a sample rate no header has");
  fuzz::require((summary.sample_rate_hz == 0) == (summary.channels == 0), "rate without channels");
  if (summary.bitrate_kbps != 0) fuzz::require(summary.sample_rate_hz != 0, "a bitrate without a frame");
  return 0;
}
