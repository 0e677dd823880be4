// Reading a file's title: its ID3v2 tag piece by piece as the walk asks, and
// its last 128 bytes. Nothing else of the file is read, and no more than one
// request's worth of it is held at a time.
#include "tags/tags.h"

#include <vector>

#include "platform/platform.h"

namespace {

constexpr std::int64_t ID3V1_BYTES = 128;

}  // namespace

std::string read_track_title(const char* path) {
  TagText id3v2;
  TagText id3v1;
  std::int64_t size = 0;
  int file = open_regular_file(path, &size);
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
