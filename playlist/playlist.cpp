// The playlist file, read the way a text-mode stream delivers it or by M3U
// rules, and the shuffle.
#include "playlist/playlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "audio/audio.h"
#include "platform/platform.h"

// Never destroyed, so that what it holds stays reachable until the process
// ends, whatever order the exit takes things down in.
std::vector<char*>& track_list = *new std::vector<char*>();
int track_count = 0;

const char* const AUDIO_FILE_REFUSAL = "it is an audio file";
const char* const NUL_BYTES_REFUSAL = "it holds NUL bytes, so it is no text playlist";

namespace {

// The entries as the file gave them, in its order (the same strings as
// track_list holds, in whatever order that is), and their #EXTINF titles.
// Never destroyed, so that the entries are still reachable when the process
// ends (a leak checker would count them lost once the list itself was gone).
std::vector<char*>& file_order = *new std::vector<char*>;
std::vector<std::string> file_titles;
std::unordered_map<const char*, int> number_of;  // each entry's place in file_order

void number_entries() {
  number_of.clear();
  for (std::size_t i = 0; i < file_order.size(); ++i) number_of[file_order[i]] = static_cast<int>(i);
}

// Reads are at most this many characters: longer lines come in pieces.
constexpr int READ_LIMIT = 249;
constexpr int END_OF_TEXT = 0x1A;

// Enough of the head to tell an M3U file: a byte-order mark, "#EXTM3U" and
// the character after it.
constexpr std::size_t HEAD_SIZE = 11;
// An M3U file is read whole, up to this much: 4096 entries with long paths
// and #EXTINF lines fit many times over; /dev/zero as a playlist ends here.
constexpr std::size_t LARGEST_M3U = 64u << 20;
// The pieces a playlist is read in, on the stack: small, since the stack-clash
// probes make every page of a frame resident, for the life of the process.
constexpr std::size_t READ_CHUNK = 8192;

const unsigned char BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};


std::uint32_t random_state = 1;

// The playlist's first bytes, taken to choose the rules, then the file.
struct Reader {
  std::FILE* file;
  unsigned char head[HEAD_SIZE];
  std::size_t head_size;
  std::size_t head_taken;
  bool saw_nul;
};

int next_byte(Reader& reader) {
  int c = reader.head_taken < reader.head_size ? reader.head[reader.head_taken++] : std::fgetc(reader.file);
  if (c == 0) reader.saw_nul = true;
  return c;
}

// How a playlist file is read: the legacy login's rules, or the newer ones.
struct Rules {
  bool legacy = true;
};

// Where the entries go and what the reading found.
struct Gathered {
  std::vector<char*>* table;
  std::vector<std::string>* titles;  // one per entry kept
  int found = 0;  // the entries a plain list held, kept or not
  bool saw_nul = false;
  bool audio = false;
};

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

// Whether a line as people write it names no file: blank (nothing, or
// white space alone) or a comment ('#' first, after any white space).
bool names_no_file(const char* line) {
  std::size_t lead = std::strspn(line, " \t\v\f");
  return line[lead] == '\0' || line[lead] == '#';
}

// A name with white space at either end, when no file has that name but the
// name without it leads to one: the trimmed name. Else the name as written.
std::string spaced_name(const char* line) {
  std::string name(line);
  std::size_t first = name.find_first_not_of(" \t");
  std::size_t last = name.find_last_not_of(" \t");
  if (first == 0 && last + 1 == name.size()) return name;
  std::string trimmed = name.substr(first, last - first + 1);
  if (!file_identity(line).exists && file_identity(trimmed.c_str()).exists) return trimmed;
  return name;
}

// The legacy rules stop at TRACK_SLOTS entries, and take every line as an
// entry; the newer ones read on to count the entries they leave out, and
// pass over blank lines and '#' comments (the pieces of a long one too).
void read_plain(Reader& reader, const Rules& rules, Gathered& gathered) {
  char line[READ_LIMIT + 1];
  std::vector<char*>& table = *gathered.table;
  bool line_begins = true;
  bool skipping = false;  // the line is blank or a comment: its pieces too
  while (rules.legacy ? table.size() < static_cast<std::size_t>(TRACK_SLOTS) : true) {
    int count = read_piece(reader, line);
    if (count <= 0) break;
    bool piece_begins = line_begins;
    line_begins = line[count - 1] == '\n';
    // Entries are cut at the first LF, then at the first CR. A piece with an
    // embedded NUL ends there, as a C string does.
    line[std::strcspn(line, "\n")] = '\0';
    line[std::strcspn(line, "\r")] = '\0';
    if (!rules.legacy) {
      if (piece_begins) skipping = names_no_file(line);
      // A piece of white space alone names no file either, wherever it falls.
      if (skipping || line[std::strspn(line, " \t\v\f")] == '\0') continue;
    }
    ++gathered.found;
    if (table.size() >= static_cast<std::size_t>(TRACK_SLOTS)) continue;
    table.push_back(strdup(rules.legacy ? line : spaced_name(line).c_str()));
    gathered.titles->emplace_back();
  }
  // A NUL anywhere makes it no text, past an end-of-text mark too (as far as an M3U is read).
  if (!rules.legacy) {
    while (reader.head_taken < reader.head_size) next_byte(reader);
    unsigned char chunk[READ_CHUNK];
    std::size_t looked = 0;
    while (!reader.saw_nul && looked < LARGEST_M3U) {
      std::size_t got = std::fread(chunk, 1, sizeof chunk, reader.file);
      if (got == 0) break;
      if (std::memchr(chunk, 0, got) != nullptr) reader.saw_nul = true;
      looked += got;
    }
  }
  gathered.saw_nul = reader.saw_nul;
}

void read_m3u(Reader& reader, const char* path, const Rules& rules, Gathered& gathered) {
  std::vector<unsigned char> bytes(reader.head, reader.head + reader.head_size);
  unsigned char chunk[READ_CHUNK];
  while (bytes.size() < LARGEST_M3U) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, reader.file);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (bytes.size() > LARGEST_M3U) bytes.resize(LARGEST_M3U);
  if (!rules.legacy && std::memchr(bytes.data(), 0, bytes.size()) != nullptr) gathered.saw_nul = true;
  std::size_t limit = rules.legacy ? TRACK_SLOTS : SIZE_MAX;
  std::vector<std::string> given;
  std::vector<std::string> entries = parse_m3u(bytes.data(), bytes.size(), &given, limit);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    gathered.table->push_back(strdup(resolve_m3u_entry(path, entries[i]).c_str()));
    gathered.titles->push_back(given[i]);
  }
}

// Appends the entries of the playlist at path (or standard input, "-" by the
// newer rules) to the table. Returns -2 with *reason set when it cannot be
// read, else the entries in the table. Opened without waiting: a FIFO, a
// device or a socket in its place is refused (EINVAL) rather than left to
// block the program in open or read.
int load_into(const char* path, const Rules& rules, Gathered& gathered, int* reason) {
  bool standard_input = !rules.legacy && std::strcmp(path, "-") == 0;
  std::int64_t size = 0;
  int descriptor = standard_input ? -1 : open_regular_file(path, &size);
  std::FILE* file = standard_input ? stdin : descriptor >= 0 ? fdopen(descriptor, "rb") : nullptr;
  if (file == nullptr) {
    if (reason != nullptr) *reason = errno;
    close_file(descriptor);
    return -2;
  }
  Reader reader{file, {}, 0, 0, false};
  reader.head_size = std::fread(reader.head, 1, HEAD_SIZE, file);
  // A directory opens, but its first read fails (EISDIR): it cannot be read as a playlist.
  if (reader.head_size == 0 && std::ferror(file)) {
    if (reason != nullptr) *reason = errno;
    if (!standard_input) std::fclose(file);
    return -2;
  }
  if (!rules.legacy && looks_like_audio(reader.head, reader.head_size)) {
    gathered.audio = true;
  } else if (is_m3u_name(path) || begins_with_extm3u(reader.head, reader.head_size)) {
    read_m3u(reader, standard_input ? "" : path, rules, gathered);
  } else {
    // A byte-order mark is no part of the first entry's path.
    if (!rules.legacy && reader.head_size >= 3 && std::memcmp(reader.head, BYTE_ORDER_MARK, 3) == 0)
      reader.head_taken = 3;
    read_plain(reader, rules, gathered);
  }
  if (!standard_input) std::fclose(file);
  return static_cast<int>(gathered.table->size());
}

// The audio files of a folder, found by the probe that pacing uses, in name
// order: only files with audio that can be streamed.
int load_folder(const char* path, std::vector<char*>* table, int* reason) {
  std::vector<std::string> files;
  int failure = list_folder(path, &files);
  if (failure != 0) {
    if (reason != nullptr) *reason = failure;
    return -2;
  }
  std::sort(files.begin(), files.end());
  FileWindow window;
  for (const std::string& file : files) {
    if (open_window(file.c_str(), PROBE_BYTES, &window) < 0) continue;
    if (probe_audio(&window).format != AudioFormat::NONE) table->push_back(strdup(file.c_str()));
    close_window(&window);
  }
  return static_cast<int>(table->size());
}

void free_entries(std::vector<char*>& table) {
  for (char* entry : table) std::free(entry);
  table.clear();
}

}  // namespace

SourceRead read_source(const TrackSource& source, std::vector<char*>* list, EntryFacts* facts) {
  std::vector<char*>& fresh = *list;
  SourceRead read;
  const char* path = source.path.c_str();
  std::vector<std::string> titles;
  if (source.kind == SourceKind::FOLDER) {
    read.count = load_folder(path, &fresh, &read.reason);
    titles.resize(fresh.size());
  }
  Gathered gathered{&fresh, &titles};
  Rules rules;
  rules.legacy = source.legacy;
  if (source.kind != SourceKind::FOLDER) read.count = load_into(path, rules, gathered, &read.reason);
  if (read.count < 0) return read;
  if (!source.legacy && (gathered.audio || gathered.saw_nul)) {
    free_entries(fresh);
    read.count = -2;
    read.reason = 0;
    read.refusal = gathered.audio ? AUDIO_FILE_REFUSAL : NUL_BYTES_REFUSAL;
    return read;
  }
  if (gathered.found > read.count) read.found = gathered.found;
  if (read.count <= 0) {
    free_entries(fresh);
  } else if (facts != nullptr) {
    facts->file_order = fresh;
    facts->titles = std::move(titles);
  }
  return read;
}

void adopt_playlist(std::vector<char*>* fresh, EntryFacts* facts) {
  clear_playlist();
  track_list.swap(*fresh);
  track_count = static_cast<int>(track_list.size());
  // Without facts the entries' order is the file's and they have no titles.
  if (facts != nullptr && facts->file_order.size() == track_list.size()) {
    file_order = facts->file_order;
    file_titles = std::move(facts->titles);
  } else {
    file_order = track_list;
    file_titles.clear();
  }
  file_titles.resize(track_list.size());
  number_entries();
  if (facts != nullptr) *facts = EntryFacts{};
}

namespace {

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

// #EXTINF:duration [attributes],title: the title follows the first comma
// outside the attributes' double quotes. Other comment lines leave *title.
void take_extinf_title(const std::string& line, std::string* title) {
  static const char DIRECTIVE[] = "#EXTINF:";
  if (line.compare(0, sizeof DIRECTIVE - 1, DIRECTIVE) != 0) return;
  bool quoted = false;
  for (std::size_t i = sizeof DIRECTIVE - 1; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ',' && !quoted) {
      *title = line.substr(i + 1);
      return;
    }
  }
  title->clear();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// file:///path or file://localhost/path, as desktop players save entries:
// the path with its %XX escapes decoded. False for any other entry, and for
// a file on another host or an escape of a NUL, which name no local file.
bool file_uri_path(const std::string& entry, std::string* path) {
  static const char SCHEME[] = "file://";
  std::size_t length = sizeof SCHEME - 1;
  if (entry.size() <= length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = entry[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != SCHEME[i]) return false;
  }
  std::size_t slash = entry.find('/', length);
  if (slash == std::string::npos) return false;
  std::string host = entry.substr(length, slash - length);
  if (!host.empty() && host != "localhost") return false;
  std::string decoded;
  for (std::size_t i = slash; i < entry.size(); ++i) {
    if (entry[i] == '%' && i + 2 < entry.size() && hex_digit(entry[i + 1]) >= 0 && hex_digit(entry[i + 2]) >= 0) {
      char c = static_cast<char>(hex_digit(entry[i + 1]) * 16 + hex_digit(entry[i + 2]));
      if (c == '\0') return false;
      decoded += c;
      i += 2;
    } else {
      decoded += entry[i];
    }
  }
  *path = decoded;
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

}  // namespace

int load_playlist(const char* path, int* reason) {
  file_titles.resize(track_list.size());
  Gathered gathered{&track_list, &file_titles};
  int result = load_into(path, Rules{}, gathered, reason);
  track_count = static_cast<int>(track_list.size());
  file_order = track_list;
  file_titles.resize(track_list.size());
  number_entries();
  return result;
}

int reload_playlist(const char* path, int* reason) {
  std::vector<char*> fresh;
  std::vector<std::string> titles;
  Gathered gathered{&fresh, &titles};
  int result = load_into(path, Rules{}, gathered, reason);
  if (result <= 0) {
    free_entries(fresh);
    return result;
  }
  EntryFacts facts{fresh, std::move(titles)};
  adopt_playlist(&fresh, &facts);
  return track_count;
}

SourceRead load_source(TrackSource& source) {
  if (!source.legacy && source.path == "-") source.kind = SourceKind::STANDARD_INPUT;
  else if (!source.legacy && is_folder(source.path.c_str())) source.kind = SourceKind::FOLDER;
  else source.kind = SourceKind::LIST;
  // The file is looked at before it is read: a change while it is read shows next time.
  source.seen = file_identity(source.path.c_str());
  std::vector<char*> fresh;
  EntryFacts facts;
  SourceRead read = read_source(source, &fresh, &facts);
  if (read.count > 0) adopt_playlist(&fresh, &facts);
  return read;
}

bool looks_like_audio(const unsigned char* head, std::size_t size) {
  auto starts = [&](const char* text, std::size_t at = 0) {
    std::size_t length = std::strlen(text);
    return size >= at + length && std::memcmp(head + at, text, length) == 0;
  };
  if (starts("ID3") || starts("OggS") || starts("fLaC") || starts("ftyp", 4)) return true;
  if (size < 4 || head[0] != 0xFF || (head[1] & 0xE0) != 0xE0) return false;
  int version = (head[1] >> 3) & 3;  // 1 is reserved
  int layer = (head[1] >> 1) & 3;    // 0: ADTS, when the sync is 12 bits long
  int rate_index = (head[2] >> 2) & 3;
  if (layer == 0) return (head[1] & 0xF6) == 0xF0 && ((head[2] >> 2) & 0xF) < 13;
  return version != 1 && rate_index != 3 && (head[2] >> 4) != 15;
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
                                   std::vector<std::string>* titles, std::size_t limit) {
  std::vector<std::string> entries;
  std::string title;
  std::size_t at = 0;
  if (size >= 3 && std::memcmp(data, BYTE_ORDER_MARK, 3) == 0) at = 3;
  while (at < size && entries.size() < limit) {
    const void* found = std::memchr(data + at, '\n', size - at);
    std::size_t end = found != nullptr ? static_cast<const unsigned char*>(found) - data : size;
    std::size_t stop = end;
    while (stop > at && data[stop - 1] == '\r') --stop;
    const void* nul = std::memchr(data + at, '\0', stop - at);
    if (nul != nullptr) stop = static_cast<const unsigned char*>(nul) - data;
    std::string line(reinterpret_cast<const char*>(data + at), stop - at);
    at = end + 1;
    if (!line.empty() && line[0] == '#') {
      take_extinf_title(line, &title);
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
  std::string path;
  if (file_uri_path(entry, &path)) return path;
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
  if (n > TRACK_SLOTS) {
    // Fisher-Yates, each position from two draws (a value holds 15 bits).
    for (int i = n - 1; i > 0; --i) {
      long long draw = static_cast<long long>(next_random()) << 15 | next_random();
      int j = static_cast<int>(draw % (i + 1));
      std::swap(run[i], run[j]);
    }
    return 0;
  }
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
  free_entries(track_list);
  file_order.clear();
  file_titles.clear();
  number_of.clear();
  track_count = 0;
}

int entry_number(int slot) {
  if (slot < 0 || slot >= track_count) return -1;
  // A list set without its file order (as tests set it) has no numbers.
  auto found = number_of.find(track_list[slot]);
  return found != number_of.end() ? found->second : -1;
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
    if (number < 0 || number >= track_count || number >= static_cast<int>(file_order.size()) || named[number] ||
        file_order[number] == nullptr)
      return false;
    named[number] = true;
  }
  for (int i = 0; i < track_count; ++i) track_list[i] = file_order[order[i]];
  return true;
}
