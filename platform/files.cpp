// Reading files in pieces, and through a bounded window, with pread: the
// memory used does not grow with the file, and a file cut while it is read
// ends at its data.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The type is checked on the open descriptor, not on the path, so the file tested is the file that
// is read.
int open_regular_file(const char* path, std::int64_t* size) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check could refuse
  // it.
  int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return -1;
  struct stat facts {};
  if (fstat(file, &facts) < 0 || !S_ISREG(facts.st_mode)) {
    // A failed fstat leaves st_mode at 0, so errno is the reason then; it is saved because close
    // may overwrite it.
    int reason = facts.st_mode == 0 ? errno : S_ISDIR(facts.st_mode) ? EISDIR : EINVAL;
    close(file);
    errno = reason;
    return -1;
  }
  *size = facts.st_size;
  return file;
}

long read_file_at(int file, std::int64_t offset, void* buffer, std::size_t capacity) {
  if (offset < 0) return -1;
  std::size_t done = 0;
  while (done < capacity) {
    ssize_t got = pread(file, static_cast<char*>(buffer) + done, capacity - done,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) {
      errno = 0;  // a short count with errno set means a failed read, not the end
      continue;
    }
    if (got < 0) return done > 0 ? static_cast<long>(done) : -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

void close_file(int file) {
  if (file >= 0) close(file);
}

namespace {

constexpr std::int64_t SMALLEST_WINDOW = 16;

}  // namespace

std::int64_t open_window(const char* path, std::int64_t capacity, FileWindow* window) {
  close_window(window);
  std::int64_t size = 0;
  int file = open_regular_file(path, &size);
  if (file < 0) return -1;
  window->descriptor = file;
  window->size = size;
  window->capacity = std::max(capacity, SMALLEST_WINDOW);
  window->start = 0;
  window->error = 0;
  window->data.clear();
  window->data.reserve(static_cast<std::size_t>(std::min(window->capacity, window->size)));
  // The whole file is read once, front to back: let the system read further ahead.
  posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
  slide_window(window, 0);
  return window->size;
}

namespace {

// A growing file's size is not known until it ends: taken as this meanwhile.
constexpr std::int64_t UNKNOWN_END = INT64_MAX / 4;
constexpr int GROWING_LOOK_MS = 5;
// What a growing file's window holds before its format is looked at.
constexpr std::int64_t PROBE_START_BYTES = 16 * 1024;

std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the growing file holds need bytes, or has ended (or stalled):
// then its size is known, and the window follows a whole file from there.
void wait_for_bytes(FileWindow* window, std::int64_t need) {
  std::int64_t last_size = -1;
  std::int64_t last_growth = now_ms();
  for (;;) {
    bool ended = window->growing->ended.load();
    struct stat facts {};
    std::int64_t size = fstat(window->descriptor, &facts) == 0 ? facts.st_size : 0;
    if (size != last_size) last_growth = now_ms();
    last_size = size;
    if (ended || now_ms() - last_growth > GROWING_STALL_MS) {
      window->size = size;
      window->growing = nullptr;
      return;
    }
    if (size >= need) return;
    timespec pause{0, GROWING_LOOK_MS * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::int64_t open_growing_window(const char* path, std::int64_t capacity, const GrowingFile* growing,
                                 FileWindow* window) {
  close_window(window);
  std::int64_t size = 0;
  int file = open_regular_file(path, &size);
  if (file < 0) return -1;
  window->descriptor = file;
  window->growing = growing;
  window->size = UNKNOWN_END;
  window->capacity = std::max(capacity, SMALLEST_WINDOW);
  window->start = 0;
  window->data.clear();
  hold_window(window, 0, 0, std::min<std::int64_t>(window->capacity, PROBE_START_BYTES));
  return window->size;
}

std::int64_t slide_window(FileWindow* window, std::int64_t from) {
  std::int64_t old_end = window->start + static_cast<std::int64_t>(window->data.size());
  from = std::clamp<std::int64_t>(from, 0, window->size);
  // Keep what the old window holds from `from` on; read the rest.
  std::int64_t kept = 0;
  if (from >= window->start && from < old_end) {
    kept = old_end - from;
    std::memmove(window->data.data(), window->data.data() + (from - window->start),
                 static_cast<std::size_t>(kept));
  }
  std::int64_t want = std::min(window->capacity, window->size - from);
  window->start = from;
  if (want > kept) {
    window->data.resize(static_cast<std::size_t>(want));
    errno = 0;
    long got = read_file_at(window->descriptor, from + kept, window->data.data() + kept,
                            static_cast<std::size_t>(want - kept));
    // Short with errno set: the read failed part-way (read_file_at keeps what came).
    if (got < want - kept && errno != 0 && window->error == 0) window->error = errno;
    if (got < 0) got = 0;  // unreadable from here: the data ends here
    if (got < want - kept && window->growing != nullptr) {
      want = kept + got;  // not written yet: hold_window waits for what it needs
    } else if (got < want - kept) {
      window->size = from + kept + got;  // cut shorter since it was opened
      want = kept + got;
    }
  }
  window->data.resize(static_cast<std::size_t>(std::max(want, std::int64_t{0})));
  std::int64_t end = from + static_cast<std::int64_t>(window->data.size());
  // The next piece is on its way by the time the walk reaches it.
  if (end < window->size) {
    posix_fadvise(window->descriptor, end, std::min(window->capacity, window->size - end),
                  POSIX_FADV_WILLNEED);
  }
  return end;
}

void close_window(FileWindow* window) {
  if (window->descriptor >= 0) close(window->descriptor);
  window->descriptor = -1;
  window->growing = nullptr;
  window->size = 0;
  window->start = 0;
  window->error = 0;
  window->data = std::vector<unsigned char>();
}

std::int64_t window_end(const FileWindow& window) {
  return window.start + static_cast<std::int64_t>(window.data.size());
}

void hold_window(FileWindow* window, std::int64_t keep, std::int64_t pos, std::int64_t need) {
  if (window->growing != nullptr) wait_for_bytes(window, pos + need);
  std::int64_t end = window_end(*window);
  if (pos >= window->start && end - pos >= need) return;
  if (end >= window->size && pos >= window->start) return;
  keep = std::min(std::max(keep, window->start), pos);
  slide_window(window, pos + need - keep <= window->capacity ? keep : pos);
}

// Returns 0 or an errno value. A file longer than limit is cut to it without an error, while a
// failed read discards the bytes already read.
int read_file_head(const char* path, std::size_t limit, std::vector<unsigned char>& data,
                   bool* others_may_read) {
  data.clear();
  *others_may_read = false;
  int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return errno;
  struct stat facts {};
  if (fstat(file, &facts) < 0) {
    int reason = errno;
    close(file);
    return reason;
  }
  if (!S_ISREG(facts.st_mode)) {
    close(file);
    return S_ISDIR(facts.st_mode) ? EISDIR : EINVAL;
  }
  *others_may_read = (facts.st_mode & S_IROTH) != 0;
  data.resize(limit);
  std::size_t done = 0;
  while (done < limit) {
    ssize_t got = read(file, data.data() + done, limit - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int reason = errno;
      close(file);
      data.clear();
      return reason;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(file);
  data.resize(done);
  return 0;
}

FileIdentity file_identity(const char* path) {
  FileIdentity identity;
  struct stat facts {};
  if (stat(path, &facts) < 0) return identity;
  identity.exists = true;
  identity.device = facts.st_dev;
  identity.inode = facts.st_ino;
  identity.size = facts.st_size;
  identity.modified_ns = static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000000000 + facts.st_mtim.tv_nsec;
  return identity;
}

// The text goes to a file beside the target, renamed over it only after every write and the close
// succeeded, so readers find the old or the new text whole. A failure after the open removes the
// partial file.
int replace_file(const char* path, const std::string& text) {
  std::string partial = std::string(path) + ".new";
  int file = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (file < 0) return errno;
  // The umask may have cut the mode given to open, and a partial file that already existed keeps
  // its own.
  int reason = fchmod(file, 0644) < 0 ? errno : 0;
  std::size_t done = 0;
  while (reason == 0 && done < text.size()) {
    ssize_t wrote = write(file, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) reason = errno;
    else done += static_cast<std::size_t>(wrote);
  }
  if (close(file) < 0 && reason == 0) reason = errno;
  if (reason == 0 && rename(partial.c_str(), path) < 0) reason = errno;
  if (reason != 0) unlink(partial.c_str());
  return reason;
}

bool is_folder(const char* path) {
  struct stat facts {};
  return stat(path, &facts) == 0 && S_ISDIR(facts.st_mode);
}

namespace {

// Deep enough for any music library; a bound all the same.
constexpr int DEEPEST_FOLDER = 64;

// Only a failure to open this folder is returned; entries that cannot be examined and subfolders
// that cannot be opened are skipped.
int list_into(const std::string& folder, int depth, std::vector<std::string>* files) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return errno;
  std::vector<std::string> subfolders;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = folder + (folder.back() == '/' ? "" : "/") + entry->d_name;
    struct stat facts {};
    // lstat, so a link to a folder is not entered and cannot lead round in a circle; a link to a
    // regular file is still listed.
    if (lstat(path.c_str(), &facts) < 0) continue;
    if (S_ISDIR(facts.st_mode)) {
      subfolders.push_back(path);
    } else if (S_ISREG(facts.st_mode) || (S_ISLNK(facts.st_mode) && stat(path.c_str(), &facts) == 0 &&
                                          S_ISREG(facts.st_mode))) {
      files->push_back(path);
    }
  }
  closedir(listing);
  // This folder is closed before its subfolders are opened, so the recursion holds one directory
  // handle at a time. Folders at depth 64 still list their own files.
  if (depth < DEEPEST_FOLDER) {
    for (const std::string& sub : subfolders) list_into(sub, depth + 1, files);
  }
  return 0;
}

}  // namespace

int list_folder(const char* path, std::vector<std::string>* files) {
  files->clear();
  // list_into calls back() on the path, which an empty string does not allow.
  if (path[0] == '\0') return ENOENT;
  return list_into(path, 0, files);
}

int append_whole_line(const std::string& path, const std::string& line) {
  int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (file < 0) return errno;
  struct stat before {};
  int fault = fstat(file, &before) == 0 && !S_ISREG(before.st_mode) ? EINVAL : 0;
  std::size_t done = 0;
  while (fault == 0 && done < line.size()) {
    // A short write is followed by one that fails and says why (ENOSPC, EFBIG).
    ssize_t put = write(file, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fault = put < 0 ? errno : ENOSPC;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  // What went of a line that did not go whole is taken back: the file ends
  // with a whole line, as before.
  if (fault != 0 && done > 0 && ftruncate(file, before.st_size) != 0) fault = errno;
  close(file);
  return fault;
}

int make_folders(const char* path) {
  std::string whole = path;
  for (std::size_t at = 1; at <= whole.size(); ++at) {
    if (at < whole.size() && whole[at] != '/') continue;
    std::string part = whole.substr(0, at);
    if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) return errno;
  }
  return is_folder(path) ? 0 : ENOTDIR;
}

int open_unnamed_file(const char* folder) {
  return open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
}

int open_memory_file(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

std::string descriptor_path(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

int name_file(int descriptor, const char* path) {
  // Linked through /proc, as an unprivileged process may; never over a name.
  std::string from = descriptor_path(descriptor);
  if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) < 0) return errno;
  return 0;
}

int list_files(const char* folder, std::vector<FolderFile>* files) {
  files->clear();
  DIR* listing = opendir(folder);
  if (listing == nullptr) return errno;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    struct stat facts {};
    if (fstatat(dirfd(listing), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(facts.st_mode))
      continue;
    files->push_back({entry->d_name, facts.st_size,
                      static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000000000 + facts.st_mtim.tv_nsec});
  }
  closedir(listing);
  return 0;
}

bool touch_file(const char* path) { return utimensat(AT_FDCWD, path, nullptr, 0) == 0; }

bool remove_file(const char* path) { return unlink(path) == 0; }

std::int64_t free_bytes(const char* path) {
  struct statvfs facts {};
  if (statvfs(path, &facts) < 0) return -1;
  return static_cast<std::int64_t>(facts.f_bavail) * static_cast<std::int64_t>(facts.f_frsize);
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool can_run(const char* path) {
  struct stat facts {};
  return stat(path, &facts) == 0 && S_ISREG(facts.st_mode) && access(path, X_OK) == 0;
}
