// The playlist file, read the way a text-mode stream delivers it or by M3U
// rules, and the shuffle.
#include "playlist/playlist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

char* track_list[TRACK_SLOTS];
int track_count = 0;

namespace {

// The entries as the file gave them, in its order (the same strings as
// track_list holds, in whatever order that is), and their #EXTINF titles.
char* file_order[TRACK_SLOTS];
std::vector<std::string> file_titles;

// Reads are at most this many characters: longer lines come in pieces.
constexpr int READ_LIMIT = 249;
constexpr int END_OF_TEXT = 0x1A;

// Enough of the head to tell an M3U file: a byte-order mark, "#EXTM3U" and
// the character after it.
constexpr std::size_t HEAD_SIZE = 11;
// An M3U file is read whole, up to this much: 4096 entries with long paths
// and #EXTINF lines fit many times over; /dev/zero as a playlist ends here.
constexpr std::size_t LARGEST_M3U = 64u << 20;

const unsigned char BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};

std::uint32_t random_state = 1;

// The playlist's first bytes, taken to choose the rules, then the file.
struct Reader {
  std::FILE* file;
  unsigned char head[HEAD_SIZE];
  std::size_t head_size;
  std::size_t head_taken;
};

int next_byte(Reader& reader) {
  if (reader.head_taken < reader.head_size) return reader.head[reader.head_taken++];
  return std::fgetc(reader.file);
}

// One text-mode character: a CR is dropped, the character after it taken as
// it comes (so the second of two CRs comes through).
int text_getc(Reader& reader) {
  int c = next_byte(reader);
  if (c == '\r') c = next_byte(reader);
  return c;
}

// One read of at most READ_LIMIT characters into line: it stops after an LF,
// at a 0x1A (not stored), or at the end of the file. Returns the count kept,
// or -1 when the file reported an error (the read yields nothing).
int read_piece(Reader& reader, char* line) {
  int count = 0;
  while (count < READ_LIMIT) {
    int c = text_getc(reader);
    if (c == EOF || c == END_OF_TEXT) break;
    line[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (std::ferror(reader.file)) return -1;
  line[count] = '\0';
  return count;
}

void read_plain(Reader& reader, char** table, int* count, std::vector<std::string>* titles) {
  char line[READ_LIMIT + 1];
  while (*count < TRACK_SLOTS) {
    if (read_piece(reader, line) <= 0) break;
    // Entries are cut at the first LF, then at the first CR. A piece with an
    // embedded NUL ends there, as a C string does.
    line[std::strcspn(line, "\n")] = '\0';
    line[std::strcspn(line, "\r")] = '\0';
    table[(*count)++] = strdup(line);
    titles->emplace_back();
  }
}

void read_m3u(Reader& reader, const char* path, char** table, int* count,
              std::vector<std::string>* titles) {
  std::vector<unsigned char> bytes(reader.head, reader.head + reader.head_size);
  unsigned char chunk[65536];
  while (bytes.size() < LARGEST_M3U) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, reader.file);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (bytes.size() > LARGEST_M3U) bytes.resize(LARGEST_M3U);
  std::vector<std::string> given;
  std::vector<std::string> entries = parse_m3u(bytes.data(), bytes.size(), &given);
  for (std::size_t i = 0; i < entries.size() && *count < TRACK_SLOTS; ++i) {
    table[(*count)++] = strdup(resolve_m3u_entry(path, entries[i]).c_str());
    titles->push_back(given[i]);
  }
}

// Appends the entries of the playlist at path to table, which holds *count,
// and their titles to titles. Opened without waiting: a FIFO, a device or a
// socket in its place is refused (EINVAL) rather than left to block the
// program in open or read.
int load_into(const char* path, char** table, int* count, std::vector<std::string>* titles, int* reason) {
  std::int64_t size = 0;
  int descriptor = open_regular_file(path, &size);
  std::FILE* file = descriptor >= 0 ? fdopen(descriptor, "rb") : nullptr;
  if (file == nullptr) {
    if (reason != nullptr) *reason = errno;
    close_file(descriptor);
    return -2;
  }
  Reader reader{file, {}, 0, 0};
  reader.head_size = std::fread(reader.head, 1, HEAD_SIZE, file);
  // A directory opens, but its first read fails (EISDIR): it cannot be read as a playlist.
  if (reader.head_size == 0 && std::ferror(file)) {
    if (reason != nullptr) *reason = errno;
    std::fclose(file);
    return -2;
  }
  if (is_m3u_name(path) || begins_with_extm3u(reader.head, reader.head_size)) {
    read_m3u(reader, path, table, count, titles);
  } else {
    read_plain(reader, table, count, titles);
  }
  std::fclose(file);
  return *count;
}

bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

// scheme "://" with a scheme of a letter, then letters, digits, '+', '-' or '.'.
bool is_url(const std::string& entry) {
  std::size_t mark = entry.find("://");
  if (mark == std::string::npos || mark == 0) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(entry[0])) return false;
  for (std::size_t i = 1; i < mark; ++i) {
    char c = entry[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool ends_with_folded(const std::string& text, const char* ending) {
  std::size_t length = std::strlen(ending);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[text.size() - length + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}


// Called when the list is as the file gave it: its order is the file's.
void keep_file_order() {
  for (int i = 0; i < track_count; ++i) file_order[i] = track_list[i];
  file_titles.resize(static_cast<std::size_t>(track_count));
}

// #EXTINF:duration [attributes],title: the title follows the first comma
// outside the attributes' double quotes.
std::string extinf_title(const std::string& line) {
  static const char DIRECTIVE[] = "#EXTINF:";
  if (line.compare(0, sizeof DIRECTIVE - 1, DIRECTIVE) != 0) return "";
  bool quoted = false;
  for (std::size_t i = sizeof DIRECTIVE - 1; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ',' && !quoted) return line.substr(i + 1);
  }
  return "";
}

}  // namespace

int load_playlist(const char* path, int* reason) {
  file_titles.resize(static_cast<std::size_t>(track_count));
  int result = load_into(path, track_list, &track_count, &file_titles, reason);
  keep_file_order();
  return result;
}

int reload_playlist(const char* path, int* reason) {
  static char* fresh[TRACK_SLOTS];
  EntryFacts facts;
  int count = read_playlist(path, fresh, reason, &facts);
  if (count > 0) adopt_playlist(fresh, count, &facts);
  return count;
}

int read_playlist(const char* path, char** table, int* reason, EntryFacts* facts) {
  int count = 0;
  std::vector<std::string> titles;
  int result = load_into(path, table, &count, &titles, reason);
  if (result <= 0) {
    for (int i = 0; i < count; ++i) {
      std::free(table[i]);
      table[i] = nullptr;
    }
  } else if (facts != nullptr) {
    facts->file_order.assign(table, table + count);
    facts->titles = std::move(titles);
  }
  return result;
}

void adopt_playlist(char** table, int count, EntryFacts* facts) {
  clear_playlist();
  for (int i = 0; i < count; ++i) {
    track_list[i] = table[i];
    table[i] = nullptr;
  }
  track_count = count;
  // Without facts the entries' order is the file's and they have no titles.
  if (facts != nullptr && facts->file_order.size() == static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) file_order[i] = facts->file_order[static_cast<std::size_t>(i)];
    file_titles = std::move(facts->titles);
  } else {
    for (int i = 0; i < count; ++i) file_order[i] = track_list[i];
  }
  file_titles.resize(static_cast<std::size_t>(count));
  if (facts != nullptr) *facts = EntryFacts{};
}

bool is_m3u_name(const char* path) {
  std::string name(path);
  return ends_with_folded(name, ".m3u") || ends_with_folded(name, ".m3u8");
}

bool begins_with_extm3u(const unsigned char* data, std::size_t size) {
  std::size_t at = 0;
  if (size >= 3 && std::memcmp(data, BYTE_ORDER_MARK, 3) == 0) at = 3;
  static const char DIRECTIVE[] = "#EXTM3U";
  std::size_t length = sizeof DIRECTIVE - 1;
  if (size - at < length || std::memcmp(data + at, DIRECTIVE, length) != 0) return false;
  if (size - at == length) return true;
  unsigned char next = data[at + length];
  return next == '\n' || next == '\r' || next == ' ' || next == '\t';
}

std::vector<std::string> parse_m3u(const unsigned char* data, std::size_t size,
                                   std::vector<std::string>* titles) {
  std::vector<std::string> entries;
  std::string title;
  std::size_t at = 0;
  if (size >= 3 && std::memcmp(data, BYTE_ORDER_MARK, 3) == 0) at = 3;
  while (at < size && entries.size() < static_cast<std::size_t>(TRACK_SLOTS)) {
    const void* found = std::memchr(data + at, '\n', size - at);
    std::size_t end = found != nullptr ? static_cast<const unsigned char*>(found) - data : size;
    std::size_t stop = end;
    while (stop > at && data[stop - 1] == '\r') --stop;
    const void* nul = std::memchr(data + at, '\0', stop - at);
    if (nul != nullptr) stop = static_cast<const unsigned char*>(nul) - data;
    std::string line(reinterpret_cast<const char*>(data + at), stop - at);
    at = end + 1;
    if (!line.empty() && line[0] == '#') {
      if (line.compare(0, 8, "#EXTINF:") == 0) title = extinf_title(line);
      continue;
    }
    if (line.empty() || is_blank(line)) continue;
    entries.push_back(std::move(line));
    if (titles != nullptr) titles->push_back(title);
    title.clear();
  }
  return entries;
}

std::string resolve_m3u_entry(const std::string& playlist_path, const std::string& entry) {
  if (entry[0] == '/' || is_url(entry)) return entry;
  std::size_t slash = playlist_path.rfind('/');
  if (slash == std::string::npos) return entry;
  return playlist_path.substr(0, slash + 1) + entry;
}

void seed_random(std::uint32_t seed) { random_state = seed; }

int next_random() {
  random_state = random_state * 1103515245u + 12345u;
  return static_cast<int>((random_state >> 16) & 0x7FFF);
}

int shuffle_tracks(char** run, int n) {
  seed_random(static_cast<std::uint32_t>(calendar_seconds()));
  if (n <= 0) return 0;
  // n * n can pass 2^31 only for n above 46340; the list holds at most 4096.
  long long draws = static_cast<long long>(n) * n;
  for (long long i = 0; i < draws; ++i) {
    int a = next_random() % n;
    int b = next_random() % n;
    if (a != b) {
      char* kept = run[a];
      run[a] = run[b];
      run[b] = kept;
    }
  }
  return 0;
}

void clear_playlist() {
  for (int i = 0; i < track_count; ++i) {
    std::free(track_list[i]);
    track_list[i] = nullptr;
    file_order[i] = nullptr;
  }
  track_count = 0;
  file_titles.clear();
}

int entry_number(int slot) {
  if (slot < 0 || slot >= track_count) return -1;
  for (int i = 0; i < track_count; ++i) {
    if (file_order[i] == track_list[slot]) return i;
  }
  return -1;
}

std::string entry_title(int slot) {
  int number = entry_number(slot);
  return number >= 0 && static_cast<std::size_t>(number) < file_titles.size() ? file_titles[number] : "";
}

std::vector<int> playing_order() {
  std::vector<int> order;
  for (int i = 0; i < track_count; ++i) order.push_back(entry_number(i));
  return order;
}

bool arrange_playlist(const std::vector<int>& order) {
  if (order.size() != static_cast<std::size_t>(track_count)) return false;
  std::vector<bool> named(order.size(), false);
  for (int number : order) {
    if (number < 0 || number >= track_count || named[number] || file_order[number] == nullptr) return false;
    named[number] = true;
  }
  for (int i = 0; i < track_count; ++i) track_list[i] = file_order[order[i]];
  return true;
}
