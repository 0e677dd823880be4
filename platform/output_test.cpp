// The output on the real platform: each case runs in a child of its own whose
// standard output is a pipe (or a file) that the test holds, so that a full,
// closed or slow reader can be played without touching the test's own output.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_tools.h"

namespace {

using test_tools::now_ms;

// Reads what the pipe holds now and what comes within wait_ms of quiet.
std::string drain(int reader, int wait_ms) {
  std::string got;
  char chunk[65536];
  pollfd entry{reader, POLLIN, 0};
  while (poll(&entry, 1, wait_ms) > 0) {
    ssize_t count = read(reader, chunk, sizeof chunk);
    if (count <= 0) break;
    got.append(chunk, static_cast<std::size_t>(count));
  }
  return got;
}

// One line from the verdict pipe, without waiting for the child's end.
std::string read_line(int reader, int timeout_ms) {
  std::string line;
  char c = 0;
  pollfd entry{reader, POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&entry, 1, timeout_ms) > 0 &&
         read(reader, &c, 1) == 1) {
    line += c;
  }
  return line;
}

struct Child {
  pid_t pid = -1;
  int output = -1;   // the read end of the child's standard output
  int verdict = -1;  // what the child reports about itself, one line
};

// Forks a child whose standard output is a pipe of pipe_size bytes, runs
// body in it and exits 0. The child writes its own findings to the verdict pipe.
template <typename Body>
Child start_child(int pipe_size, Body body) {
  int out[2], verdict[2];
  if (pipe(out) != 0 || pipe(verdict) != 0) return {};
  fcntl(out[1], F_SETPIPE_SZ, pipe_size);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(verdict[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    signal(SIGPIPE, SIG_DFL);
    prepare_standard_streams();
    reset_output();
    body(verdict[1]);
    std::exit(0);  // the exit flush runs
  }
  close(out[1]);
  close(verdict[1]);
  return {pid, out[0], verdict[0]};
}

int finish(Child& child, int timeout_ms = 5000) {
  int status = -1;
  for (std::int64_t until = now_ms() + timeout_ms; now_ms() < until;) {
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) break;
    usleep(5000);
  }
  if (waitpid(child.pid, &status, WNOHANG) == 0) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    status = -1;
  }
  close(child.output);
  close(child.verdict);
  return status;
}

void report(int verdict, const std::string& line) {
  if (write(verdict, line.data(), line.size()) < 0) std::_Exit(3);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<cut>");
  return lines;
}

TEST(Output, FullPipeNeverHoldsUpTheCallerAndKeepsWholeLines) {
  // More lines of 100 bytes than the pipe and the kept text hold, into a
  // 4 KB pipe nobody reads, from two threads:
  // every call returns at once; once the pipe is read the kept lines come
  // out whole and in order, then a note counts the dropped ones.
  Child child = start_child(4096, [](int verdict) {
    std::int64_t longest = 0;
    const int each = static_cast<int>(OUTPUT_KEEP_BYTES / 200) + 200;
    auto lines = [&](char who) {
      for (int i = 0; i < each; ++i) {
        std::int64_t before = now_ms();
        print_event("%c %05d %s\n", who, i, std::string(91, who).c_str());
        print_status("status %d", i);
        std::int64_t took = now_ms() - before;
        if (took > longest) longest = took;
      }
    };
    std::thread second(lines, 'b');
    lines('a');
    second.join();
    report(verdict, "longest " + std::to_string(longest) + "\n");
    usleep(300 * 1000);  // the parent starts reading
    print_event("last line\n");
  });
  std::string verdict = read_line(child.verdict, 5000);
  std::string text = drain(child.output, 1000);
  EXPECT_EQ(finish(child), 0);
  int longest = std::atoi(verdict.c_str() + verdict.find(' ') + 1);
  EXPECT_LE(longest, 20) << "a call waited for the reader: " << verdict;
  std::vector<std::string> lines = split_lines(text);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_EQ(lines.back(), "last line");
  int kept = 0, notes = 0;
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    if (line == "last line") continue;
    if (line.rfind("(", 0) == 0) {
      EXPECT_TRUE(line.find(" lines of output dropped)") != std::string::npos) << line;
      ++notes;
      continue;
    }
    ASSERT_EQ(line.size(), 99u) << "a cut or mixed line: " << line;
    char who = line[0];
    ASSERT_TRUE(who == 'a' || who == 'b') << line;
    EXPECT_EQ(line.substr(8), std::string(91, who)) << line;
    int number = std::atoi(line.c_str() + 2);
    EXPECT_GE(number, next[who - 'a']) << "out of order: " << line;
    next[who - 'a'] = number + 1;
    ++kept;
  }
  EXPECT_EQ(notes, 1);
  // What the pipe held plus what was kept, no more: the rest was dropped.
  EXPECT_LE(kept * 100, static_cast<int>(4096 + OUTPUT_KEEP_BYTES + 200));
  EXPECT_GE(kept * 100, static_cast<int>(OUTPUT_KEEP_BYTES) - 200);
  EXPECT_EQ(text.find("status"), std::string::npos) << "a status line on a pipe";
}

TEST(Output, ExitWaitsBrieflyForAReaderThatReads) {
  // The last lines reach a reader that reads late but within the bound; a
  // reader that never reads does not keep the process from ending.
  struct Row {
    const char* name;
    int read_after_ms;  // -1: never
  };
  const Row rows[] = {{"late reader", 300}, {"no reader", -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Child child = start_child(4096, [](int) {
      print_event("%s\n", std::string(5000, 'x').c_str());  // fills the pipe, keeps the rest
      print_event("Could not connect to 127.0.0.1.\n");
    });
    std::string text;
    std::int64_t started = now_ms();
    if (row.read_after_ms >= 0) {
      usleep(row.read_after_ms * 1000);
      text = drain(child.output, 500);
      EXPECT_EQ(text, std::string(5000, 'x') + "\nCould not connect to 127.0.0.1.\n");
    }
    int status = finish(child, 5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LE(now_ms() - started, 3000);
  }
}

TEST(Output, ClosedReaderFailsQuietly) {
  // The reader is gone before the first line: no SIGPIPE, no wait, nothing kept.
  int out[2], verdict[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(verdict), 0);
  close(out[0]);
  Child child{-1, -1, verdict[0]};
  child.pid = fork();
  if (child.pid == 0) {
    close(verdict[0]);
    dup2(out[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    prepare_standard_streams();
    reset_output();
    std::int64_t before = now_ms();
    for (int i = 0; i < 1000; ++i) print_event("line %d\n", i);
    report(verdict[1], "took " + std::to_string(now_ms() - before) + "\n");
    std::exit(7);
  }
  close(out[1]);
  close(verdict[1]);
  std::string said = read_line(child.verdict, 5000);
  child.output = open("/dev/null", O_RDONLY);
  int status = finish(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "ended by signal " << WTERMSIG(status);
  EXPECT_LE(std::atoi(said.c_str() + 5), 100) << said;
}

TEST(Output, SharedDescriptionIsLeftBlocking) {
  // The pipe's file description is shared with the shell: never left
  // non-blocking, even after a full pipe made writes wait.
  Child child = start_child(4096, [](int verdict) {
    for (int i = 0; i < 100; ++i) print_event("%s\n", std::string(99, 'y').c_str());
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    report(verdict, (flags & O_NONBLOCK) ? "non-blocking\n" : "blocking\n");
  });
  std::string verdict = read_line(child.verdict, 5000);
  drain(child.output, 200);
  finish(child);
  EXPECT_EQ(verdict, "blocking\n");
}

// In a forked child: runs on as the user nobody, printing to the terminal
// whose slave side is given, the output set up afresh. Whether nobody can
// open that terminal a second time.
bool print_as_nobody_to(int slave) {
  if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
  dup2(slave, STDOUT_FILENO);
  close(slave);
  prepare_standard_streams();
  reset_output();
  return open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY) >= 0;
}

TEST(Output, StoppedTerminalThatCannotBeOpenedAgainStillNeverWaits) {
  // A terminal stopped with Ctrl-S, as standard output of a user who may
  // not open it a second time (after su): each write sets O_NONBLOCK on
  // the shared description and clears it again, so no call waits and the
  // shell gets its terminal back as it was.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fchmod(slave, 0600);
  ASSERT_EQ(write(master, "\x13", 1), 1);  // Ctrl-S: the terminal's output stops
  usleep(50 * 1000);
  int verdict[2];
  ASSERT_EQ(pipe(verdict), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(verdict[0]);
    close(master);
    bool reopens = print_as_nobody_to(slave);
    std::int64_t longest = 0;
    for (int i = 0; i < 200; ++i) {
      std::int64_t before = now_ms();
      print_event("%03d %s\n", i, std::string(95, 't').c_str());
      print_status("status %d", i);
      longest = std::max(longest, now_ms() - before);
    }
    bool blocking = !(fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK);
    report(verdict[1], std::string(reopens ? "reopens " : "cannot-reopen ") + std::to_string(longest) +
                           (blocking ? " blocking\n" : " non-blocking\n"));
    std::exit(0);
  }
  close(verdict[1]);
  std::string said = read_line(verdict[0], 10000);
  ASSERT_EQ(write(master, "\x11", 1), 1);  // Ctrl-Q
  std::string shown = drain(master, 300);
  int status = 0;
  waitpid(pid, &status, 0);
  close(verdict[0]);
  close(master);
  close(slave);
  EXPECT_EQ(said.substr(0, said.find(' ')), "cannot-reopen") << "the case does not show the fallback: " << said;
  EXPECT_NE(said.find(" blocking"), std::string::npos) << said;
  EXPECT_LE(std::atoi(said.c_str() + said.find(' ') + 1), 20) << "a call waited: " << said;
  EXPECT_NE(shown.find("000 ttt"), std::string::npos) << "nothing came once the terminal went on";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Output, OnlyTheMainThreadTogglesATerminalItCannotOpenAgain) {
  // The toggling of O_NONBLOCK is safe only where every signal is held off
  // meanwhile: on the main thread, the others blocking them. Text another
  // thread prints waits there for the main thread's next print.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fchmod(slave, 0600);
  int verdict[2];
  ASSERT_EQ(pipe(verdict), 0);
  int go_on[2];
  ASSERT_EQ(pipe(go_on), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(verdict[0]);
    close(master);
    bool reopens = print_as_nobody_to(slave);
    hold_signals_for_new_thread();
    std::thread worker([] { print_event("from the worker\n"); });
    release_signals_after_new_thread();
    worker.join();
    report(verdict[1], reopens ? "reopens\n" : "cannot-reopen\n");
    char byte;
    if (read(go_on[0], &byte, 1) != 1) std::_Exit(3);
    print_event("from main\n");
    std::exit(0);
  }
  close(verdict[1]);
  close(go_on[0]);
  std::string said = read_line(verdict[0], 10000);
  std::string before_main = drain(master, 200);
  ASSERT_EQ(write(go_on[1], "g", 1), 1);
  std::string after_main = drain(master, 300);
  int status = 0;
  waitpid(pid, &status, 0);
  close(verdict[0]);
  close(go_on[1]);
  close(master);
  close(slave);
  EXPECT_EQ(said, "cannot-reopen\n") << "the case does not show the fallback";
  EXPECT_EQ(before_main.find("from the worker"), std::string::npos) << "the worker wrote: " << before_main;
  EXPECT_NE(after_main.find("from the worker\r\nfrom main\r\n"), std::string::npos) << after_main;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Output, ClosedStandardDescriptorsAreOpenedOnNull) {
  int verdict[2];
  ASSERT_EQ(pipe(verdict), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(verdict[0]);
    int keep = fcntl(verdict[1], F_DUPFD_CLOEXEC, 10);
    close(0);
    close(1);
    close(2);
    prepare_standard_streams();
    struct stat null {};
    stat("/dev/null", &null);
    std::string found;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
      struct stat facts {};
      bool is_null = fstat(descriptor, &facts) == 0 && facts.st_rdev == null.st_rdev && S_ISCHR(facts.st_mode);
      found += is_null ? "null " : "other ";
    }
    report(keep, found + "\n");
    std::_Exit(0);
  }
  close(verdict[1]);
  std::string found = read_line(verdict[0], 5000);
  close(verdict[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(found, "null null null \n");
}

}  // namespace
