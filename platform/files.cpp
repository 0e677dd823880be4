// Reading a whole file into memory, as it is when opened.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

std::int64_t read_regular_file(const char* path, std::vector<unsigned char>& data) {
  data.clear();
  // O_NONBLOCK: opening a FIFO with no writer, or a device, must not wait.
  int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return -1;
  struct stat facts {};
  if (fstat(file, &facts) < 0 || !S_ISREG(facts.st_mode)) {
    close(file);
    return -1;
  }
  std::int64_t size = facts.st_size;
  if (size > 0) {
    try {
      data.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      size = 0;
    } catch (const std::length_error&) {
      size = 0;
    }
  }
  std::int64_t done = 0;
  while (done < size) {
    ssize_t got = read(file, data.data() + done, static_cast<std::size_t>(size - done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the file shrank, or could not be read further
    done += got;
  }
  close(file);
  data.resize(static_cast<std::size_t>(done));
  return done;
}

int open_regular_file(const char* path, std::int64_t* size) {
  int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return -1;
  struct stat facts {};
  if (fstat(file, &facts) < 0 || !S_ISREG(facts.st_mode)) {
    close(file);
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
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? static_cast<long>(done) : -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

void close_file(int file) {
  if (file >= 0) close(file);
}
