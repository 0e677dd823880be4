// The cache of conversions: where it is, what each file in it is called,
// and which files go when it is full. Pure, but for the folder's choice from
// the environment and the search for ffmpeg.
#include "convert/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int HASH_DIGITS = 16;
// What is_cache_name accepts as the cache's own. An extension added to extension_of must be added
// here too, or its files are never counted or evicted.
const char* const CACHE_EXTENSIONS[] = {"mp3", "aac", "ogg", "oga", "opus", "loudness"};

const char* extension_of(AudioFormat format) {
  switch (format) {
    case AudioFormat::MPEG:
      return "mp3";
    case AudioFormat::ADTS:
    case AudioFormat::MP4:
      return "aac";
    case AudioFormat::OGG_VORBIS:
      return "ogg";
    case AudioFormat::OGG_FLAC:
      return "oga";
    case AudioFormat::OGG_OPUS:
      return "opus";
    case AudioFormat::NONE:
      break;
  }
  return "bin";
}

// FNV-1a, 64 bits: a name, not a secret; a file of another key at the name
// is still checked before it plays.
std::uint64_t hash_of(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Taken as unsigned char: a signed one above 0x7f would be sign-extended and change the upper
  // bits, giving other names on other platforms.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

// Reads a whole number with an optional unit of one letter, in powers of 1024: "10G" is 10 << 30,
// or 10737418240 bytes. "G", "10GB" and "0" are refused, and bytes is then left unchanged.
bool read_cache_size(const std::string& text, std::int64_t* bytes) {
  if (text.empty()) return false;
  std::size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0) return false;
  std::string number = text.substr(0, digits);
  std::string unit = digits == std::string::npos ? "" : text.substr(digits);
  int shift = 0;
  if (unit == "K" || unit == "k") shift = 10;
  else if (unit == "M" || unit == "m") shift = 20;
  else if (unit == "G" || unit == "g") shift = 30;
  else if (unit == "T" || unit == "t") shift = 40;
  else if (!unit.empty()) return false;
  // At most 12 digits, so that std::stoll cannot overflow and throw.
  if (number.size() > 12) return false;
  std::int64_t value = std::stoll(number);
  // Keeps the shifted value at or below 2^62. For T the shift is 40, so the number may be at most
  // 2^22, or 4194304.
  if (value <= 0 || value > (std::int64_t{1} << (62 - shift))) return false;
  *bytes = value << shift;
  return true;
}

// The first that is set wins: the folder given, then $CACHE_DIRECTORY, $XDG_CACHE_HOME and the
// home folder. An empty answer means there is no place for a cache.
std::string choose_cache_folder(const std::string& given, const std::string& cache_directory,
                                const std::string& xdg_cache_home, const std::string& home) {
  if (!given.empty()) return given;
  // The variable may list several folders with colons between them; the first is used. Without a
  // colon, find gives npos and substr takes it all.
  if (!cache_directory.empty()) return cache_directory.substr(0, cache_directory.find(':'));
  // The XDG rules ignore a relative $XDG_CACHE_HOME.
  if (!xdg_cache_home.empty() && xdg_cache_home[0] == '/') return xdg_cache_home + "/torvane";
  if (!home.empty()) return home + (home.back() == '/' ? "" : "/") + ".cache/torvane";
  return "";
}

std::string cache_folder(const std::string& given) {
  return choose_cache_folder(given, environment_value("CACHE_DIRECTORY"), environment_value("XDG_CACHE_HOME"),
                             environment_value("HOME"));
}

std::string find_ffmpeg(const std::string& path_list) {
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = path_list.find(':', from);
    std::string folder = path_list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // An empty entry, as in "/bin::/usr/bin", is passed over, not taken as the current folder.
    if (!folder.empty()) {
      std::string path = folder + "/ffmpeg";
      if (can_run(path.c_str())) return path;
    }
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

// False when the file is not there, with facts left untouched.
bool source_facts(const std::string& path, SourceFacts* facts) {
  FileIdentity identity = file_identity(path.c_str());
  if (!identity.exists) return false;
  *facts = SourceFacts{path, identity.size, identity.modified_ns};
  return true;
}

// The name depends on the source's path, size and time and on the target's shape, so a changed
// source or another bitrate gets a new name. The old file is not replaced; it stays until
// files_to_evict picks it.
std::string cache_name(const SourceFacts& source, const StreamShape& target) {
  std::string key = source.path;
  for (std::int64_t each : {source.size, source.modified_ns, static_cast<std::int64_t>(target.format),
                            static_cast<std::int64_t>(target.sample_rate_hz),
                            static_cast<std::int64_t>(target.channels),
                            static_cast<std::int64_t>(target.bitrate_kbps)}) {
    // The zero byte keeps neighbouring numbers apart: without it, 12 and 3 would make the same key
    // as 1 and 23.
    key.push_back('\0');
    key += std::to_string(each);
  }
  // A gain set in the conversion, in 1/100 dB; none keeps the names made without one.
  if (target.gain_db != 0) {
    key.push_back('\0');
    // A gain of -3.456 dB becomes "gain -346", so gains that round to the same hundredth share a
    // file.
    key += "gain " + std::to_string(std::lround(target.gain_db * 100));
  }
  // Room for 16 digits, the dot, up to 4 letters of extension and the closing zero: 22 of 24
  // bytes.
  char name[HASH_DIGITS + 8];
  std::snprintf(name, sizeof name, "%016llx.%s", static_cast<unsigned long long>(hash_of(key)),
                extension_of(target.format));
  return name;
}

bool is_cache_name(const std::string& name) {
  // The least length, 18, also makes the look at index 16 valid.
  if (name.size() < HASH_DIGITS + 2 || name[HASH_DIGITS] != '.') return false;
  for (int i = 0; i < HASH_DIGITS; ++i) {
    char c = name[static_cast<std::size_t>(i)];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string extension = name.substr(HASH_DIGITS + 1);
  return std::find(std::begin(CACHE_EXTENSIONS), std::end(CACHE_EXTENSIONS), extension) != std::end(CACHE_EXTENSIONS);
}

// Picks the oldest files until the rest and the incoming one fit the limit. With a limit of 100,
// 30 incoming and files of 50 (older) and 40, the total is 120; dropping the 50 leaves 70.
std::vector<std::string> files_to_evict(std::vector<FolderFile> files, std::int64_t limit,
                                        std::int64_t incoming, const std::string& keep) {
  // Files the cache did not name are neither counted nor removed, should the folder hold others.
  std::erase_if(files, [](const FolderFile& file) { return !is_cache_name(file.name); });
  std::int64_t total = incoming;
  for (const FolderFile& file : files) total += file.size;
  std::stable_sort(files.begin(), files.end(),
                   [](const FolderFile& a, const FolderFile& b) { return a.modified_ns < b.modified_ns; });
  std::vector<std::string> evicted;
  for (const FolderFile& file : files) {
    if (total <= limit) break;
    // The kept file still counts in the total, so the result may stay over the limit when nothing
    // else is left to drop.
    if (file.name == keep) continue;
    evicted.push_back(file.name);
    total -= file.size;
  }
  return evicted;
}
