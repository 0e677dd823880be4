// Programs run to answer a question: real scripts, run directly, bounded in
// time and in output, their errors passed on, never left as zombies.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_tools.h"

namespace {

using test_tools::now_ms;

// Runs small shell scripts as real children and checks the ProgramRun that start_program and
// finish_program leave behind. Each test gets a temporary folder in which script() writes the
// program. Most go through run(), which also catches what is printed meanwhile, while the tests
// that fill in a ProgramSpec or stop the child early make the calls themselves. Several tests ask
// waitpid about any child of the process, so nothing else here may leave one alive.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "program_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path only
    // after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement. The script is therefore
    // complete before it is started, and no descriptor of ours holds it open for writing, which
    // would make the start fail with ETXTBSY.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
    return path;
  }

  // Runs the program with its standard output's event lines caught in printed.
  ProgramRun run(const std::string& path, int timeout_ms, std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
    std::string caught = dir + "/printed";
    int saved = dup(STDOUT_FILENO);
    int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDOUT_FILENO);
    close(file);
    reset_output();
    ProgramRun result;
    int started = start_program(path, dir, environment, "program: ", &result);
    if (started == 0) finish_program(&result, timeout_ms);
    flush_output(1000);
    // Standard output is put back only after the flush, so that the lines of this run land in the
    // caught file, and before returning, so that the test framework's own reports do not.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    reset_output();
    std::ifstream in(caught);
    std::stringstream text;
    text << in.rdbuf();
    printed = text.str();
    start_error = started;
    return result;
  }

  std::string dir;
  // Both this and start_error are overwritten by each run(), so a test that loops must check them
  // before the next call.
  std::string printed;
  int start_error = 0;
};

// In the two deadline rows finish_program kills the group and sets the status to 0 itself,
// whatever signal ended the shell. Output read before that is kept, hence "early" in the first of
// them.
TEST_F(Program, AnswersEndingsAndBounds) {
  struct Row {
    const char* name;
    std::string body;
    int timeout_ms;
    ProgramEnding ending;
    int status;
    std::string output;  // "*4096" for 4096 bytes of 'y'
    int most_ms;         // the run ends within this
  } rows[] = {
      {"two lines", "printf 'next.mp3\\nBand - Song\\n'\n", 5000, ProgramEnding::EXITED, 0,
       "next.mp3\nBand - Song\n", 2000},
      {"an empty line", "echo\n", 5000, ProgramEnding::EXITED, 0, "\n", 2000},
      {"status 1", "echo a.mp3; exit 1\n", 5000, ProgramEnding::EXITED, 1, "a.mp3\n", 2000},
      {"killed by a signal", "kill -TERM $$\n", 5000, ProgramEnding::SIGNALLED, SIGTERM, "", 2000},
      {"longer than its time", "echo early; sleep 30\n", 300, ProgramEnding::TIMED_OUT, 0, "early\n", 1500},
      // A child left behind with the pipe open dies with the group at the deadline.
      {"its children killed with it", "sleep 30 & wait\n", 300, ProgramEnding::TIMED_OUT, 0, "", 1500},
      {"huge output cut at 4 KiB", "exec yes\n", 5000, ProgramEnding::SIGNALLED, SIGPIPE, "*4096", 2000},
      // Done with its answer: a child that keeps the pipe open does not hold the run up.
      {"ends while a child writes on", "echo a.mp3; (sleep 3; echo late) &\n", 5000, ProgramEnding::EXITED, 0,
       "a.mp3\n", 1500},
      {"standard input is empty", "cat; echo done\n", 5000, ProgramEnding::EXITED, 0, "done\n", 2000},
      {"its own folder", "pwd\n", 5000, ProgramEnding::EXITED, 0, "@\n", 2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::int64_t started = now_ms();
    ProgramRun result = run(script("answer", row.body), row.timeout_ms);
    std::int64_t took = now_ms() - started;
    ASSERT_EQ(start_error, 0);
    EXPECT_EQ(result.ending, row.ending);
    EXPECT_EQ(result.status, row.status);
    std::string expected = row.output;
    // yes fills the bound, read_output answers false and finish_program closes the reading end, so
    // the next write raises SIGPIPE. The script uses exec so that yes itself is the process waited
    // for; under a shell the ending would be the shell's exit status instead.
    if (expected == "*4096") {
      expected.clear();
      while (expected.size() < PROGRAM_OUTPUT_MAX) expected += "y\n";
      expected.resize(PROGRAM_OUTPUT_MAX);
    }
    // The environment given has no PWD, so the shell asks the system for its folder and gets a
    // path without symbolic links. The expected path is resolved the same way, in case the
    // temporary folder lies behind one.
    if (expected == "@\n") expected = std::filesystem::canonical(dir).string() + "\n";
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.output_cut, row.output == "*4096");
    // The limits tell a prompt end from a late one: 1500 ms is far below the 30 s sleeps, and also
    // below the 3 s for which the child left behind holds the pipe open.
    EXPECT_LT(took, row.most_ms);
    EXPECT_EQ(result.pid, -1);
    // With -1 waitpid fails with ECHILD only when no child is left at all; a child still running
    // would give 0. The shell's own background child is not ours and does not count. errno is
    // looked at next, before another call can change it.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(Program, ErrorLinesArePrintedWithThePrefixOneAtATime) {
  std::string long_line(2500, 'x');
  // With ERROR_LINE_MAX at 1000, the 2500 x's come out as pieces of 1000, 1000 and 500, each with
  // the prefix. The last text has no newline and is passed on by drain() once the program has
  // ended.
  ProgramRun result = run(script("noisy", "echo 'first problem' >&2\n"
                                          "printf 'carriage\\r\\n' >&2\n"
                                          "printf 'ansi \\033[2J clear\\n' >&2\n"
                                          "printf 'c1 \\302\\2332J \\233H clear\\n' >&2\n"
                                          "echo a.mp3\n"
                                          "printf '" + long_line + "\\n' >&2\n"
                                          "printf 'no line end' >&2\n"),
                          5000);
  EXPECT_EQ(result.output, "a.mp3\n");
  // Only the control characters go: the escape byte is dropped but its "[2J" stays as plain text.
  // The byte 233 (octal) is dropped both as the UTF-8 pair 302 233 and on its own.
  EXPECT_EQ(printed, "program: first problem\nprogram: carriage\nprogram: ansi [2J clear\n"
                     "program: c1 2J H clear\n"
                     "program: " + std::string(1000, 'x') + "\nprogram: " + std::string(1000, 'x') +
                         "\nprogram: " + std::string(500, 'x') + "\nprogram: no line end\n");
}

// Exactly the environment given; no descriptor of ours; no signal blocked or
// ignored, though the caller ignores SIGPIPE and blocks SIGUSR1.
TEST_F(Program, StartsCleanWhateverTheCallerHolds) {
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A child inherits the blocked and ignored signals of its caller, so both settings would show in
  // the script's output if start_program did not reset them.
  pthread_sigmask(SIG_BLOCK, &block, &before);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
  ProgramRun result = run(script("env", "/usr/bin/env; ls /proc/self/fd | tr '\\n' ' '; echo;"
                                        " grep -E '^Sig(Blk|Ign)' /proc/self/status\n"),
                          5000, {"PATH=/usr/bin:/bin", "TORVANE_STATION=radio:8000/live", "TORVANE_PREVIOUS="});
  // All is put back before the first assertion, since a failing ASSERT leaves the test at once and
  // would hand the changed signal settings to the tests after it.
  close(leaked);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::istringstream lines(result.output);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PWD=", 0) != 0) got.push_back(line);  // the shell's own
  }
  // Three lines of environment, one of descriptors, then SigBlk and SigIgn. The environment lines
  // are sorted below because their order is not part of what is checked.
  ASSERT_EQ(got.size(), 6u) << result.output;
  std::vector<std::string> environment(got.begin(), got.begin() + 3);
  std::sort(environment.begin(), environment.end());
  EXPECT_EQ(environment, (std::vector<std::string>{"PATH=/usr/bin:/bin", "TORVANE_PREVIOUS=",
                                                   "TORVANE_STATION=radio:8000/live"}));
  // Descriptor 3 is the folder that ls opens to list it. An inherited one would add a number to
  // the line.
  EXPECT_EQ(got[3], "0 1 2 3 ") << "only the three standard descriptors (and ls's own)";
  // The standard signals (the C library keeps two real-time ones of its own).
  auto standard = [](const std::string& line) {
    // The value is a hexadecimal mask after a tab, with signal n at bit n - 1. The constant keeps
    // bits 0 to 30, signals 1 to 31; a blocked signal 10 would show as 0x200.
    return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7FFFFFFFull;
  };
  EXPECT_EQ(got[4].substr(0, 7), "SigBlk:");
  EXPECT_EQ(standard(got[4]), 0u) << got[4];
  EXPECT_EQ(standard(got[5]), 0u) << got[5];
}

TEST_F(Program, MissingOrNotExecutableDoesNotStart) {
  script("plain", "echo a\n", 0644);
  struct Row {
    const char* name;
    std::string path;
    int reason;
  } rows[] = {
      {"missing", dir + "/missing", ENOENT},
      {"not executable", dir + "/plain", EACCES},
      {"a folder", dir, EACCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramRun result = run(row.path, 1000);
    // posix_spawn reports the failed exec as its own result, which start_program returns
    // unchanged, so the reason arrives here and not as an exit status of a child.
    EXPECT_EQ(start_error, row.reason);
    EXPECT_EQ(result.pid, -1);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST_F(Program, StoppedFromAnotherThreadIsReaped) {
  std::string path = script("slow", "sleep 30\n");
  ProgramRun result;
  ASSERT_EQ(start_program(path, dir, {}, "", &result), 0);
  // Copied before the thread starts, because finish_program sets result.pid to -1 while the other
  // thread may still be running.
  int pid = result.pid;
  std::int64_t started = now_ms();
  std::thread stopper([pid] {
    usleep(200 * 1000);
    stop_program(pid);
  });
  finish_program(&result, 10000);
  stopper.join();
  EXPECT_LT(now_ms() - started, 2000);
  // The kill comes after about 200 ms, long before the 10 s deadline, so waitpid sees an ordinary
  // death by signal and the ending is not TIMED_OUT.
  EXPECT_EQ(result.ending, ProgramEnding::SIGNALLED);
  EXPECT_EQ(result.status, SIGKILL);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace

namespace {

// A converter's run: its arguments, its output straight into a file of
// ours, its last error line kept (not printed).
TEST_F(Program, ConverterArgumentsGoToItsOutputFileAndItsLastErrorIsKept) {
  // printf repeats its format for each argument, so every argument ends in a bar and one split at
  // its spaces would show extra bars.
  std::string path = script("convert",
                            "printf '%s|' \"$@\"\n"
                            "echo 'a first problem' >&2\n"
                            "echo 'the reason' >&2\n");
  std::string out_path = dir + "/out";
  int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  ProgramSpec spec;
  spec.path = path;
  spec.arguments = {"-i", "a file with spaces.flac", "pipe:1"};
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.output_file = out;
  spec.lowest_priority = true;
  spec.memory_bytes = std::int64_t{512} << 20;
  spec.keep_errors = true;
  ProgramRun result;
  reset_output();
  ASSERT_EQ(start_program(spec, &result), 0);
  finish_program(&result, 5000);
  // start_program only duplicates this descriptor into the child; closing it stays with the
  // caller.
  close(out);
  EXPECT_EQ(result.ending, ProgramEnding::EXITED);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "") << "nothing is read of an output that goes to a file";
  EXPECT_EQ(result.last_error, "the reason");
  EXPECT_EQ(result.error_tail, "a first problem\nthe reason\n") << "the tail keeps the lines before it too";
  std::ifstream written(out_path);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_EQ(text.str(), "-i|a file with spaces.flac|pipe:1|");
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
}

// The tail of the errors keeps the last ERROR_TAIL_BYTES, whole lines at its end.
TEST_F(Program, ErrorTailKeepsTheLastBytesOfManyLines) {
  ProgramSpec spec;
  // The 2000 lines come to 18890 bytes (70 + 720 + 8100 + 10000 for numbers of one to four
  // digits), and the tail must fill up for the size check to hold. It is trimmed from the front
  // after each line, so its first line may be a fragment while its last is whole.
  spec.path = script("chatty", "i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n");
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.keep_errors = true;
  ProgramRun result;
  ASSERT_EQ(start_program(spec, &result), 0);
  finish_program(&result, 10000);
  EXPECT_EQ(result.error_tail.size(), ERROR_TAIL_BYTES);
  std::string end = "line 1998\nline 1999\n";
  EXPECT_EQ(result.error_tail.substr(result.error_tail.size() - end.size()), end);
}

// The nice level and the bound as the child itself saw them: kept errors
// are its last line only, so each is asked for alone.
TEST_F(Program, ConverterSeesNice19AndItsAddressSpaceBound) {
  // Field 19 of stat is the nice level. In limits the words "Max address space" take fields 1 to
  // 3, so field 4 is the soft bound, 536870912 for 512 MiB. $$ is the shell itself, the process
  // start_program set both on.
  for (const char* ask : {"awk '{print $19}' /proc/$$/stat >&2\n",
                          "grep 'Max address space' /proc/$$/limits | awk '{print $4}' >&2\n"}) {
    SCOPED_TRACE(ask);
    ProgramSpec spec;
    // A moment first: the bounds are set once it runs.
    spec.path = script("ask", std::string("sleep 0.2\n") + ask);
    spec.environment = {"PATH=/usr/bin:/bin"};
    spec.lowest_priority = true;
    spec.memory_bytes = std::int64_t{512} << 20;
    spec.keep_errors = true;
    ProgramRun result;
    ASSERT_EQ(start_program(spec, &result), 0);
    finish_program(&result, 5000);
    std::string expected = std::string(ask).find("limits") != std::string::npos
                               ? std::to_string(std::int64_t{512} << 20)
                               : "19";
    EXPECT_EQ(result.last_error, expected);
  }
}

}  // namespace
