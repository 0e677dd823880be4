// Reading a file's title: its ID3v2 tag piece by piece as the walk asks, and
// its last 128 bytes; or an MP4 file's tags, as their walk asks. Nothing else
// of the file is read, and no more than one request's worth of it is held at
// a time.
#include "tags/tags.h"

#include <vector>

#include "platform/platform.h"

namespace {

constexpr std::int64_t ID3V1_BYTES = 128;

bool begins_with_ftyp(int file) {
  unsigned char head[8];
  return read_file_at(file, 0, head, sizeof head) == sizeof head && head[4] == 'f' &&
         head[5] == 't' && head[6] == 'y' && head[7] == 'p';
}

TagText mp4_tags(int file, std::int64_t size) {
  std::vector<unsigned char> piece;
  Mp4TagScan scan;
  mp4_tag_scan_start(&scan, size);
  while (scan.length > 0) {
    piece.resize(static_cast<std::size_t>(scan.length));
    long got = read_file_at(file, scan.offset, piece.data(), piece.size());
    mp4_tag_scan_feed(&scan, piece.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return scan.text;
}

}  // namespace

std::string read_track_title(const char* path) {
  TagText id3v2;
  TagText id3v1;
  std::int64_t size = 0;
  int file = open_regular_file(path, &size);
  if (file >= 0 && begins_with_ftyp(file)) {
    TagText mp4 = mp4_tags(file, size);
    close_file(file);
    return track_title(mp4, {}, path);
  }
  if (file >= 0) {
    std::vector<unsigned char> piece;
    Id3v2Scan scan;
    while (scan.length > 0) {
      piece.resize(static_cast<std::size_t>(scan.length));
      long got = read_file_at(file, scan.offset, piece.data(), piece.size());
      id3v2_scan_feed(&scan, piece.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    id3v2 = scan.text;
    if (size >= ID3V1_BYTES) {
      unsigned char tail[ID3V1_BYTES];
      if (read_file_at(file, size - ID3V1_BYTES, tail, sizeof tail) == ID3V1_BYTES) {
        id3v1 = id3v1_text(tail, sizeof tail);
      }
    }
    close_file(file);
  }
  return track_title(id3v2, id3v1, path);
}
