// The M3U parser over arbitrary bytes: at most TRACK_SLOTS entries, none
// blank, none a comment, none with a line end or NUL in it, each a run of
// the input, each with its #EXTINF title beside it; and the loader of an
// .m3u file agrees with the parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "playlist/playlist.h"

namespace {

fuzz::ScratchFile* playlist = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzz::ScratchFile file("radio.m3u");
  playlist = &file;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> titles;
  std::vector<std::string> entries = parse_m3u(data, size, &titles);
  fuzz::require(titles.size() == entries.size(), "not one title beside each entry");
  for (const std::string& title : titles)
    fuzz::require(title.find('\n') == std::string::npos && title.size() <= size, "a title beyond its line");
  begins_with_extm3u(data, size);
  fuzz::require(entries.size() <= static_cast<std::size_t>(TRACK_SLOTS), "more entries than slots");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  for (const std::string& entry : entries) {
    fuzz::require(!entry.empty() && entry[0] != '#', "an empty or comment entry");
    fuzz::require(entry.find_first_not_of(" \t") != std::string::npos, "a blank entry");
    fuzz::require(entry.find('\n') == std::string::npos, "an LF inside an entry");
    fuzz::require(entry.find('\0') == std::string::npos, "a NUL inside an entry");
    // Entries come in the order of the text, each from a line of its own.
    std::size_t at = text.find(entry, from);
    fuzz::require(at != std::string_view::npos, "an entry that is not in the text");
    from = at + entry.size();
    std::string resolved = resolve_m3u_entry(playlist->path(), entry);
    fuzz::require(resolved.size() >= entry.size() &&
                      resolved.compare(resolved.size() - entry.size(), entry.size(), entry) == 0,
                  "a resolved entry that does not end with the entry");
  }

  int count = load_playlist(playlist->write(data, size));
  fuzz::require(count == static_cast<int>(entries.size()), "the loader and the parser disagree on the count");
  for (int i = 0; i < count; ++i)
    fuzz::require(resolve_m3u_entry(playlist->path(), entries[static_cast<std::size_t>(i)]) == track_list[i],
                  "the loader and the parser disagree on an entry");
  clear_playlist();
  return 0;
}
