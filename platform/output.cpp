// Everything the program prints, on Linux: written without ever waiting for
// the reader, from any thread.
//
// Standard output is looked at once, at the first print. A regular file
// never holds a write up for long and is written as it is; a socket (the
// journal's stream) takes MSG_DONTWAIT per send; a pipe, a FIFO or a terminal
// is opened a second time through /proc with O_NONBLOCK, a file description
// of our own, so the flag never reaches the description that the shell and
// the other processes of the pipeline share. Where that open fails, each
// write sets O_NONBLOCK on the shared description and clears it again at
// once, with signals held off in between, by the main thread alone (text from
// another thread waits for its next print).
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// How long the exit waits for kept text to go.
constexpr int EXIT_FLUSH_MS = 1000;

enum class Way { Unknown, Direct, Socket, Reopened, Toggled, Gone };

struct Channel {
  explicit Channel(int which) : descriptor(which) {}
  int descriptor;  // 1 or 2
  Way way = Way::Unknown;
  int target = -1;  // where the writes go
  bool terminal = false;
  std::string kept;
  int lines_dropped = 0;
};

std::mutex output_lock;
Channel channels[2] = {Channel(STDOUT_FILENO), Channel(STDERR_FILENO)};
bool exit_flush_registered = false;

const char STATUS_BLANKING[] =
    "\r                                                                              \r";

void flush_at_exit() { flush_output(EXIT_FLUSH_MS); }

void look_at(Channel& channel) {
  if (!exit_flush_registered) {
    exit_flush_registered = true;
    std::atexit(flush_at_exit);
  }
  struct stat facts {};
  if (fstat(channel.descriptor, &facts) < 0) {
    channel.way = Way::Gone;
    return;
  }
  channel.target = channel.descriptor;
  if (S_ISREG(facts.st_mode) || S_ISBLK(facts.st_mode)) {
    channel.way = Way::Direct;
    return;
  }
  if (S_ISSOCK(facts.st_mode)) {
    channel.way = Way::Socket;
    return;
  }
  channel.terminal = isatty(channel.descriptor) == 1;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", channel.descriptor);
  int again = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (again >= 0) {
    channel.way = Way::Reopened;
    channel.target = again;
  } else {
    channel.way = Way::Toggled;
  }
}

Channel& ready(int which) {
  Channel& channel = channels[which];
  if (channel.way == Way::Unknown) look_at(channel);
  return channel;
}

ssize_t write_once(Channel& channel, const char* data, std::size_t length) {
  switch (channel.way) {
    case Way::Direct:
    case Way::Reopened:
      return write(channel.target, data, length);
    case Way::Socket:
      return send(channel.target, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::Toggled: {
      // Only the main thread toggles: it holds every signal off meanwhile, and
      // the other threads block them, so no handler and no ending signal can
      // fall between the two changes and leave the shared description
      // non-blocking. Another thread's text is kept for the main thread's
      // next print, or the exit.
      if (syscall(SYS_gettid) != getpid()) {
        errno = EAGAIN;
        return -1;
      }
      sigset_t all, before;
      sigfillset(&all);
      sigprocmask(SIG_BLOCK, &all, &before);
      int flags = fcntl(channel.target, F_GETFL);
      ssize_t written = -1;
      int kept_errno = EBADF;
      if (flags >= 0 && fcntl(channel.target, F_SETFL, flags | O_NONBLOCK) == 0) {
        written = write(channel.target, data, length);
        kept_errno = errno;
        fcntl(channel.target, F_SETFL, flags);
      }
      sigprocmask(SIG_SETMASK, &before, nullptr);
      errno = kept_errno;
      return written;
    }
    default:
      errno = EBADF;
      return -1;
  }
}

// Writes what the reader takes now: the count written, 0 when it takes
// nothing now. A reader that has gone (EPIPE, a hung-up terminal) or an
// output that can never take more ends the channel: later text is dropped.
std::size_t write_now(Channel& channel, const char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length && channel.way != Way::Gone) {
    ssize_t written = write_once(channel, data + done, length - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // A full disk may have room again later: keep the text, as for a full pipe.
    if (written == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOSPC) break;
    channel.way = Way::Gone;
    channel.kept.clear();
  }
  return done;
}

// Writes what is kept, as far as the reader takes it now; true when all went.
bool write_kept(Channel& channel) {
  if (channel.kept.empty()) return true;
  std::size_t done = write_now(channel, channel.kept.data(), channel.kept.size());
  channel.kept.erase(0, done);
  return channel.kept.empty();
}

// Writes text after what is kept, or keeps it; false when it had to be
// dropped. The rest of a text partly written is always kept, so that no
// line is cut.
bool write_or_keep(Channel& channel, const char* text, std::size_t length) {
  if (channel.kept.empty()) {
    std::size_t done = write_now(channel, text, length);
    if (done < length && channel.way != Way::Gone) {
      if (done == 0 && length > OUTPUT_KEEP_BYTES) return false;
      channel.kept.assign(text + done, length - done);
    }
    return true;
  }
  if (channel.kept.size() + length > OUTPUT_KEEP_BYTES) return false;
  channel.kept.append(text, length);
  return true;
}

std::size_t format_note(const Channel& channel, char* note, std::size_t capacity) {
  int length = std::snprintf(note, capacity, "(%d lines of output dropped)\n", channel.lines_dropped);
  return static_cast<std::size_t>(length);
}

// Once everything kept has gone after text was dropped, a note of how much.
void note_dropped_lines(Channel& channel) {
  if (channel.lines_dropped == 0 || !channel.kept.empty()) return;
  char note[64];
  if (write_or_keep(channel, note, format_note(channel, note, sizeof note))) channel.lines_dropped = 0;
}

void put_event(Channel& channel, const char* text, std::size_t length) {
  if (channel.way == Way::Gone) return;
  write_kept(channel);
  note_dropped_lines(channel);
  if (channel.lines_dropped > 0) {
    // Text goes again once there is room for it behind the note.
    char note[64];
    std::size_t note_length = format_note(channel, note, sizeof note);
    if (channel.kept.size() + note_length + length > OUTPUT_KEEP_BYTES) {
      channel.lines_dropped += 1;
      return;
    }
    channel.kept.append(note, note_length);
    channel.kept.append(text, length);
    channel.lines_dropped = 0;
    return;
  }
  if (!write_or_keep(channel, text, length)) channel.lines_dropped += 1;
}

// Formats into small, or into large when it does not fit; returns the text.
const char* format_text(char* small, std::size_t capacity, std::string& large, std::size_t* length,
                        const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(small, capacity, format, args);
  if (needed < 0) needed = 0;
  const char* text = small;
  if (static_cast<std::size_t>(needed) >= capacity) {
    large.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  *length = static_cast<std::size_t>(needed);
  return text;
}

// The calling thread's event lines held for later (hold_event_lines), or null.
thread_local std::string* held_lines = nullptr;
thread_local const char* line_prefix = nullptr;

// Each line of text (the last may be without its line end) with the prefix.
std::string prefixed(const char* text, std::size_t length) {
  std::string lines;
  bool line_begins = true;
  for (std::size_t i = 0; i < length; ++i) {
    if (line_begins) lines += line_prefix;
    lines += text[i];
    line_begins = text[i] == '\n';
  }
  return lines;
}

void print_event_to(int which, const char* format, va_list args) {
  char small[512];
  std::string large;
  std::size_t length = 0;
  const char* text = format_text(small, sizeof small, large, &length, format, args);
  std::string with_prefix;
  if (line_prefix != nullptr) {
    with_prefix = prefixed(text, length);
    text = with_prefix.c_str();
    length = with_prefix.size();
  }
  if (held_lines != nullptr && which == 0) {
    held_lines->append(text, length);
    return;
  }
  std::lock_guard<std::mutex> hold(output_lock);
  put_event(ready(which), text, length);
}

}  // namespace

void hold_event_lines(std::string* lines) { held_lines = lines; }

void prefix_event_lines(const char* prefix) { line_prefix = prefix; }

void print_event(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_event_to(0, format, args);
  va_end(args);
}

void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_event_to(1, format, args);
  va_end(args);
}

void print_status(const char* format, ...) {
  std::lock_guard<std::mutex> hold(output_lock);
  Channel& channel = ready(0);
  // Without a terminal the only work is to pass on what is kept.
  if (!write_kept(channel)) return;
  note_dropped_lines(channel);
  if (!channel.kept.empty() || !channel.terminal) return;
  char line[512];
  std::memcpy(line, STATUS_BLANKING, sizeof STATUS_BLANKING - 1);
  std::size_t room = sizeof line - (sizeof STATUS_BLANKING - 1);
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line + sizeof STATUS_BLANKING - 1, room, format, args);
  va_end(args);
  if (length < 0) return;
  std::size_t total = sizeof STATUS_BLANKING - 1 + std::min(static_cast<std::size_t>(length), room - 1);
  std::size_t done = write_now(channel, line, total);
  // A line cut short would leave the terminal's line half-written: finish it later.
  if (done > 0 && done < total) channel.kept.assign(line + done, total - done);
}

bool status_line_shown() {
  std::lock_guard<std::mutex> hold(output_lock);
  return ready(0).terminal;
}

void clear_status() {
  std::lock_guard<std::mutex> hold(output_lock);
  Channel& channel = ready(0);
  if (channel.terminal) put_event(channel, STATUS_BLANKING, sizeof STATUS_BLANKING - 1);
}

void flush_output(int timeout_ms) {
  std::lock_guard<std::mutex> hold(output_lock);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (Channel& channel : channels) {
    for (;;) {
      if (channel.way == Way::Unknown || channel.way == Way::Gone) break;
      std::size_t before = channel.kept.size();
      if (write_kept(channel)) note_dropped_lines(channel);
      if (channel.kept.empty() && channel.lines_dropped == 0) break;
      bool progressed = channel.kept.size() < before;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent_ms >= timeout_ms) break;
      pollfd entry{channel.target, POLLOUT, 0};
      int wait_ms = static_cast<int>(std::min<long>(timeout_ms - spent_ms, 20));
      // A full disk is always "ready" and takes nothing: then the time-out
      // alone paces the retries.
      if (poll(&entry, 1, wait_ms) > 0 && !progressed) poll(nullptr, 0, wait_ms);
    }
  }
}

void reset_output() {
  std::lock_guard<std::mutex> hold(output_lock);
  for (Channel& channel : channels) {
    if (channel.way == Way::Reopened) close(channel.target);
    channel = Channel(channel.descriptor);
  }
}

void prepare_standard_streams() {
  // In order, so that the open takes the lowest free descriptor: the closed one.
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != descriptor) {
      dup2(null, descriptor);
      close(null);
    }
  }
  // A reader that has gone, or a file at its size limit, fails the write
  // (EPIPE, EFBIG) instead of ending the process; a write to the terminal
  // from the background (with stty tostop) goes through instead of stopping
  // the process, and the stream with it.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
}
