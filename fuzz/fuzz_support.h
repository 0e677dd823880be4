// Shared by the fuzz targets: a failed check, a scratch file for inputs that
// the code under test reads from disk, and the frame walk of the streaming
// code with every position and length checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "mpeg/mpeg.h"

namespace fuzz {

// A broken invariant: libFuzzer reports the abort as a crash and keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

// The program's messages would bury libFuzzer's own; they go nowhere.
inline void silence_stdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence stdout");
}

// One file in a private directory under TMPDIR, rewritten for every input.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/torvane-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
    directory_ = pattern;
    path_ = directory_ + "/" + name;
  }
  ~ScratchFile() {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const char* write(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) fail("cannot write the scratch file");
    if (size > 0 && std::fwrite(data, 1, size, file) != size) fail("short write to the scratch file");
    std::fclose(file);
    return path_.c_str();
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string directory_;
  std::string path_;
};

// A frame header by the layout documented in mpeg.h: the sync, and no
// reserved version, layer or sample-rate code. Used to check the search
// neither skips a header nor stops at something else.
inline bool looks_like_header(const unsigned char* p) {
  return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && ((p[1] >> 3) & 3) != 1 &&
         ((p[1] >> 1) & 3) != 0 && ((p[2] >> 2) & 3) != 3;
}

// The longest frame any header can describe: MPEG-2.5 Layer II at 160 kbit/s
// and 8000 Hz, padded. The shortest is well above the four header bytes.
constexpr int LONGEST_FRAME = 2881;
constexpr int SHORTEST_FRAME = 4;

struct Walk {
  bool has_audio = false;  // at least one frame with a playing time
  int frames = 0;
  int free_format_frames = 0;
};

// Walks data as stream_track does: past a leading ID3v2 tag, then frame by
// frame; a free-format frame runs to the next header of its kind (the last
// one as long as the one before), any other header without a bitrate moves
// the search one byte on. Aborts when a position or length leaves the data
// or the search misses a header.
inline Walk walk_frames(const unsigned char* data, std::int64_t size) {
  Walk walk;
  std::int64_t pos = id3v2_tag_length(data, size);
  require(pos >= 0 && pos <= size, "tag length outside the data");
  require(pos == 0 || pos >= 10 || pos == size, "tag shorter than its header");
  int learned = 0;  // the unpadded length of the last free-format frame
  while (pos < size) {
    int length = 0;
    const unsigned char* header = find_frame(data + pos, size - pos, &length);
    std::int64_t stop = header != nullptr ? header - data : size - 3;
    for (std::int64_t p = pos; p < stop && p + 4 <= size; ++p)
      require(!looks_like_header(data + p), "the search passed over a header");
    if (header == nullptr) {
      require(length == -1, "no header found, yet a length given");
      break;
    }
    require(header >= data + pos, "header before the searched range");
    require(header + 4 <= data + size, "header runs past the data");
    require(looks_like_header(header), "header found where there is none");
    const FrameHeader& h = frame_header;
    require(h.layer >= 1 && h.layer <= 3 && h.version >= 0 && h.version <= 2 &&
                h.sample_rate_index >= 0 && h.sample_rate_index <= 2 && h.bitrate_index >= 0 &&
                h.bitrate_index <= 15,
            "decoded field out of range");
    require(length == frame_length(h), "length differs from frame_length");
    std::int64_t at = header - data;
    if (frame_kbps == 0) {
      require(h.bitrate_index == 0 || h.bitrate_index == 15, "no bitrate for a listed index");
      length = -1;
      if (h.bitrate_index == 0) {
        length = free_format_length(header, size - at, learned);
        require(length == -1 || (length >= SHORTEST_FRAME && length <= FREE_FORMAT_LONGEST + 4 &&
                                 at + length + 4 <= size),
                "free-format length out of range");
        if (length < 0 && learned > 0) length = learned + padding_bytes(h);
      }
      if (length < 0) {
        pos = at + 1;
        continue;
      }
      learned = length - padding_bytes(h);
      ++walk.free_format_frames;
    } else {
      require(length >= SHORTEST_FRAME && length <= LONGEST_FRAME, "frame length out of range");
    }
    walk.has_audio = true;
    ++walk.frames;
    pos = size - at > length ? at + length : size;
  }
  return walk;
}

}  // namespace fuzz
