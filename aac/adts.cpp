// ADTS frame headers: reading, writing, and a stream's summary.
#include "aac/aac.h"

const int ADTS_SAMPLE_RATE_HZ[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

bool read_adts_header(const unsigned char* data, std::int64_t size, AdtsHeader* header) {
  if (size < ADTS_HEADER_BYTES) return false;
  // 0xF6 masks out the MPEG version and CRC bits, so 0xF0, 0xF1, 0xF8 and 0xF9 pass.
  if (data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return false;
  int sampling_index = (data[2] >> 2) & 0x0F;
  if (sampling_index > 12) return false;
  AdtsHeader read;
  read.mpeg2 = (data[1] >> 3) & 1;
  read.protected_by_crc = (data[1] & 1) == 0;
  read.object_type = (data[2] >> 6) + 1;
  read.sampling_index = sampling_index;
  read.channel_config = ((data[2] & 1) << 2) | (data[3] >> 6);
  // For a frame of 307 bytes the parts are 0, 38 and 3: 38 * 8 + 3.
  read.frame_length = ((data[3] & 3) << 11) | (data[4] << 3) | (data[5] >> 5);
  read.raw_blocks = (data[6] & 3) + 1;
  read.header_length = ADTS_HEADER_BYTES;
  if (read.protected_by_crc) read.header_length += 2 * read.raw_blocks;  // positions and CRC
  // A frame needs at least one byte past its header. This also keeps frame_length above 0, so
  // loops that step by it move forward.
  if (read.frame_length <= read.header_length) return false;
  *header = read;
  return true;
}

int adts_channels(int channel_config) {
  if (channel_config == 7) return 8;
  return channel_config;
}

bool write_adts_header(int object_type, int sampling_index, int channel_config,
                       int payload_length, unsigned char out[ADTS_HEADER_BYTES]) {
  if (object_type < 1 || object_type > 4 || sampling_index < 0 || sampling_index > 12 ||
      channel_config < 0 || channel_config > 7 || payload_length < 1 ||
      payload_length > ADTS_LONGEST_FRAME - ADTS_HEADER_BYTES)
    return false;
  int length = payload_length + ADTS_HEADER_BYTES;
  // All ones marks a variable bitrate. The high five bits go into byte 5 and the low six into byte
  // 6, whose last two bits stay 0 for one block.
  constexpr int VARIABLE_RATE_FULLNESS = 0x7FF;
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  out[2] = static_cast<unsigned char>(((object_type - 1) << 6) | (sampling_index << 2) |
                                      (channel_config >> 2));
  out[3] = static_cast<unsigned char>(((channel_config & 3) << 6) | (length >> 11));
  out[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
  out[5] = static_cast<unsigned char>(((length & 7) << 5) | (VARIABLE_RATE_FULLNESS >> 6));
  out[6] = static_cast<unsigned char>((VARIABLE_RATE_FULLNESS & 0x3F) << 2);  // one raw data block
  return true;
}

// Tries each byte as the first frame and follows the lengths from there. The third frame counts by
// its header alone, so its end need not be in data.
bool holds_adts_audio(const unsigned char* data, std::int64_t size, std::int64_t total) {
  for (std::int64_t first = 0; first + ADTS_HEADER_BYTES <= size; ++first) {
    AdtsHeader kind;
    if (!read_adts_header(data + first, size - first, &kind)) continue;
    std::int64_t at = first;
    AdtsHeader header = kind;
    for (int run = 1;; ++run) {
      at += header.frame_length;
      if (run >= 3 || at == total) return true;
      // at may lie past size by now; the size left is then negative and the reader refuses it
      // before touching data.
      if (!read_adts_header(data + at, size - at, &header)) break;
      if (header.sampling_index != kind.sampling_index || header.mpeg2 != kind.mpeg2) break;
    }
  }
  return false;
}

AdtsSummary summarise_adts(const unsigned char* data, std::int64_t size) {
  AdtsSummary summary;
  std::int64_t at = 0;
  AdtsHeader header;
  while (at < size && !read_adts_header(data + at, size - at, &header)) ++at;
  if (at >= size) return summary;
  summary.sample_rate_hz = ADTS_SAMPLE_RATE_HZ[header.sampling_index];
  summary.channels = adts_channels(header.channel_config);
  summary.object_type = header.object_type;
  std::int64_t bytes = 0;
  std::int64_t samples = 0;
  int rate = summary.sample_rate_hz;
  // The first header is read again here, so its frame is counted too; a frame cut by the end of
  // data, or one of another rate, ends the sum.
  while (read_adts_header(data + at, size - at, &header) && size - at >= header.frame_length &&
         ADTS_SAMPLE_RATE_HZ[header.sampling_index] == rate) {
    bytes += header.frame_length;
    samples += static_cast<std::int64_t>(header.raw_blocks) * ADTS_SAMPLES_PER_BLOCK;
    at += header.frame_length;
  }
  // Without a whole frame the bitrate stays 0 and nothing is divided by 0. Frames of 418 bytes and
  // 1024 samples at 44100 Hz give 144014, rounded to 144 kbit/s.
  if (samples > 0)
    summary.bitrate_kbps = static_cast<int>((bytes * 8 * rate / samples + 500) / 1000);
  return summary;
}
