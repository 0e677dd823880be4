// The next-command's runs beside the stream: real scripts, each answer as
// the pass loop will take it.
#include "control/control.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/test_tools.h"

namespace {

using test_tools::now_ms;

// Runs real shell scripts through the find, ask and take calls and compares the answers, in a new
// temporary folder for each test. script writes the program and prepares its command, and ask
// starts a run and waits for its answer; tests of timing make the ask and take calls themselves.
// TearDown stops the worker thread before it removes the folder, so that no program still runs in
// it.
class NextCommandRuns : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "next_command_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // find_next_command resolves symbolic links, so dir must be resolved too or the comparisons of
    // paths would fail where the temporary folder is reached through a link.
    dir = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override {
    stop_next_command();
    std::filesystem::remove_all(dir);
  }

  NextCommand script(const std::string& body, int timeout_ms = 3000, mode_t mode = 0755) {
    std::string path = dir + "/next";
    // The unnamed stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
    NextCommand command;
    EXPECT_EQ(find_next_command(path, &command), 0);
    command.station = "radio.example:8000/live";
    command.timeout_ms = timeout_ms;
    return command;
  }

  CommandAnswer ask(const NextCommand& command, const std::string& previous = "") {
    ask_next_command(command, previous);
    CommandAnswer answer;
    // The wait is 2 s longer than the run's own limit, so a run stopped at its time-out still
    // delivers its answer: 3000 ms for a limit of 1000.
    EXPECT_TRUE(take_next_command_answer(command.timeout_ms + 2000, &answer));
    return answer;
  }

  std::string dir;
};

TEST_F(NextCommandRuns, AnswersOfEveryKind) {
  // 5000 bytes without a line end are more than the 4096 that are read, so the output is cut
  // inside its first line.
  std::string many(5000, 'x');
  struct Row {
    const char* name;
    std::string body;
    std::string file;  // "@" stands for the script's folder
    std::string title;
    std::string problem;
  } rows[] = {
      {"a file", "echo /srv/a.mp3\n", "/srv/a.mp3", "", ""},
      {"a file and its title", "printf '/srv/a.mp3\\nBand - Song\\nmore\\n'\n", "/srv/a.mp3", "Band - Song", ""},
      {"CR LF", "printf '/srv/a.mp3\\r\\nTitle\\r\\n'\n", "/srv/a.mp3", "Title", ""},
      {"no line end", "printf /srv/a.mp3\n", "/srv/a.mp3", "", ""},
      {"relative to its own folder", "echo music/b.mp3\n", "@/music/b.mp3", "", ""},
      {"an empty line", "echo\n", "", "", "named no file"},
      {"nothing at all", "exit 0\n", "", "", "named no file"},
      {"status 1", "echo /srv/a.mp3; exit 1\n", "", "", "ended with status 1"},
      {"a signal", "kill -KILL $$\n", "", "", "was ended by signal 9"},
      {"longer than its time", "sleep 5; echo /srv/a.mp3\n", "", "", "ran longer than 1 s and was stopped"},
      {"a huge output after the answer", "echo /srv/a.mp3; echo Title; exec yes\n", "/srv/a.mp3", "Title", ""},
      // The shell gives the status 128 + SIGPIPE of a pipeline's writer cut off by us.
      {"a huge output from a pipeline", "{ echo /srv/a.mp3; yes; } | cat\n", "/srv/a.mp3", "y", ""},
      {"a first line too long", "printf '" + many + "'\n", "", "", "printed a first line longer than 4096 bytes"},
      {"its environment", "echo \"/$TORVANE_STATION/$TORVANE_PREVIOUS/$HOME\"\n",
       "/radio.example:8000/live//srv/before.mp3/", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandAnswer answer = ask(script(row.body, 1000), "/srv/before.mp3");
    std::string file = row.file;
    if (!file.empty() && file[0] == '@') file = dir + file.substr(1);
    EXPECT_EQ(answer.file, file);
    EXPECT_EQ(answer.title, row.title);
    EXPECT_EQ(answer.problem, row.problem);
    // With no child left waitpid gives -1; 0 would mean one still running, and a process number
    // one that had ended unreaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a run left unreaped";
  }
}

// Asked ahead: the stream goes on while the program runs, and the answer
// waits to be taken; a second ask before the take starts no second run.
TEST_F(NextCommandRuns, AskedAheadAndTakenOnce) {
  // Each run adds a line to runs and prints the count, so the answer itself tells how many runs
  // there were: "1" after one, made a path in the script's folder.
  NextCommand command = script("sleep 0.5; echo \"/$TORVANE_PREVIOUS\" >> runs; cat runs | wc -l\n");
  std::int64_t started = now_ms();
  ask_next_command(command, "first");
  EXPECT_LT(now_ms() - started, 100) << "asking waited for the run";
  ask_next_command(command, "second");
  CommandAnswer answer;
  // 100 ms end within the script's sleep of 0.5 s; the take that fails leaves the run going.
  EXPECT_FALSE(take_next_command_answer(100, &answer)) << "an answer before the program gave one";
  // keep leaves the answer in place, so the next take gets it without waiting; that one clears it
  // and the third finds nothing.
  ASSERT_TRUE(take_next_command_answer(3000, &answer, true));
  EXPECT_EQ(answer.file, dir + "/1");
  ASSERT_TRUE(take_next_command_answer(0, &answer)) << "a kept answer is there to take";
  EXPECT_FALSE(take_next_command_answer(0, &answer)) << "taken twice";
  std::ifstream runs(dir + "/runs");
  std::string first, second;
  std::getline(runs, first);
  EXPECT_EQ(first, "/first");
  EXPECT_FALSE(std::getline(runs, second)) << "a second run: " << second;
}

TEST_F(NextCommandRuns, StoppedWhileItRuns) {
  // The sleep of 30 s and the limit of 60 s both lie far beyond the 2 s allowed below, so only the
  // kill can end the run in time.
  NextCommand command = script("sleep 30\n", 60000);
  ask_next_command(command, "");
  // Gives the thread time to start the program, so that the stop meets a run under way.
  usleep(200 * 1000);
  std::int64_t started = now_ms();
  stop_next_command();
  EXPECT_LT(now_ms() - started, 2000);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(NextCommandRuns, MissingOrNotExecutableIsFoundAtStart) {
  std::ofstream(dir + "/plain") << "echo a\n";
  chmod((dir + "/plain").c_str(), 0644);
  NextCommand command;
  // Three different steps refuse these: the missing path cannot be resolved, the plain file opens
  // but fails the execute check, and the folder exists but is no regular file.
  EXPECT_EQ(find_next_command(dir + "/missing", &command), ENOENT);
  EXPECT_EQ(find_next_command(dir + "/plain", &command), EACCES);
  EXPECT_EQ(find_next_command(dir, &command), EINVAL);
  // A relative path is made absolute, its folder beside it.
  std::ofstream(dir + "/run") << "#!/bin/sh\n";
  chmod((dir + "/run").c_str(), 0755);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // The result is kept so that the working directory, which the whole process shares, is put back
  // before anything is compared.
  int found = find_next_command("./run", &command);
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(command.path, dir + "/run");
  EXPECT_EQ(command.folder, dir);
}

}  // namespace
