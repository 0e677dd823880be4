/*
 * Runs the program's start-up on made-up command lines, password files and config files, and
 * checks the status, the text printed and the settings that come out. The fixture's run() hands
 * start_up writable copies of the arguments and keeps the resulting CommandLine, the standard
 * output and the argument bytes for the test to look at. The playlist and buffer_ms are globals of
 * the program, so run() resets them before each call and the fixture puts them back after each
 * test. Cases stand in tables of rows, each with its input and the exact outcome. Further tests
 * call the smaller readers directly: read_decimal, read_password_file and read_config_text. The
 * derived fixtures ConfigFile and Outputs add files in the test's folder and need the base SetUp
 * to have made that folder first.
 */
#include "control/control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "pacing/pacing.h"
#include "pacing/test_audio.h"
#include "platform/fake.h"
#include "playlist/playlist.h"

namespace {

// Stands first in the output of the runs here, refused ones too, except where help or the version
// is asked for. Tests compare whole outputs against it, so a change of one byte in the program's
// banner has to be made here as well.
const std::string BANNER = "Torvane " TORVANE_VERSION " an 'encoder' for IceCast internet mpeg streaming server\n";
// What the strict forms say of a stream whose first track tells nothing.
const std::string STREAM_LINE = "Stream: MPEG audio, 128 kbit/s (from the first track; --format sets it)\n";

// The short usage text with the program's name as it was invoked. The hint at --help that follows
// it in the output is not part of this text; the test of short command lines adds it.
std::string usage(const std::string& program) {
  return "usage: " + program + " <host[:port]> <password> <playlist> [-r] [-l] [-b msec]\n"
         "host[:port] = icecast host and port to connect\n"
         "password = icecast server password\n"
         "playlist = playlist file\n"
         "-r = shuffle playlist\n"
         "-l = loop playlist\n"
         "-b msec = buffer size in milliseconds (250 by default)\n";
}

// With 7 tracks a half is 7 / 2 = 3, so the half passes cover indexes 0 to 2 and 3 to 5, and index
// 6 moves in the full passes alone.
constexpr int TRACKS = 7;  // odd: the last entry sits out the two half passes

// Stands for the playlist argument in a row; replaced by a real path.
const std::string LIST = "<list>";
// These placeholders exist because the real paths are known only once SetUp has made the folder,
// while tables want to name them. run() replaces one only where it is the whole argument; inside
// "--option=<empty>" it would stay as it is.
const std::string EMPTY_LIST = "<empty>";
const std::string MISSING_LIST = "<missing>";

// Gives each test a folder of its own with a playlist of seven names and an empty one, and a way
// to run start_up in-process. What a run leaves behind is kept in members, so a test runs first
// and looks afterwards; the next run() overwrites them.
class StartUp : public testing::Test {
 protected:
  // Uses ASSERT for the folder, which leaves SetUp at once on failure, so no file is then written
  // relative to an empty path.
  void SetUp() override {
    // The fake platform and the track list live as long as the process, not the test. Without
    // these two calls a test could see what the one before it left.
    fake::reset();
    clear_playlist();
    // mkdtemp writes the name it chose over the six X's, which is why the pattern is a string of
    // its own, passed as writable data, and is read back into dir only afterwards.
    std::string pattern = testing::TempDir() + "startup_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    list_path = dir + "/radio.txt";
    std::FILE* file = std::fopen(list_path.c_str(), "w");
    // Writes song0.mp3 to song6.mp3 as names alone: no such files are made. A stream that takes
    // its format from the first track therefore finds nothing to read and falls back to 128
    // kbit/s, which STREAM_LINE and several rows count on.
    for (int i = 0; i < TRACKS; ++i) std::fprintf(file, "song%d.mp3\n", i);
    std::fclose(file);
    empty_path = dir + "/empty.txt";
    // Opening for writing and closing at once leaves a file of no bytes, which exists and can be
    // opened but names no track.
    std::fclose(std::fopen(empty_path.c_str(), "w"));
  }
  void TearDown() override {
    // Undoes what a run changed in the program's globals, so that tests may run in any order.
    clear_playlist();
    buffer_ms = 250;
    // A --convert of a test's leaves no conversions' rules to the tests after it.
    start_conversions(StreamShape{}, ConvertRules{});
    // Comes after the conversions' rules are put back, since a test with --convert names a cache
    // inside this very folder.
    std::filesystem::remove_all(dir);
  }

  // Runs start_up on args (program name first) in writable copies, as the
  // system hands them over. Keeps the output, and the arguments afterwards.
  int run(const std::vector<std::string>& args, int start_buffer_ms = 250) {
    // Emptied before every run, not just before every test: a row that expects track_count to be 0
    // after a refusal would otherwise see the tracks of the row before it.
    clear_playlist();
    // Set before start_up because the option reading starts from the value it finds. With 40 here
    // and a last "-b" that has no value, the outcome is 100: the value is kept, then held to the
    // range.
    buffer_ms = start_buffer_ms;
    // A fresh CommandLine brings back the defaults, so a setting of an earlier row can't pass for
    // one of this row.
    line = CommandLine();
    storage.clear();
    for (const std::string& arg : args) {
      // The missing list's path is never created; it differs from the real list in the file's name
      // alone, so the failure to open it comes from that.
      std::string real = arg == LIST ? list_path : arg == EMPTY_LIST ? empty_path
                       : arg == MISSING_LIST ? dir + "/none.txt" : arg;
      // Each argument gets a buffer of its own that may be written to, because start_up blanks the
      // password in place. A pointer to a string literal or a const string would not allow that.
      storage.emplace_back(real.begin(), real.end());
      // The terminator counts in the buffer's size, so tests that compare a blanked argument
      // expect one byte more than the password has letters.
      storage.back().push_back('\0');
    }
    // The pointers lead into storage itself, so whatever start_up writes through argv can be seen
    // in storage once the run is over.
    std::vector<char*> argv;
    for (std::vector<char>& arg : storage) argv.push_back(arg.data());
    // C promises a null pointer at argv[argc]. The count passed on leaves it out, so an empty args
    // gives argc 0 with argv[0] null, the case of a program started without even a name.
    argv.push_back(nullptr);
    // Only standard output is taken here. Googletest allows one capture of a stream at a time, so
    // tests that want standard error too capture that one themselves around the call, and must not
    // capture standard output.
    testing::internal::CaptureStdout();
    int status = start_up(static_cast<int>(args.size()), argv.data(), &line);
    // Read back before anything is checked, which also ends the capture; a failure message printed
    // while it was still on would land in out.
    out = testing::internal::GetCapturedStdout();
    return status;
  }

  // Copies the names into strings, so that a list taken after one run can still be compared once
  // the next run has cleared and reloaded the program's own.
  std::vector<std::string> tracks() const {
    return std::vector<std::string>(track_list.begin(), track_list.end());
  }

  // The list as -r given `times` times leaves it: four passes each, all
  // seeded with the same calendar second.
  std::vector<std::string> shuffled(int times) const {
    // Builds the expected order from the file's order with the program's own shuffle_tracks. It
    // therefore proves which passes are made and in what order, not that a pass mixes anything;
    // ShuffleChangesTheOrder looks after that.
    std::vector<std::string> names;
    for (int i = 0; i < TRACKS; ++i) names.push_back("song" + std::to_string(i) + ".mp3");
    // Filled only when names is complete. A growing vector moves its strings, and a short string
    // holds its characters inside itself, so addresses taken earlier would lead nowhere.
    std::vector<char*> run;
    for (std::string& name : names) run.push_back(name.data());
    // With times at 0 no pass is made and the file's order comes back, which is how tests say that
    // nothing was shuffled.
    for (int t = 0; t < times; ++t) {
      shuffle_tracks(run.data(), TRACKS);
      shuffle_tracks(run.data(), TRACKS / 2);
      shuffle_tracks(run.data() + TRACKS / 2, TRACKS / 2);
      shuffle_tracks(run.data(), TRACKS);
    }
    // Turns the pointers back into strings before names goes out of scope, since they point into
    // it.
    return std::vector<std::string>(run.begin(), run.end());
  }

  // A file of these bytes in the test's folder; its path.
  std::string write(const std::string& name, const std::string& data) const {
    // An existing file of that name is replaced, so a loop over rows may write the same name again
    // and again.
    std::string path = dir + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is handed back. Binary mode and the string's own length let zero bytes
    // through.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Set once by SetUp. A test that puts these in a table has to build that table inside its body,
  // as the folder's name is new each time.
  std::string dir, list_path, empty_path;
  // The arguments of the last run, by position: 0 is the program's name, then in the legacy order
  // 1 the server, 2 the password and 3 the playlist, each with its terminating zero.
  std::vector<std::vector<char>> storage;
  // What start_up filled in during the last run. After a refusal tests look at single fields at
  // most, since the run may have stopped before the rest was set.
  CommandLine line;
  // Standard output of the last run, complete, so it can be compared as a whole and searched for
  // passwords that must not be in it.
  std::string out;
};

// Covers the loose legacy form: server, password and playlist in that order, then short options,
// of which the first letter after the dash counts in either case. What can't be understood is
// passed over without a word, and the port is 8001 unless digits follow the colon.
TEST_F(StartUp, CommandLinesGiveTheirSettings) {
  // Far longer than any real host name, to show that the host comes through whole, with the port
  // behind it still read.
  const std::string long_host(5000, 'h');
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the program name
    std::string host;
    int port;
    bool loop;
    int buffer_ms;
    int shuffles;
    // The buffer length in force before the run. It matters for one row alone, the one that starts
    // at 40 to show that a last -b without a value still has the range checked.
    int start_buffer_ms = 250;
  };
  // Two readings deserve care. "-b 2147483648" is 2^31, which wraps to a negative int and so is
  // held to the lower limit, 100. The word after -b is looked at again as an option of its own:
  // "-b -l" has no number, keeps 250 and then turns the loop on, while "-b -5" reads -5, is held
  // to 100, and "-5" is then passed over as an unknown letter.
  const Row rows[] = {
      {"three arguments only", {"radio.example", "pw", LIST}, "radio.example", 8001, false, 250, 0},
      {"port given", {"radio.example:8000", "pw", LIST}, "radio.example", 8000, false, 250, 0},
      {"port with plus sign", {"h:+8100", "pw", LIST}, "h", 8100, false, 250, 0},
      {"port after white space", {"h: \t\n\v\f\r9000", "pw", LIST}, "h", 9000, false, 250, 0},
      {"colon without port", {"h:", "pw", LIST}, "h", 8001, false, 250, 0},
      {"letters after colon", {"h:abc", "pw", LIST}, "h", 8001, false, 250, 0},
      {"sign without digits", {"h:-", "pw", LIST}, "h", 8001, false, 250, 0},
      {"empty host", {":8000", "pw", LIST}, "", 8000, false, 250, 0},
      {"long host", {long_host + ":8002", "pw", LIST}, long_host, 8002, false, 250, 0},
      {"-l", {"h", "pw", LIST, "-l"}, "h", 8001, true, 250, 0},
      {"-L", {"h", "pw", LIST, "-L"}, "h", 8001, true, 250, 0},
      {"-loop counts as -l", {"h", "pw", LIST, "-loop"}, "h", 8001, true, 250, 0},
      {"l without dash ignored", {"h", "pw", LIST, "l"}, "h", 8001, false, 250, 0},
      {"lone dash does nothing", {"h", "pw", LIST, "-"}, "h", 8001, false, 250, 0},
      {"unknown letter ignored", {"h", "pw", LIST, "-x", "-5"}, "h", 8001, false, 250, 0},
      {"-b 300", {"h", "pw", LIST, "-b", "300"}, "h", 8001, false, 300, 0},
      {"-B 400", {"h", "pw", LIST, "-B", "400"}, "h", 8001, false, 400, 0},
      {"-buffer counts as -b", {"h", "pw", LIST, "-buffer", "500"}, "h", 8001, false, 500, 0},
      {"-b 50 held to 100", {"h", "pw", LIST, "-b", "50"}, "h", 8001, false, 100, 0},
      {"-b 0 held to 100", {"h", "pw", LIST, "-b", "0"}, "h", 8001, false, 100, 0},
      {"-b 100 kept", {"h", "pw", LIST, "-b", "100"}, "h", 8001, false, 100, 0},
      {"-b 10000 kept", {"h", "pw", LIST, "-b", "10000"}, "h", 8001, false, 10000, 0},
      {"-b 10001 held to 10000", {"h", "pw", LIST, "-b", "10001"}, "h", 8001, false, 10000, 0},
      {"-b int max held to 10000", {"h", "pw", LIST, "-b", "2147483647"}, "h", 8001, false, 10000, 0},
      {"-b wrapping negative held to 100", {"h", "pw", LIST, "-b", "2147483648"}, "h", 8001, false, 100, 0},
      {"-b -5: 100, and -5 is an option", {"h", "pw", LIST, "-b", "-5"}, "h", 8001, false, 100, 0},
      {"-b with white space", {"h", "pw", LIST, "-b", "  700ms"}, "h", 8001, false, 700, 0},
      {"-b unreadable keeps 250", {"h", "pw", LIST, "-b", "fast"}, "h", 8001, false, 250, 0},
      {"-b value not consumed", {"h", "pw", LIST, "-b", "-l"}, "h", 8001, true, 250, 0},
      {"-b last keeps 250", {"h", "pw", LIST, "-b"}, "h", 8001, false, 250, 0},
      {"-b last keeps an earlier -b", {"h", "pw", LIST, "-b", "600", "-b"}, "h", 8001, false, 600, 0},
      {"-b last still checks the range", {"h", "pw", LIST, "-b"}, "h", 8001, false, 100, 0, 40},
      {"later -b overrides", {"h", "pw", LIST, "-b", "50", "-b", "600"}, "h", 8001, false, 600, 0},
      {"-r", {"h", "pw", LIST, "-r"}, "h", 8001, false, 250, 1},
      {"-R", {"h", "pw", LIST, "-R"}, "h", 8001, false, 250, 1},
      {"-r twice shuffles eight passes", {"h", "pw", LIST, "-r", "-r"}, "h", 8001, false, 250, 2},
      {"-r then -l", {"h", "pw", LIST, "-r", "-l"}, "h", 8001, true, 250, 1},
      {"-l then -r", {"h", "pw", LIST, "-l", "-r"}, "h", 8001, true, 250, 1},
      {"everything", {"h:9", "pw", LIST, "-b", "2000", "x", "-L", "-r"}, "h", 9, true, 2000, 1},
  };
  for (const Row& row : rows) {
    // Names the row in every failure below it, as the line number alone is the same for all rows
    // of the table.
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"torvane"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // RUN_PASSES is the status for going on to stream. Help ends with 0 and refusals are negative,
    // so a test can tell the three apart.
    EXPECT_EQ(run(args, row.start_buffer_ms), RUN_PASSES);
    // Compared whole: the legacy form prints the banner and the playlist's line and nothing else,
    // so neither a note on a value held to its range nor a line about the stream may appear.
    EXPECT_EQ(out, BANNER + "Playlist " + list_path + " loaded, 7 tracks\n");
    EXPECT_EQ(line.target.host, row.host);
    EXPECT_EQ(line.target.port, row.port);
    // An empty mount is what sets the legacy login apart from the HTTP login; all the rows here
    // must give that.
    EXPECT_EQ(line.target.mount, "");
    EXPECT_EQ(line.password, "pw");
    EXPECT_EQ(line.loop, row.loop);
    EXPECT_EQ(buffer_ms, row.buffer_ms);
    // Checked in each row, also where no -r is given: shuffled(0) is then the file's order, so an
    // option wrongly taken for -r would show.
    EXPECT_EQ(tracks(), shuffled(row.shuffles));
  }
}

// Guards the comparison the other tests rest on. They compute the expected order with
// shuffle_tracks itself and would still pass if it left the list as it was; here the order has to
// differ from the file's.
TEST_F(StartUp, ShuffleChangesTheOrder) {
  ASSERT_EQ(run({"torvane", "h", "pw", LIST, "-r"}), RUN_PASSES);
  EXPECT_NE(tracks(), shuffled(0));
  // Kept as a copy, because the next run clears the program's list and loads it again.
  std::vector<std::string> once = tracks();
  ASSERT_EQ(run({"torvane", "h", "pw", LIST, "-r", "-r"}), RUN_PASSES);
  // A second -r must shuffle once more, from where the first one left the list. If a repeated -r
  // were taken as a flag already set, both runs would give the same order.
  EXPECT_NE(tracks(), once);
}

// Fewer than three arguments after the program's name can't hold a server, a password and a
// playlist, so the banner, the usage text and a pointer to --help are printed and the status is
// -1, which a shell sees as 255.
TEST_F(StartUp, ShortCommandLinesPrintUsage) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // program name first
    // The name is repeated as it was typed, path included; with an empty argument list there is
    // none to repeat and "torvane" takes its place.
    std::string program;            // as the usage line names it
  };
  const Row rows[] = {
      {"no arguments", {"torvane"}, "torvane"},
      {"two arguments", {"torvane", "h:8000", "pw"}, "torvane"},
      {"name as invoked", {"/opt/radio/bin/torvane-2", "h"}, "/opt/radio/bin/torvane-2"},
      {"no program name at all", {}, "torvane"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.args), -1);
    // The program's name comes up twice, in the usage line and in the hint at --help, and both
    // must follow the way it was invoked.
    EXPECT_EQ(out, BANNER + usage(row.program) + row.program + " --help for every option\n");
    EXPECT_EQ(track_count, 0);
  }
}

// A process's exit status keeps the low eight bits, so the -2 checked here reaches a shell as 256
// - 2 = 254, apart from the 255 of a refused command line.
TEST_F(StartUp, PlaylistThatGivesNothingSaysSoAndEndsWith254) {
  std::string comments_only = dir + "/comments.m3u";
  std::FILE* file = std::fopen(comments_only.c_str(), "w");
  // A comment, an #EXTINF line and a blank line: the file has bytes and opens well, yet names no
  // track, so it must end as the empty file does.
  std::fputs("#EXTM3U\n#EXTINF:1,Nothing\n\n", file);
  std::fclose(file);
  struct Row {
    const char* name;
    std::string list;
    std::string message;  // on standard error; "@" stands for the path
  };
  // Nothing writes to this FIFO. An ordinary open for reading would wait for a writer, so a
  // regression would show as a test that never ends.
  test_audio::Fifo fifo(dir + "/fifo.pl");
  ASSERT_TRUE(fifo.made());
  const Row rows[] = {
      {"missing", MISSING_LIST, "Playlist @ cannot be opened: No such file or directory\n"},
      {"a directory", dir, "Playlist @ cannot be opened: Is a directory\n"},
      {"a FIFO, never waited on", dir + "/fifo.pl", "Playlist @ cannot be opened: not a regular file\n"},
      {"a device", "/dev/null", "Playlist @ cannot be opened: not a regular file\n"},
      {"empty", EMPTY_LIST, "Playlist @ names no file\n"},
      {"M3U of comments only", comments_only, "Playlist @ names no file\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The message for a playlist goes to standard error while the banner goes to standard output.
    // The two are captured apart to check that neither shows up in the other.
    testing::internal::CaptureStderr();
    // The options are chosen to leave a trace if they were applied: -b 50 would turn the buffer
    // into 100 and -l would set the loop. Both must stay at their defaults, since the playlist is
    // loaded before the options are read.
    EXPECT_EQ(run({"torvane", "h", "pw", row.list, "-b", "50", "-l"}), -2);
    std::string err = testing::internal::GetCapturedStderr();
    // Taken from the arguments as passed, because row.list may still be a placeholder; position 3
    // holds the real path that the message must name.
    std::string path = storage[3].data();
    std::string expected = row.message;
    // Needs an '@' in the message, since replace throws when find comes back empty-handed. Each
    // row of this table has exactly one.
    expected.replace(expected.find('@'), 1, path);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(out, BANNER);
    EXPECT_EQ(buffer_ms, 250) << "options are not applied";
    EXPECT_FALSE(line.loop);
  }
}

// Calls read_password_file without start_up, to reach each kind of file and permission. The rule:
// the first line counts, up to the first CR or LF, and an empty first line is no password even if
// more lines follow.
TEST_F(StartUp, PasswordFileGivesItsFirstLine) {
  // Holds a space and a '#', so that a reader which cut at blanks or took the rest for a comment
  // would be caught.
  const std::string secret = "s3cret Pa55 #1";
  struct Row {
    const char* name;
    std::string bytes;
    const char* kind;        // what is at the path: "file" (of bytes), "missing", "directory", "fifo"
    // The permission bits the file ends up with. Reading by the group (0640) passes without a
    // word; reading by others (0644) gives a warning but the password is used all the same.
    unsigned mode;
    int result;
    std::string password;
    std::string message;     // on standard error; "@" stands for the path
  };
  const Row rows[] = {
      {"one line with LF", secret + "\n", "file", 0600, 0, secret, ""},
      {"no line end", secret, "file", 0400, 0, secret, ""},
      {"CR LF", secret + "\r\nsecond line\r\n", "file", 0600, 0, secret, ""},
      {"CR alone", secret + "\rrest", "file", 0600, 0, secret, ""},
      {"group may read", secret + "\n", "file", 0640, 0, secret, ""},
      {"others may read: a warning, still used", secret + "\n", "file", 0644, 0, secret,
       "Warning: password file @ can be read by other users\n"},
      {"empty", "", "file", 0600, -1, "", "Password file @ holds no password: its first line is empty\n"},
      {"empty first line", "\n" + secret + "\n", "file", 0600, -1, "",
       "Password file @ holds no password: its first line is empty\n"},
      {"CR LF only", "\r\n", "file", 0600, -1, "",
       "Password file @ holds no password: its first line is empty\n"},
      {"missing", "", "missing", 0, -1, "", "Password file @ cannot be read: No such file or directory\n"},
      {"a directory", "", "directory", 0, -1, "", "Password file @ cannot be read: Is a directory\n"},
      {"a pipe", "", "fifo", 0, -1, "", "Password file @ cannot be read: not a regular file\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir + "/password";
    // Takes away whatever the row before left at the path, which may be a directory, a FIFO or a
    // file of mode 0400 that could not be opened for writing again.
    std::filesystem::remove_all(path);
    if (std::string(row.kind) == "file") {
      std::FILE* file = std::fopen(path.c_str(), "wb");
      std::fwrite(row.bytes.data(), 1, row.bytes.size(), file);
      std::fclose(file);
      // Set with chmod after the file is written: the mode a new file gets depends on the umask of
      // whoever runs the tests, and the rows need exact bits.
      ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    } else if (std::string(row.kind) == "directory") {
      std::filesystem::create_directory(path);
    } else if (std::string(row.kind) == "fifo") {
      // A pipe with no writer again: the call must refuse it for what it is and come back, not
      // wait for data.
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    // A value no row expects, to show that a failed read leaves the caller's string as it was,
    // neither emptied nor half filled.
    std::string password = "untouched";
    // Standard output is captured as well, though nothing is expected there, because a password
    // must not leak into it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_password_file(path.c_str(), &password), row.result);
    std::string err = testing::internal::GetCapturedStderr();
    std::string printed = testing::internal::GetCapturedStdout();
    std::string expected = row.message;
    // A row without a message has no '@' to find, and replace would throw; hence the test for an
    // empty string.
    if (!expected.empty()) expected.replace(expected.find('@'), 1, path);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(printed, "");
    // On success the password is the first line without its line end; on failure the old value is
    // still there.
    EXPECT_EQ(password, row.result == 0 ? row.password : "untouched");
  }
}

// Follows --password-file and --reload through a whole run. With the password file given, the
// password argument is "-", a mere placeholder; without it, the argument itself is the password.
TEST_F(StartUp, PasswordFileAndReloadOptions) {
  std::string good = dir + "/good";
  std::FILE* file = std::fopen(good.c_str(), "wb");
  // Ends in CR LF on purpose: neither byte may become part of the password.
  std::fputs("from-the-file\r\n", file);
  std::fclose(file);
  // Without this the file could be readable by others, depending on the umask, and the warning
  // about that would upset the rows that expect nothing on standard error.
  chmod(good.c_str(), 0600);
  struct Row {
    const char* name;
    std::vector<std::string> options;
    int result;
    std::string password;
    bool watch;
    std::string err;  // standard error; "@" stands for the test's folder
    // "-" unless a row says otherwise, so the rows that give a file need not mention it, and those
    // without one name a real password.
    std::string given = "-";  // the password argument
  };
  const Row rows[] = {
      {"neither", {}, RUN_PASSES, "positional", false, "", "positional"},
      {"--password-file PATH", {"--password-file", good}, RUN_PASSES, "from-the-file", false, ""},
      {"--password-file=PATH", {"--password-file=" + good}, RUN_PASSES, "from-the-file", false, ""},
      {"--reload", {"--reload", "-l"}, RUN_PASSES, "positional", true, "", "positional"},
      {"both, after short options", {"-r", "--reload", "--password-file", good}, RUN_PASSES, "from-the-file",
       true, ""},
      {"missing file: nothing loaded", {"--password-file", dir + "/none"}, -1, "", false,
       "Password file @/none cannot be read: No such file or directory\n"},
      {"--reload takes no value", {"--reload=yes"}, -1, "", false, ""},
      {"--password-file needs a value", {"--password-file"}, -1, "", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"torvane", "h", row.given, LIST};
    args.insert(args.end(), row.options.begin(), row.options.end());
    // run() captures standard output alone, and a password file's faults are told on standard
    // error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(args), row.result);
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected = row.err;
    if (!expected.empty()) expected.replace(expected.find('@'), 1, dir);
    EXPECT_EQ(err, expected);
    // For a refused line it is enough that it stopped before the playlist was loaded; the settings
    // below it are not looked at, as nothing promises they were filled in.
    if (row.result != RUN_PASSES) {
      EXPECT_EQ(track_count, 0) << "the playlist is not read";
      continue;
    }
    EXPECT_EQ(line.password, row.password);
    EXPECT_EQ(line.playlist.watch, row.watch);
    EXPECT_EQ(line.playlist.path, list_path);
    // The password of the good file must not be printed in any of the rows that succeed.
    EXPECT_EQ(out.find("from-the-file"), std::string::npos);
  }
}

// Arguments can be seen in a process list, so the password is copied into the CommandLine and its
// bytes in argv are overwritten. That has to happen whether or not the run goes on.
TEST_F(StartUp, PasswordIsBlankedInItsArgumentAndNeverPrinted) {
  const std::string secret = "s3cret-Pa55";
  // One run that succeeds and one that stops at the playlist: the blanking may not depend on how
  // far start-up gets.
  for (const std::string& list : {LIST, MISSING_LIST}) {
    SCOPED_TRACE(list);
    run({"torvane", "h", secret, list, "-r"});
    EXPECT_EQ(line.password, secret);
    // The whole buffer must be zero, terminator included: 11 letters and 1 make 12 bytes. Zeroing
    // just the first byte would make the string look empty while the rest could still be read.
    EXPECT_EQ(std::vector<char>(secret.size() + 1, '\0'), storage[2]);
    EXPECT_EQ(out.find(secret), std::string::npos);
    // Arguments commonly lie next to each other in memory, so overwriting must stop exactly at the
    // password's end.
    EXPECT_STREQ(storage[1].data(), "h") << "neighbouring arguments untouched";
    EXPECT_STREQ(storage[3].data(), (list == LIST ? list_path : dir + "/none.txt").c_str());
  }
}

// The loose reader behind the legacy form: white space, one sign, then digits up to the first
// other character. It reports whether there was a digit at all, and a number beyond an int wraps
// instead of failing.
TEST(ReadDecimal, ReadsTheWayPercentDDoes) {
  struct Row {
    const char* name;
    const char* text;
    bool read;
    // Looked at only where read is true; the zeros in the failing rows are fillers.
    int value;
  };
  // 4294967306 is 2^32 + 10, so 10 is left after wrapping. The smallest int is written as
  // -2147483647 - 1 because 2147483648 by itself is no int literal, and the minus sign would be
  // applied too late.
  const Row rows[] = {
      {"digits", "8000", true, 8000},
      {"plus", "+12", true, 12},
      {"minus", "-12", true, -12},
      {"white space first", " \t\n\v\f\r42", true, 42},
      {"stops at a non-digit", "12ab34", true, 12},
      {"leading zeros", "000077", true, 77},
      {"int max", "2147483647", true, 2147483647},
      {"int min", "-2147483648", true, -2147483647 - 1},
      {"wraps past 2^32", "4294967306", true, 10},
      {"empty", "", false, 0},
      {"letters", "abc", false, 0},
      {"sign alone", "-", false, 0},
      {"two signs", "+-5", false, 0},
      {"space after sign", "- 5", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Not a result in any row, so its survival proves that a failed reading does not touch the
    // caller's variable.
    int value = 31337;
    EXPECT_EQ(read_decimal(row.text, &value), row.read);
    EXPECT_EQ(value, row.read ? row.value : 31337);
  }
}

}  // namespace

namespace {

// The forms of the first argument beyond host[:port], and the long options.
TEST_F(StartUp, ServerAddressFormsGiveTheirTarget) {
  // The parts an address is taken apart into. User and TLS have defaults here because most forms
  // say nothing of them: the user is then "source" and the connection is plain.
  struct Row {
    const char* name;
    std::string given;
    std::string host;
    int port;
    std::string mount;
    std::string user = "source";
    bool tls = false;
  };
  const Row rows[] = {
      {"legacy IPv6 literal", "[::1]:8001", "::1", 8001, ""},
      {"legacy IPv6 without port", "[fe80::1]", "fe80::1", 8001, ""},
      {"legacy IPv6 port the %d way", "[::1]:+9000", "::1", 9000, ""},
      {"legacy port 65535 the %d way", "h: +65535", "h", 65535, ""},
      {"legacy port 1", "h:1", "h", 1, ""},
      {"legacy port without digits stays", "h:x", "h", 8001, ""},
      {"legacy bracket without its close stays legacy", "[::1:8002", "[", 8001, ""},
      {"slash inside the brackets is no mount", "[a/b]", "a/b", 8001, ""},
      {"host and mount", "radio.example/live", "radio.example", 8000, "/live"},
      {"host, port and mount", "radio.example:8010/live", "radio.example", 8010, "/live"},
      {"deeper mount", "h:8010/a/b.mp3", "h", 8010, "/a/b.mp3"},
      {"IPv6 and mount", "[::1]:8000/live", "::1", 8000, "/live"},
      {"IPv6 and mount, default port", "[::1]/live", "::1", 8000, "/live"},
      {"URL", "http://radio.example/live", "radio.example", 80, "/live"},
      {"URL with port", "http://radio.example:8000/live", "radio.example", 8000, "/live"},
      {"URL with empty port", "http://radio.example:/live", "radio.example", 80, "/live"},
      {"URL scheme in capitals", "HTTP://h:8000/live", "h", 8000, "/live"},
      {"URL with user", "http://dj@h:8000/live", "h", 8000, "/live", "dj"},
      {"URL with escaped user", "http://dj%40home@h:8000/live", "h", 8000, "/live", "dj@home"},
      {"URL with IPv6", "http://[::1]:8000/live", "::1", 8000, "/live"},
      {"URL with user and IPv6", "http://me@[2001:db8::5]/x", "2001:db8::5", 80, "/x", "me"},
      {"TLS URL", "https://radio.example/live", "radio.example", 443, "/live", "source", true},
      {"TLS URL with port", "https://radio.example:8443/live", "radio.example", 8443, "/live", "source", true},
      {"TLS URL in capitals", "HTTPS://h/live", "h", 443, "/live", "source", true},
      {"TLS URL with user and IPv6", "https://dj@[::1]:8443/live", "::1", 8443, "/live", "dj", true},
      {"icecast URL, Icecast's port", "icecast://h/live", "h", 8000, "/live"},
      {"icecast URL with user and port", "ICECAST://dj@h:8010/live", "h", 8010, "/live", "dj"},
      {"mount with bytes to escape", "h/caf\xC3\xA9?x%20y", "h", 8000, "/caf\xC3\xA9?x%20y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stops the test at the first refused address and shows what was printed, since a target that
    // was never filled in would add a string of misleading failures.
    ASSERT_EQ(run({"torvane", row.given, "pw", LIST}), RUN_PASSES) << out;
    EXPECT_EQ(line.target.host, row.host);
    EXPECT_EQ(line.target.port, row.port);
    EXPECT_EQ(line.target.mount, row.mount);
    EXPECT_EQ(line.target.user, row.user);
    EXPECT_EQ(line.target.tls, row.tls);
    // Only an address in one of the new forms brings the line about the stream. is_new_form is the
    // program's own test for that, so the expectation follows the same boundary as the code.
    EXPECT_EQ(out, BANNER + "Playlist " + list_path + " loaded, 7 tracks\n" + (is_new_form(row.given) ? STREAM_LINE : ""));
  }
}

// Each row runs with an HTTP login and compares every field of the identity, so an option that
// also changes a field it should not is found. Several values look like options themselves, to
// show that the word after an option that takes a value is its value, whatever it begins with.
TEST_F(StartUp, LongOptionsSetTheStreamsIdentity) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    // The complete identity expected, not just the fields the row is about.
    StreamIdentity identity;
    std::string user = "source";
    bool loop = false;
    int buffer_ms = 250;
  };
  // Starts from the type's own defaults, so a change of those needs no change here; the two lines
  // after it set what start_up itself settles.
  StreamIdentity standard;
  standard.bitrate_kbps = 128;  // the first track cannot be read
  standard.url = "";            // the HTTP login names no web site unless given
  // Copies the standard identity and lets the row's small function change the copy, so each row
  // names only what differs and the rows do not affect each other.
  auto with = [&](auto change) {
    StreamIdentity identity = standard;
    change(identity);
    return identity;
  };
  // For options given twice the later one counts: --private and then --public leaves the stream
  // public, and 64 and then 320 gives 320.
  const Row rows[] = {
      {"none", {}, standard},
      {"--name VALUE", {"--name", "Jazz FM"}, with([](auto& i) { i.name = "Jazz FM"; })},
      {"--name=VALUE", {"--name=Jazz FM"}, with([](auto& i) { i.name = "Jazz FM"; })},
      {"value with '='", {"--url=http://x/?a=b"}, with([](auto& i) { i.url = "http://x/?a=b"; })},
      {"value that looks like options", {"--name", "-r mix", "--genre", "-l"},
       with([](auto& i) { i.name = "-r mix"; i.genre = "-l"; })},
      {"value that looks like a long option", {"--description", "--private"},
       with([](auto& i) { i.description = "--private"; })},
      {"empty value", {"--genre="}, with([](auto& i) { i.genre = ""; })},
      {"non-ASCII value", {"--name", "Caf\xC3\xA9"}, with([](auto& i) { i.name = "Caf\xC3\xA9"; })},
      {"every field", {"--name", "N", "--genre", "G", "--url", "http://u", "--description", "D",
                       "--private", "--bitrate", "64"},
       with([](auto& i) {
         i.name = "N"; i.genre = "G"; i.url = "http://u"; i.description = "D";
         i.is_public = false; i.bitrate_kbps = 64;
       })},
      {"later option wins", {"--private", "--public", "--bitrate=64", "--bitrate=320"},
       with([](auto& i) { i.bitrate_kbps = 320; })},
      {"--user", {"--user", "dj"}, standard, "dj"},
      {"short options beside long ones", {"-l", "--name", "x", "-b", "300"},
       with([](auto& i) { i.name = "x"; }), "source", true, 300},
      {"a lone -- is passed over", {"--"}, standard},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "h/live" has a mount and so asks for the HTTP login, where the web site is empty unless
    // --url gives one. The runs after the loop repeat this with the legacy login, which has a
    // default of its own.
    std::vector<std::string> args{"torvane", "h/live", "pw", LIST};
    args.insert(args.end(), row.options.begin(), row.options.end());
    ASSERT_EQ(run(args), RUN_PASSES) << out;
    EXPECT_EQ(line.identity.name, row.identity.name);
    EXPECT_EQ(line.identity.genre, row.identity.genre);
    EXPECT_EQ(line.identity.url, row.identity.url);
    EXPECT_EQ(line.identity.description, row.identity.description);
    EXPECT_EQ(line.identity.is_public, row.identity.is_public);
    EXPECT_EQ(line.identity.bitrate_kbps, row.identity.bitrate_kbps);
    EXPECT_EQ(line.target.user, row.user);
    EXPECT_EQ(line.loop, row.loop);
    EXPECT_EQ(buffer_ms, row.buffer_ms);
    // If a value such as "-r mix" had been read as an option, the list would no longer be in the
    // file's order.
    EXPECT_EQ(tracks(), shuffled(0)) << "no value was read as -r";
  }
  // The legacy login keeps its web site; the HTTP login's comes from --url alone.
  ASSERT_EQ(run({"torvane", "h:8001", "pw", LIST, "--name", "N"}), RUN_PASSES) << out;
  // Here another long option is given and in the next run none, to show that the default web site
  // of the legacy login does not depend on which way the command line is read.
  EXPECT_EQ(line.identity.url, "http://localhost:8000");
  ASSERT_EQ(run({"torvane", "h:8001", "pw", LIST}), RUN_PASSES) << out;
  EXPECT_EQ(line.identity.url, "http://localhost:8000");
  ASSERT_EQ(run({"torvane", "https://h/live", "pw", LIST}), RUN_PASSES) << out;
  EXPECT_EQ(line.identity.url, "");
  // --user after a URL's user is the one used.
  ASSERT_EQ(run({"torvane", "http://a@h/live", "pw", LIST, "--user", "b"}), RUN_PASSES);
  // The user "a" in the URL and "b" from --user compete, and the option wins.
  EXPECT_EQ(line.target.user, "b");
  // The certificates to trust come with an https:// address.
  std::string ca = dir + "/-r.pem";
  // This one line is enough for the check at start, which asks whether the file holds a
  // certificate at all. A file without it is refused, as the test of strict faults shows.
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(run({"torvane", "https://h/live", "pw", LIST, "--ca-file", ca}), RUN_PASSES) << out;
  EXPECT_EQ(line.target.ca_file, ca);
  EXPECT_EQ(tracks(), shuffled(0)) << "the path was read as -r";
  // Titles: on unless turned off; a legacy login may name its compat mount for them.
  EXPECT_TRUE(line.titles);
  // The legacy address has no mount, so --mount names the one that titles are sent to. It is kept
  // in title_mount, apart from target.mount, whose emptiness marks the legacy login.
  ASSERT_EQ(run({"torvane", "h:8001", "pw", LIST, "--mount", "/-r"}), RUN_PASSES) << out;
  EXPECT_EQ(line.title_mount, "/-r");
  EXPECT_TRUE(line.titles);
  EXPECT_EQ(tracks(), shuffled(0)) << "the mount was read as -r";
  ASSERT_EQ(run({"torvane", "h:8001", "pw", LIST, "--no-titles"}), RUN_PASSES) << out;
  EXPECT_FALSE(line.titles);
  EXPECT_EQ(tracks(), shuffled(0)) << "the mount was read as -r";
  // Empty when no format is given; the run after it shows that a given one is kept letter for
  // letter, with its fields not yet filled in.
  EXPECT_EQ(line.title_format, "");
  ASSERT_EQ(run({"torvane", "h/live", "pw", LIST, "--title-format", "-r %t (%A)"}), RUN_PASSES) << out;
  EXPECT_EQ(line.title_format, "-r %t (%A)");
  EXPECT_EQ(tracks(), shuffled(0)) << "the format was read as -r";
}

// Every refusal: one message, no playlist loaded, status -1 (255).
// A next-command in place of the playlist: refused at start, before any
// login, when it cannot be run or comes with a playlist.
TEST_F(StartUp, NextCommandThatCannotBeUsedEnds255) {
  // Made with fopen, which never sets an execute bit, so it is a readable regular file that can't
  // be run.
  std::string plain = dir + "/plain";
  std::FILE* file = std::fopen(plain.c_str(), "w");
  std::fputs("echo a.mp3\n", file);
  std::fclose(file);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // Compared against standard output after the banner. Unlike the faults of a playlist or a
    // password file, these are not printed on standard error.
    std::string message;
  } rows[] = {
      {"missing", {"torvane", "h/live", "pw", "--next-command", dir + "/none"},
       "Next command " + dir + "/none cannot be run: No such file or directory\n"},
      {"not executable", {"torvane", "h:8001", "pw", "--next-command=" + plain},
       "Next command " + plain + " cannot be run: Permission denied\n"},
      {"a folder", {"torvane", "h/live", "pw", "--next-command", dir},
       "Next command " + dir + " cannot be run: not a regular file\n"},
      {"with a playlist", {"torvane", "h/live", "pw", LIST, "--next-command", plain},
       "a playlist and --next-command: give one of them (the next-command takes the playlist's place)\n"},
      {"a time-out of 0", {"torvane", "h/live", "pw", "--next-command", plain, "--next-timeout", "0"},
       "invalid value for --next-timeout: a whole number of seconds from 1 to 9999\n"},
  };
  // The last two rows name the file that can't be run and yet expect another message: a conflict
  // with a playlist and a bad time-out are found before the command itself is looked at.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.args), -1);
    EXPECT_EQ(out, BANNER + row.message);
    // The row with a playlist gives a good one, so a count of 0 shows that the refusal comes
    // before loading.
    EXPECT_EQ(track_count, 0);
  }
}

// One message per fault, complete, on standard output. An address is repeated in the message so
// that the user can find it, with two exceptions: whatever stands before the last '@' is shown as
// ***, and an address with a control character is not repeated at all.
TEST_F(StartUp, RefusedCommandLinesSayWhyAndEnd255) {
  struct Row {
    const char* name;
    // The server's address, the first argument; password and playlist are the same good ones in
    // all rows, so they can't be the cause of a refusal.
    std::string given;
    std::vector<std::string> options;
    std::string message;
  };
  // The common start of the messages on a bad value; it saves space in the rows and is used for
  // more than control characters, such as a bitrate out of range.
  const std::string control = "invalid value for --";
  // Ports are checked by their full value before any wrapping: 4294967297 is 2^32 + 1 and would
  // come out as port 1 if it were cut to 32 bits, and 88737 would be 23201 in 16 bits. A port that
  // is followed by letters is refused with a hint at the missing '/', whereas no digits at all
  // ("h:x") is still accepted as the legacy default.
  const Row rows[] = {
      {"unknown option", "h", {"--xyz"}, "unknown option: --xyz\n"},
      {"unknown option with a value", "h", {"--xyz=1"}, "unknown option: --xyz\n"},
      {"flag with a value", "h", {"--public=1"}, "option --public takes no value\n"},
      {"value missing", "h", {"--name"}, "option --name needs a value\n"},
      {"LF in a value", "h", {"--name", "x\nicy-pub:0"}, control + "name: control characters (CR, LF, tab...) are not allowed\n"},
      {"CR in a value", "h", {"--genre=x\r"}, control + "genre: control characters (CR, LF, tab...) are not allowed\n"},
      {"tab in a value", "h", {"--url", "a\tb"}, control + "url: control characters (CR, LF, tab...) are not allowed\n"},
      {"DEL in a value", "h", {"--description", "a\x7f"}, control + "description: control characters (CR, LF, tab...) are not allowed\n"},
      {"LF in the user", "h/live", {"--user", "a\r\nX-Evil: 1"}, control + "user: control characters (CR, LF, tab...) are not allowed\n"},
      {"colon in the user", "h/live", {"--user", "a:b"}, "invalid source user: it must not be empty, nor hold ':' or control characters\n"},
      {"empty user", "h/live", {"--user="}, "invalid source user: it must not be empty, nor hold ':' or control characters\n"},
      {"bitrate not a number", "h", {"--bitrate", "fast"}, control + "bitrate: a whole number of kbit/s from 1 to 9999\n"},
      {"bitrate zero", "h", {"--bitrate=0"}, control + "bitrate: a whole number of kbit/s from 1 to 9999\n"},
      {"bitrate in bit/s", "h", {"--bitrate=128000"}, control + "bitrate: a whole number of kbit/s from 1 to 9999\n"},
      {"password in the URL", "http://u:p@h/live", {}, "invalid server address http://***@h/live: a password does not belong in the URL: give it as the second argument\n"},
      {"password with '@' and '/' in the URL", "HTTPS://dj:S3cretPW@a/b@h/live", {},
       "invalid server address HTTPS://***@h/live: a password does not belong in the URL: give it as the second argument\n"},
      {"password without a scheme", "dj:S3cretPW@h:8000/live", {},
       "invalid server address ***@h:8000/live: a user goes in a URL, as http://user@host:8000/live, "
       "and the password as the second argument\n"},
      {"password without a scheme or a port", "dj:S3cretPW@h/live", {},
       "invalid server address ***@h/live: a user goes in a URL, as http://user@host:8000/live, "
       "and the password as the second argument\n"},
      {"legacy port beyond 16 bits", "127.0.0.1:88737", {}, "invalid server address 127.0.0.1:88737: the port must be a number from 1 to 65535\n"},
      {"legacy port past 2^31", "h:2147483648", {}, "invalid server address h:2147483648: the port must be a number from 1 to 65535\n"},
      {"legacy port wrapping to 1", "h:4294967297", {}, "invalid server address h:4294967297: the port must be a number from 1 to 65535\n"},
      {"legacy port, letters after it", "127.0.0.1:8000live", {},
       "invalid server address 127.0.0.1:8000live: the port 8000 is followed by \"live\": a mount goes after a '/', as host:8000/live\n"},
      {"legacy port, a letter after it", "h:8001x", {},
       "invalid server address h:8001x: the port 8001 is followed by \"x\": a mount goes after a '/', as host:8001/x\n"},
      {"legacy port, a second colon", "h:81:82", {}, "invalid server address h:81:82: the port 81 is followed by \":82\"\n"},
      {"legacy port, a space after it", "h:8001 ", {}, "invalid server address h:8001 : the port 8001 is followed by \" \"\n"},
      {"legacy IPv6 port, letters after it", "[::1]:+9000x", {},
       "invalid server address [::1]:+9000x: the port 9000 is followed by \"x\": a mount goes after a '/', as host:9000/x\n"},
      {"legacy port, a LF after it", "h:8001\nX", {}, "invalid server address: the port 8001 is followed by other characters\n"},
      {"a scheme not known", "icy://h:8000/live", {},
       "invalid server address icy://h:8000/live: the scheme icy:// is not known: write http://, https:// or icecast://\n"},
      {"icecast URL with a password", "icecast://source:hackme@h:8000/live", {},
       "invalid server address icecast://***@h:8000/live: a password does not belong in the URL: give it as the second argument\n"},
      {"legacy port zero", "h:0", {}, "invalid server address h:0: the port must be a number from 1 to 65535\n"},
      {"legacy negative port", "h: -8001", {}, "invalid server address h: -8001: the port must be a number from 1 to 65535\n"},
      {"legacy IPv6 port beyond 16 bits", "[::1]:65536", {}, "invalid server address [::1]:65536: the port must be a number from 1 to 65535\n"},
      {"port zero with a mount", "h:0/live", {}, "invalid server address h:0/live: the port must be a number from 1 to 65535\n"},
      {"CA file without TLS", "http://h/live", {"--ca-file", "/etc/ca.pem"}, "option --ca-file needs an https:// server address\n"},
      {"CA file on the legacy login", "h:8001", {"--ca-file=/etc/ca.pem"}, "option --ca-file needs an https:// server address\n"},
      {"title field unknown", "h/live", {"--title-format", "%a - %x"},
       "invalid value for --title-format: %a, %t, %A, %f and %% are its fields\n"},
      {"title field cut off", "h/live", {"--title-format", "%t %"},
       "invalid value for --title-format: %a, %t, %A, %f and %% are its fields\n"},
      {"loudness above the range", "h/live", {"--loudness", "-2"},
       "invalid value for --loudness: a loudness in LUFS, -70 to -5 (ReplayGain's is -18)\n"},
      {"loudness with a unit", "h/live", {"--loudness=-18LUFS"},
       "invalid value for --loudness: a loudness in LUFS, -70 to -5 (ReplayGain's is -18)\n"},
      {"loudness of two points", "h/live", {"--loudness", "-1.8.0"},
       "invalid value for --loudness: a loudness in LUFS, -70 to -5 (ReplayGain's is -18)\n"},
      {"album gain without a loudness", "h/live", {"--loudness-album"}, "option --loudness-album needs --loudness LUFS\n"},
      {"title mount on the HTTP login", "h/live", {"--mount", "/radio"}, "option --mount is for the legacy login (host[:port]); the mount is /live\n"},
      {"title mount without a slash", "h:8001", {"--mount=radio"}, control + "mount: a mount begins with '/' and holds no spaces\n"},
      {"TLS URL without a mount", "https://h", {}, "invalid server address https://h: the mount must begin with '/'\n"},
      {"URL without a mount", "http://h:8000", {}, "invalid server address http://h:8000: the mount must begin with '/'\n"},
      {"mount of a slash alone", "h:8000/", {}, "invalid server address h:8000/: the mount is missing after '/'\n"},
      {"space in the mount", "h/my live", {}, "invalid server address h/my live: the mount holds a space or a control character\n"},
      {"LF in the mount", "h/live\nX: y", {}, "invalid server address: the mount holds a space or a control character\n"},
      {"no host", "/live", {}, "invalid server address /live: the host is missing\n"},
      {"letters for a port", "h:abc/live", {}, "invalid server address h:abc/live: the port must be a number from 1 to 65535\n"},
      {"port too large", "http://h:65536/live", {}, "invalid server address http://h:65536/live: the port must be a number from 1 to 65535\n"},
      {"IPv6 without brackets", "::1:8000/live", {}, "invalid server address ::1:8000/live: an IPv6 address goes in brackets, as [::1]:8000\n"},
      {"IPv6 unclosed", "http://[::1/live", {}, "invalid server address http://[::1/live: an IPv6 address needs its closing ']'\n"},
      {"junk after IPv6", "[::1]x/live", {}, "invalid server address [::1]x/live: only :port may follow an IPv6 address\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"torvane", row.given, "secret-pw", LIST};
    args.insert(args.end(), row.options.begin(), row.options.end());
    EXPECT_EQ(run(args), -1);
    // Whole output again, so a second message or a playlist's line after the refusal would fail
    // the row.
    EXPECT_EQ(out, BANNER + row.message);
    EXPECT_EQ(track_count, 0);
    EXPECT_EQ(out.find("secret-pw"), std::string::npos);
    // Some rows put this one inside the address, where it might be echoed along with the fault.
    EXPECT_EQ(out.find("S3cretPW"), std::string::npos);
    // "secret-pw" has 9 letters, and with its terminator the argument is 10 bytes of zero. A
    // refusal of something else must not leave the password readable.
    EXPECT_EQ(std::vector<char>(10, '\0'), storage[2]) << "the password is blanked all the same";
  }
}

}  // namespace

namespace {

// The bitrate announced: --bitrate, else the first track's (read from its
// start, past a tag of any size, never waiting on a FIFO), else 128.
TEST_F(StartUp, FirstTrackGivesTheAnnouncedBitrate) {
  // Makes a stream of equal frames: the 4 bytes of the header, then filler up to the frame's
  // length. The length has to fit the header, or the next header would not be where a reader looks
  // for it.
  auto frames = [](int count, std::string header, int length) {
    std::string data;
    for (int i = 0; i < count; ++i) data += header + std::string(static_cast<std::size_t>(length) - 4, '\x11');
    return data;
  };
  // The length 4 is passed because the header ends in a zero byte, where a plain C string would
  // stop. A frame of 64 kbit/s at 44100 Hz has 144 * 64000 / 44100 = 208 bytes, rounded down.
  const std::string cbr64 = frames(40, std::string("\xFF\xFB\x50\x00", 4), 208);
  // At MPEG-2 rates a frame holds half as many samples, so the factor is 72: 72 * 64000 / 22050 is
  // again 208 bytes, rounded down.
  const std::string mono22k = frames(40, std::string("\xFF\xF3\x80\xC0", 4), 208);
  // An ID3v2.4 tag of 3 MiB (a large cover), its size in 7-bit bytes.
  const int tag_body = 3 << 20;
  // Length given for the same reason: the text has zero bytes in it that belong to the tag's
  // header.
  std::string tag = std::string("ID3\x04\x00\x00", 6);
  // ID3v2 stores the size seven bits to a byte, highest first. For 3 << 20 = 3145728 the bytes are
  // 1, 64, 0 and 0, as 1 * 2^21 + 64 * 2^14 = 3145728. The shift binds tighter than the &, so each
  // turn shifts first and masks then.
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>(tag_body >> shift & 0x7F);
  // A frame header begins with 0xFF, so a body of such bytes is full of false starts. The audio is
  // found only by a reader that goes by the tag's size and jumps past it.
  tag += std::string(tag_body, '\xFF');
  std::string fifo = dir + "/fifo.mp3";
  // Has no writer, so looking into the first track must not wait on it: a blocking open here would
  // hold up the program's start, and this test with it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Row {
    const char* name;
    std::string first_track;
    std::vector<std::string> options;
    int kbps;
    // 0 for rate and channels means that the track told nothing; the bitrate alone has a fallback.
    int rate;
    int channels;
  };
  // --bitrate replaces only the number announced: in that row 96 comes from the option while 44100
  // Hz and 2 channels still come from the file.
  const Row rows[] = {
      {"CBR 64", write("cbr64.mp3", cbr64), {}, 64, 44100, 2},
      {"MPEG-2 mono", write("mono.mp3", mono22k), {}, 64, 22050, 1},
      {"behind a tag larger than what is read", write("tagged.mp3", tag + cbr64), {}, 64, 44100, 2},
      {"--bitrate wins", write("given.mp3", cbr64), {"--bitrate", "96"}, 96, 44100, 2},
      {"a missing file: 128", dir + "/none.mp3", {}, 128, 0, 0},
      {"no audio in it: 128", write("text.mp3", std::string(5000, 'a')), {}, 128, 0, 0},
      {"a FIFO without a writer: 128, at once", fifo, {}, 128, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The track is named by its full path, so it is found whatever folder the list is in. The
    // second entry does not exist, so nothing in these rows can come from it.
    std::string list = write("first.m3u", row.first_track + "\nsecond.mp3\n");
    std::vector<std::string> args{"torvane", "h/live", "pw", list};
    args.insert(args.end(), row.options.begin(), row.options.end());
    ASSERT_EQ(run(args), RUN_PASSES) << out;
    EXPECT_EQ(line.identity.bitrate_kbps, row.kbps);
    EXPECT_EQ(line.identity.sample_rate_hz, row.rate);
    EXPECT_EQ(line.identity.channels, row.channels);
  }
}

}  // namespace

namespace {

// The stream's format is that of the first track with audio to stream: files
// of none before it (text, a missing file) are passed over, and the login's
// type and audio details are that track's.
TEST_F(StartUp, FirstTrackWithAudioGivesTheStreamsFormat) {
  // Forty frames, many more than one, so that the reader can confirm a header by finding the next
  // one where it should be.
  std::string adts;
  for (int i = 0; i < 40; ++i) {
    unsigned char header[7];
    // 7 bytes of header and 293 of data make 300 bytes for 1024 samples. At 48000 Hz that is 300 *
    // 8 * 48000 / 1024 = 112500 bit/s, the 113 kbit/s that the AAC row expects after rounding.
    ASSERT_TRUE(write_adts_header(2, 3, 1, 293, header));  // 48 kHz mono, 300-byte frames
    adts += std::string(reinterpret_cast<const char*>(header), 7) + std::string(293, '\x22');
  }
  std::string mp3;
  // 4 bytes of header and 204 of filler, the 208 bytes of a 64 kbit/s frame at 44100 Hz.
  for (int i = 0; i < 40; ++i) mp3 += std::string("\xFF\xFB\x50\x00", 4) + std::string(204, '\x11');
  const std::string text = write("notes.txt", std::string(3000, 'n'));
  const std::string aac = write("a.aac", adts);
  const std::string mpeg = write("b.mp3", mp3);
  struct Row {
    const char* name;
    // In playlist order, which is the point: the first entry with audio decides, and an audio
    // track of another type after it must change nothing.
    std::vector<std::string> tracks;
    AudioFormat format;
    const char* type;
    int kbps, rate, channels;
  };
  // Where no entry has audio the stream is announced as MPEG at 128 kbit/s with rate and channels
  // unknown, and the run still goes on.
  const Row rows[] = {
      {"text, then AAC", {text, aac, mpeg}, AudioFormat::ADTS, "audio/aac", 113, 48000, 1},
      {"a missing file, then MP3", {dir + "/none.aac", mpeg, aac}, AudioFormat::MPEG, "audio/mpeg", 64, 44100, 2},
      {"no audio at all", {text}, AudioFormat::MPEG, "audio/mpeg", 128, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string entries;
    for (const std::string& track : row.tracks) entries += track + "\n";
    // Written anew for each row under the same name; the entries are full paths.
    std::string list = write("list.m3u", entries);
    ASSERT_EQ(run({"torvane", "h/live", "pw", list}), RUN_PASSES) << out;
    // The format is kept twice, as the value the program works with and as the type announced at
    // login. Both are checked, for a mismatch would announce one thing and send another.
    EXPECT_EQ(line.format, row.format);
    EXPECT_EQ(line.identity.content_type, row.type);
    EXPECT_EQ(line.identity.bitrate_kbps, row.kbps);
    EXPECT_EQ(line.identity.sample_rate_hz, row.rate);
    EXPECT_EQ(line.identity.channels, row.channels);
  }
}

}  // namespace

namespace {

// Every command line but the legacy form is read strictly: options anywhere,
// "--" ends them, short options may share a dash.
TEST_F(StartUp, StrictReadingTakesOptionsInEveryPlace) {
  // Expected settings of a strict command line. The name has the program's default, "Torvane", so
  // only the rows that use --name spell it out.
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the program name
    std::string host;
    bool loop;
    int buffer_ms;
    int shuffles;
    std::string name_field = "Torvane";
    std::string note = "";  // printed after the playlist's line
  };
  // Two differences from the legacy reading show here. A block length outside the range is still
  // held to it, but with a note saying so, and a number too large for an int, such as
  // 99999999999999, counts as too large and gives 10000 instead of wrapping. In "-rb 700" the last
  // letter of the group takes the next word as its value.
  const Row rows[] = {
      {"options after", {"h/live", "pw", LIST, "-l", "-b", "300"}, "h", true, 300, 0},
      {"options before", {"-l", "--name", "N", "h/live", "pw", LIST}, "h", true, 250, 0, "N"},
      {"options between", {"h/live", "-r", "pw", "--name=N", LIST}, "h", false, 250, 1, "N"},
      {"long forms", {"h/live", "pw", LIST, "--loop", "--block", "400", "--shuffle", "--shuffle"}, "h", true, 400, 2},
      {"letters share a dash", {"h/live", "pw", LIST, "-rl"}, "h", true, 250, 1},
      {"value joined to its letter", {"h/live", "pw", LIST, "-b700"}, "h", false, 700, 0},
      {"value after letters", {"h/live", "pw", LIST, "-rb", "700"}, "h", false, 700, 1},
      {"capitals as the legacy form reads them", {"h/live", "pw", LIST, "-R", "-L", "-B", "900"}, "h", true, 900, 1},
      {"-- ends the options", {"-l", "--", "h/live", "-pw", LIST}, "h", true, 250, 0},
      {"-b at the floor of its range", {"h/live", "pw", LIST, "-b", "100"}, "h", false, 100, 0},
      {"legacy form with a long option", {"h:8001", "pw", LIST, "-l", "--name", "N"}, "h", true, 250, 0, "N"},
      {"a long option before the legacy form", {"--name", "N", "h:8001", "pw", LIST}, "h", false, 250, 0, "N"},
      {"-b below the range is held", {"h/live", "pw", LIST, "-b", "50"}, "h", false, 100, 0, "Torvane",
       "Block length 50 ms held to 100 ms (-b takes 100 to 10000)\n"},
      {"--block above the range is held", {"h/live", "pw", LIST, "--block=99999999999999"}, "h", false, 10000, 0,
       "Torvane", "Block length 99999999999999 ms held to 10000 ms (--block takes 100 to 10000)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"torvane"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ASSERT_EQ(run(args), RUN_PASSES) << out;
    // Fixes the order too: a note about a value comes before the playlist's line, and the line
    // about the stream comes last.
    EXPECT_EQ(out, BANNER + row.note + "Playlist " + list_path + " loaded, 7 tracks\n" + STREAM_LINE);
    EXPECT_EQ(line.target.host, row.host);
    EXPECT_EQ(line.loop, row.loop);
    EXPECT_EQ(buffer_ms, row.buffer_ms);
    // The number of shuffles asked for is kept with the playlist's settings; the next line checks
    // that the list was really shuffled that many times.
    EXPECT_EQ(line.playlist.shuffles, row.shuffles);
    EXPECT_EQ(tracks(), shuffled(row.shuffles));
    EXPECT_EQ(line.identity.name, row.name_field);
  }
  // The row with "--" once more, since the table has no column for the password: after "--" a word
  // that begins with a dash is an ordinary argument.
  ASSERT_EQ(run({"torvane", "-l", "--", "h/live", "-pw", LIST}), RUN_PASSES);
  EXPECT_EQ(line.password, "-pw");
}

// Each fault of a strict command line: one line naming it, status -1 (255),
// nothing loaded, the password never printed.
TEST_F(StartUp, StrictReadingRefusesEachFaultInOneLine) {
  // A good password file with mode 0600, so that in the row which gives both a password and a
  // file, having both is the only fault.
  std::string readable = dir + "/password";
  std::ofstream(readable) << "from-file\n";
  chmod(readable.c_str(), 0600);
  std::string not_pem = dir + "/not.pem";
  // Readable, but with no certificate in it, to tell that fault from a missing file.
  std::ofstream(not_pem) << "no certificate here\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the program name
    std::string message;
  };
  // The message leaves the offending word out. A word with a dash in the password's place may well
  // be the password, so it is not repeated as other unknown options are.
  const std::string IN_PASSWORD_PLACE =
      "unknown option in the password's place, not shown: a password that begins with - "
      "goes after -- (SERVER -- PASSWORD PLAYLIST) or in --password-file\n";
  // In the row without quotes "My" becomes the name, and the words after it shift by one:
  // "Station" is taken as the server, "h/live" as the password, "secret-pw" as the playlist, and
  // the real list is left over. The message names that last word, so the password still stays out
  // of the output. With the legacy address it is the later long option that brings the strict
  // reading.
  const Row rows[] = {
      {"unknown letter", {"h/live", "secret-pw", LIST, "-z"}, "unknown option: -z\n"},
      {"unknown letter in a group", {"h/live", "secret-pw", LIST, "-rz"}, "unknown option: -z\n"},
      {"unknown long option before", {"--nmae", "X", "h/live", "secret-pw", LIST}, "unknown option: --nmae\n"},
      {"a password that begins with --", {"h/live", "--secret-pw", LIST}, IN_PASSWORD_PLACE},
      {"a password that begins with -- and holds =", {"h/live", "--secret-pw=2", LIST},
       IN_PASSWORD_PLACE},
      {"a password that begins with -", {"h/live", "-secret-pw", LIST}, IN_PASSWORD_PLACE},
      {"after the legacy address, with an option later", {"h:8001", "--secret-pw", LIST, "--loop"},
       IN_PASSWORD_PLACE},
      {"an extra word", {"h/live", "secret-pw", LIST, "extra"},
       "unexpected argument: extra (a value with spaces goes in quotes)\n"},
      {"a value with spaces unquoted", {"--name", "My", "Station", "h/live", "secret-pw", LIST},
       "unexpected argument: " + list_path + " (a value with spaces goes in quotes)\n"},
      {"-b without its value", {"h/live", "secret-pw", LIST, "-b"}, "option -b needs a value\n"},
      {"-b of letters", {"h/live", "secret-pw", LIST, "-b", "abc"}, "invalid value for -b: a whole number of milliseconds\n"},
      {"-b negative", {"h/live", "secret-pw", LIST, "-b", "-5"}, "invalid value for -b: a whole number of milliseconds\n"},
      {"--bitrate of letters", {"h/live", "secret-pw", LIST, "--bitrate", "x"},
       "invalid value for --bitrate: a whole number of kbit/s from 1 to 9999\n"},
      {"--bitrate last", {"h/live", "secret-pw", LIST, "--bitrate"}, "option --bitrate needs a value\n"},
      {"a flag with a value", {"h/live", "secret-pw", LIST, "--loop=yes"}, "option --loop takes no value\n"},
      {"- without a password file", {"h/live", "-", LIST}, "the password - is read from --password-file PATH, which is not given\n"},
      {"a password and a password file", {"h/live", "secret-pw", LIST, "--password-file", readable},
       "a password argument and --password-file: give one of them (- as the argument with the file)\n"},
      {"--user on the legacy login", {"h:8001", "secret-pw", LIST, "--user", "dj"},
       "option --user means nothing to the legacy login (host[:port]) without --mount for its titles\n"},
      {"--mount without titles", {"h:8001", "secret-pw", LIST, "--mount", "/radio", "--no-titles"},
       "option --mount names the mount for titles, and --no-titles sends none\n"},
      {"a CA file that is missing", {"https://h/live", "secret-pw", LIST, "--ca-file", dir + "/none.pem"},
       "CA file " + dir + "/none.pem cannot be read: No such file or directory\n"},
      {"a CA file without a certificate", {"https://h/live", "secret-pw", LIST, "--ca-file", not_pem},
       "CA file " + not_pem + " holds no certificate\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"torvane"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(run(args), -1);
    // The whole output, which holds each fault to its single message; a password file or a
    // playlist that was read first would show up here or in the count below.
    EXPECT_EQ(out, BANNER + row.message);
    EXPECT_EQ(track_count, 0);
    EXPECT_EQ(out.find("secret-pw"), std::string::npos);
  }
}

// The loose legacy reading is kept as written: the same words, the same outcome.
TEST_F(StartUp, LegacyFormIgnoresWhatTheStrictReadingRefuses) {
  // No mount and no long option, so the loose reading applies. An extra word, an unknown letter, a
  // "+r" and a -b without a number are each passed over, and "-" is simply the password, not a
  // sign for a password file.
  ASSERT_EQ(run({"torvane", "h:8001", "-", LIST, "extra", "-z", "+r", "-b", "abc"}), RUN_PASSES) << out;
  EXPECT_EQ(line.password, "-");
  EXPECT_EQ(buffer_ms, 250);
  // No note, no warning and no line about the stream: scripts that read the old output find it
  // unchanged.
  EXPECT_EQ(out, BANNER + "Playlist " + list_path + " loaded, 7 tracks\n");
}

// Both end with status 0, which is neither a refusal nor RUN_PASSES, and neither loads a playlist.
// A request for help wins over the rest of the line, even over an unknown option such as --nmae.
TEST_F(StartUp, HelpAndVersionPrintAndEndWithZero) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // Only the beginning is compared, as the help text is long and the version's output goes on
    // after its first line.
    std::string begins;
  };
  // The second line of --version names the TLS library; the text here is what the fake platform
  // gives in its place.
  const Row rows[] = {
      {"--help", {"torvane", "--help"}, "usage: torvane SERVER PASSWORD PLAYLIST [OPTION]...\n"},
      {"-h", {"torvane", "-h"}, "usage: torvane SERVER PASSWORD PLAYLIST [OPTION]...\n"},
      {"--help among other arguments", {"torvane", "h/live", "pw", LIST, "--help", "--nmae"}, "usage: torvane"},
      {"--help after the legacy form", {"torvane", "h:8001", "pw", LIST, "--help"}, "usage: torvane"},
      {"--version", {"torvane", "--version"}, "torvane " TORVANE_VERSION "\nOpenSSL (fake)\n"},
      {"-V", {"torvane", "-V"}, "torvane " TORVANE_VERSION "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.args), 0);
    // substr cuts at the end if the output is shorter than expected, so a short output fails the
    // comparison and does not throw.
    EXPECT_EQ(out.substr(0, row.begins.size()), row.begins);
    EXPECT_EQ(out.find("Torvane " TORVANE_VERSION " an"), std::string::npos) << "no banner";
    EXPECT_EQ(track_count, 0);
  }
  run({"torvane", "--help"});
  // Samples from different parts of the help text, enough to notice a section gone missing without
  // copying all of it here.
  for (const char* option : {"-r, --shuffle", "-l, --loop", "-b, --block MSEC", "--config FILE", "--password-file PATH",
                             "--ca-file PATH", "Exit status: 0", "man torvane"})
    EXPECT_NE(out.find(option), std::string::npos) << option;
}

}  // namespace

namespace {

// Reads from a string, with no file involved. A bare value runs to the end of its line with the
// blanks around it dropped, and '#' is an ordinary character in it; after a quoted value a comment
// may follow.
TEST(ConfigText, ReadsNamesValuesQuotesAndComments) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> entries;  // a value "\x01" for a lone name
  };
  // Stands for a name without '='. No real value can be mistaken for it, because the reader
  // refuses control characters in a line.
  const std::string LONE = "\x01";
  // The first '=' ends the name, so a URL may hold more of them. Double quotes know the escapes \"
  // and \\, while in single quotes a backslash is just a backslash.
  const Row rows[] = {
      {"empty", "", {}},
      {"comments and blank lines", "# a comment\n\n   \t\n  # indented\n", {}},
      {"bare value", "name = Night Jazz\n", {{"name", "Night Jazz"}}},
      {"spaces around dropped", "  genre\t=\t  Jazz  \t\n", {{"genre", "Jazz"}}},
      {"no spaces", "url=http://x/?a=b#c\n", {{"url", "http://x/?a=b#c"}}},
      {"double quotes", "name = \"  Two  spaces \\\"quoted\\\" \\\\ \"  # why\n", {{"name", "  Two  spaces \"quoted\" \\ "}}},
      {"single quotes as they are", "name = 'a \\\" b'\n", {{"name", "a \\\" b"}}},
      {"empty value", "description =\n", {{"description", ""}}},
      {"empty quotes", "description = \"\"\n", {{"description", ""}}},
      {"a lone name", "reload\nloop = yes\n", {{"reload", LONE}, {"loop", "yes"}}},
      {"CR LF and no last line end", "a = 1\r\nb = 2", {{"a", "1"}, {"b", "2"}}},
      {"byte-order mark", "\xEF\xBB\xBFname = x\n", {{"name", "x"}}},
      {"non-ASCII", "name = Caf\xC3\xA9\n", {{"name", "Caf\xC3\xA9"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ConfigEntry> entries;
    std::vector<ConfigSection> sections;
    ConfigFault fault;
    // On failure the reader's own line and reason are printed, which says more than a false
    // result.
    ASSERT_TRUE(read_config_text(row.text, &entries, &fault, &sections)) << fault.line << ": " << fault.reason;
    // Must hold before the loop below, which uses the same index on both lists.
    ASSERT_EQ(entries.size(), row.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, row.entries[i].first);
      // "description =" gives an empty value and "reload" alone gives none. The two must stay
      // apart, since a flag may stand alone while an option that needs a value may not.
      EXPECT_EQ(entries[i].has_value, row.entries[i].second != LONE);
      if (entries[i].has_value) {
        EXPECT_EQ(entries[i].value, row.entries[i].second);
      }
    }
  }
  std::vector<ConfigEntry> entries;
  std::vector<ConfigSection> sections;
  ConfigFault fault;
  ASSERT_TRUE(read_config_text("# one\n\nname = x\n", &entries, &fault, &sections));
  // Lines are counted from 1 and include comments and blank ones, so the number is the one an
  // editor shows.
  EXPECT_EQ(entries[0].line, 3);
}

// A config text read_config_text refuses, with the line and reason it gives.
struct ConfigTextFault {
  const char* name;
  std::string text;
  int line;
  std::string reason;
};

// Shared by the tests for plain lines and for section lines. Entries and sections read before the
// fault are not looked at: after a refusal only the fault counts.
void expect_refused(const ConfigTextFault& row) {
  SCOPED_TRACE(row.name);
  std::vector<ConfigEntry> entries;
  std::vector<ConfigSection> sections;
  ConfigFault fault;
  EXPECT_FALSE(read_config_text(row.text, &entries, &fault, &sections));
  EXPECT_EQ(fault.line, row.line);
  EXPECT_EQ(fault.reason, row.reason);
}

TEST(ConfigText, RefusesALineItCannotReadWithItsNumber) {
  // The text with a NUL is given its length, 11 bytes, or it would end at the NUL. "a\x01" and "b"
  // are two literals because b is a hex digit and would otherwise be read as part of the escape.
  const ConfigTextFault rows[] = {
      {"no name", "# ok\n= x\n", 2, "a line begins with a name (name = value)"},
      {"no equals sign", "name Night Jazz\n", 1, "'=' must follow the name name"},
      {"unclosed quote", "\n\nname = \"x\n", 3, "the value's closing \" is missing"},
      {"text after the quote", "name = 'x' y\n", 1, "text after the value's closing quote"},
      {"a control character", "name = a\x01" "b\n", 1, "a control character in the line"},
      {"a NUL byte", std::string("name = a\0b\n", 11), 1, "a control character in the line"},
      {"a lone CR inside", "name = a\rb\n", 1, "a control character in the line"},
  };
  for (const ConfigTextFault& row : rows) expect_refused(row);
}

// A config file in the test's folder, the password in a file beside it.
class ConfigFile : public StartUp {
 protected:
  // The name is always the same, so a second call in a test replaces the first config file, and
  // messages can be expected to name station.conf.
  std::string write_config(const std::string& text) { return write("station.conf", text); }
  void SetUp() override {
    // First, because it makes the folder that the password file goes into.
    StartUp::SetUp();
    std::ofstream(dir + "/password") << "from-the-file\n";
    // Keeps the warning about files that others can read from being printed in these tests.
    chmod((dir + "/password").c_str(), 0600);
  }
};

TEST_F(ConfigFile, GivesServerPlaylistPasswordFileAndOptions) {
  // Server, password file and playlist all come from the file, so the command line needs no
  // positional argument. The values are written in different ways on purpose: quoted, bare with a
  // '#', a lone flag, and yes and no.
  std::string path = write_config(
      "# Night Jazz\n"
      "server = http://dj@radio.example:8010/live\n"
      "password-file = password\n"            // beside the config file
      "playlist = radio.txt\n"
      "name = \"Night Jazz\"\n"
      "genre = Jazz # not a comment\n"
      "private\n"
      "loop = yes\n"
      "reload = no\n"
      "block = 500\n"
      "bitrate = 96\n");
  ASSERT_EQ(run({"torvane", "--config", path}), RUN_PASSES) << out;
  EXPECT_EQ(line.target.host, "radio.example");
  EXPECT_EQ(line.target.port, 8010);
  EXPECT_EQ(line.target.mount, "/live");
  EXPECT_EQ(line.target.user, "dj");
  EXPECT_EQ(line.password, "from-the-file");
  // The path is kept resolved, not as the bare "password" of the file; the password itself is in
  // line.password.
  EXPECT_EQ(line.password_file, dir + "/password");
  EXPECT_EQ(line.playlist.path, list_path) << "relative to the config file's folder";
  EXPECT_EQ(line.identity.name, "Night Jazz");
  EXPECT_EQ(line.identity.genre, "Jazz # not a comment");
  // A flag given by its name alone counts as yes; "loop = yes" and "reload = no" show the longer
  // form.
  EXPECT_FALSE(line.identity.is_public);
  EXPECT_TRUE(line.loop);
  EXPECT_FALSE(line.playlist.watch);
  EXPECT_EQ(buffer_ms, 500);
  EXPECT_EQ(line.identity.bitrate_kbps, 96);
  EXPECT_EQ(out.find("from-the-file"), std::string::npos);

  // The command line wins: its arguments and its options.
  std::string other = dir + "/other.txt";
  std::ofstream(other) << "x.mp3\n";
  // Everything the config file sets and the command line repeats must go by the command line:
  // server, user, playlist, name, the public flag over "private", and 300 over the block of 500.
  // The "-" leaves the password to the file, so that one value still comes from the config file's
  // password-file.
  ASSERT_EQ(run({"torvane", "--name", "Late", "--config=" + path, "h2/other", "-", other, "--public", "-b", "300",
                 "--user", "ops"}), RUN_PASSES) << out;
  EXPECT_EQ(line.target.host, "h2");
  EXPECT_EQ(line.target.mount, "/other");
  EXPECT_EQ(line.target.user, "ops");
  EXPECT_EQ(line.playlist.path, other);
  EXPECT_EQ(line.identity.name, "Late");
  EXPECT_TRUE(line.identity.is_public);
  EXPECT_EQ(buffer_ms, 300);
  EXPECT_EQ(line.password, "from-the-file");
}

// Every path a config file names is relative to the file's own folder, not
// to the folder the program was started from.
TEST_F(ConfigFile, RelativePathsLeadFromTheConfigFilesFolder) {
  // Has to exist with its BEGIN line, as start-up looks into a CA file before it goes on.
  std::ofstream(dir + "/ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  std::string path = write_config(
      "server = https://radio.example/live\n"
      "password-file = password\n"
      "playlist = radio.txt\n"
      "metrics-file = station.prom\n"
      "state-file = station.state\n"
      "ca-file = ca.pem\n");
  ASSERT_EQ(run({"torvane", "--config", path}), RUN_PASSES) << out;
  EXPECT_EQ(line.playlist.path, list_path);
  EXPECT_EQ(line.metrics_file, dir + "/station.prom");
  EXPECT_EQ(line.state_file, dir + "/station.state");
  EXPECT_EQ(line.target.ca_file, dir + "/ca.pem");

  // A next-command is checked at start: it must exist, be a regular file and be executable, so a
  // real script with mode 0700 is put in place.
  std::string next = write("next", "#!/bin/sh\necho\n");
  chmod(next.c_str(), 0700);
  // A second config, since next-command takes the playlist's place and the two can't be given
  // together.
  path = write_config(
      "server = radio.example:8001\n"
      "password-file = password\n"
      "next-command = next\n"
      "state-file = station.state\n");
  ASSERT_EQ(run({"torvane", "--config", path}), RUN_PASSES) << out;
  // The resolved path has to arrive in both places: the setting itself and the source that the
  // tracks are asked from.
  EXPECT_EQ(line.next_command, dir + "/next");
  EXPECT_EQ(line.playlist.command.path, next);
  EXPECT_EQ(line.playlist.state_file, dir + "/station.state");
  // Before TearDown removes the folder that holds the command and its state file.
  stop_next_command();
}

// A fault inside the file is told as path:line: message, and option names appear there without
// their dashes. A fault that belongs to no single line, such as a missing server or password, goes
// without a line number.
TEST_F(ConfigFile, RefusesWithTheFileAndTheLine) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> args;  // after "--config PATH"
    std::string message;            // "@" stands for the file's path
  };
  const std::string head = "server = h/live\nplaylist = radio.txt\npassword-file = password\n";
  const Row rows[] = {
      {"unknown name", head + "# x\nnmae = X\n", {}, "@:5: unknown name: nmae\n"},
      {"an act is no name here", head + "help\n", {}, "@:4: unknown name: help\n"},
      {"a config in a config", head + "config = other.conf\n", {}, "@:4: unknown name: config\n"},
      {"bad number", head + "bitrate = fast\n", {}, "@:4: invalid value for bitrate: a whole number of kbit/s from 1 to 9999\n"},
      {"bad flag value", head + "loop = sometimes\n", {}, "@:4: invalid value for loop: yes or no\n"},
      {"a value missing", head + "name\n", {}, "@:4: name needs a value\n"},
      {"the password itself", "server = h/live\npassword = s3cret\n", {},
       "@:2: the password does not belong in a config file, which others may read: put it alone in a file of "
       "its own and name that as password-file\n"},
      {"a line it cannot read", head + "name = \"x\n", {}, "@:4: the value's closing \" is missing\n"},
      {"no password at all", "server = h/live\nplaylist = radio.txt\n", {},
       "no password: give --password-file PATH (password-file = in the config file)\n"},
      {"no server", "playlist = radio.txt\npassword-file = password\n", {},
       "no server: give it as the first argument or as server = in @\n"},
      {"a bad option on the command line still", head, {"--bitrate", "0"},
       "invalid value for --bitrate: a whole number of kbit/s from 1 to 9999\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = write_config(row.text);
    std::vector<std::string> args{"torvane", "--config", path};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(run(args), -1);
    std::string expected = row.message;
    // Some messages name no file, and replace would throw on a search that found nothing.
    if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, path);
    EXPECT_EQ(out, BANNER + expected);
    EXPECT_EQ(track_count, 0);
    // From the row that writes the password into the config file: the message says what to do
    // about it and must not repeat it.
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
  }
  // Outside the table because there is no config text to write here; the file's absence is the
  // case.
  EXPECT_EQ(run({"torvane", "--config", dir + "/none.conf"}), -1);
  EXPECT_EQ(out, BANNER + "Config file " + dir + "/none.conf cannot be read: No such file or directory\n");
}

}  // namespace

namespace {

// The stream's shape from --format, --sample-rate, --channels and
// --bitrate, or the first track's, told in one line; what cannot be made
// is refused; the rules of the conversions follow the login's form.
TEST_F(StartUp, StreamFormatOptionsSettleTheStreamAndItsLineSaysWhence) {
  // What the options ask for and what is settled. Rows that are refused leave filler values in the
  // columns after the message, as those are not compared.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Searched for within the output rather than compared with all of it, because banner and
    // playlist's line come before it in the rows that pass.
    std::string said;  // a line of the output
    AudioFormat format;
    int rate, channels;
    bool mixed_rates;
  };
  // Inside the test's folder, so conversions never touch a cache of the user's and TearDown takes
  // it away.
  const std::string cache = "--cache=" + dir + "/cache";
  // The first track can't be read here, so rate and channels stay 0, to be told by a later track,
  // unless an option gives them. --convert needs a definite target and so fills them: 44100 Hz for
  // MP3, 48000 Hz for Opus, and 2 channels. The legacy login lets rates mix on its own, but no
  // longer once --convert can bring other files to the stream's rate.
  const Row rows[] = {
      {"a pinned format", {"h/live", "pw", LIST, "--format", "aac"}, RUN_PASSES,
       "Stream: AAC (ADTS), 128 kbit/s (from --format; the rest from the first track)\n", AudioFormat::ADTS, 0, 0,
       false},
      {"all given", {"h/live", "pw", LIST, "--format=mp3", "--sample-rate", "22050", "--channels", "1", "--bitrate",
                     "64"},
       RUN_PASSES, "Stream: MPEG audio, 22050 Hz, 1 channel, 64 kbit/s (from --format, --sample-rate, --channels, "
                   "--bitrate)\n",
       AudioFormat::MPEG, 22050, 1, false},
      {"converted: a rate and channels the format has", {"h/live", "pw", LIST, "--format", "opus", "--convert", cache},
       RUN_PASSES, "Stream: Ogg Opus, 48000 Hz, 2 channels, 128 kbit/s (from --format; the rest from the first track)\n",
       AudioFormat::OGG_OPUS, 48000, 2, false},
      {"FLAC says no bitrate", {"h/live", "pw", LIST, "--format", "flac", "--sample-rate", "96000"}, RUN_PASSES,
       "Stream: Ogg FLAC, 96000 Hz (from --format, --sample-rate; the rest from the first track)\n",
       AudioFormat::OGG_FLAC, 96000, 0, false},
      {"--mixed-rates", {"h/live", "pw", LIST, "--mixed-rates"}, RUN_PASSES,
       "Stream: MPEG audio, 128 kbit/s (from the first track; --format sets it)\n", AudioFormat::MPEG, 0, 0, true},
      {"the legacy login sends every MP3 file", {"h:8001", "pw", LIST, "--format", "mp3"}, RUN_PASSES,
       "Stream: MPEG audio, 128 kbit/s (from --format; the rest from the first track)\n", AudioFormat::MPEG, 0, 0,
       true},
      {"the legacy login converts other rates with --convert", {"h:8001", "pw", LIST, "--convert", cache}, RUN_PASSES,
       "Stream: MPEG audio, 44100 Hz, 2 channels, 128 kbit/s (from the first track; --format sets it)\n",
       AudioFormat::MPEG, 44100, 2, false},
      {"no such format", {"h/live", "pw", LIST, "--format", "wav"}, -1,
       "invalid value for --format: mp3, aac, vorbis, opus or flac\n", AudioFormat::MPEG, 0, 0, false},
      {"three channels", {"h/live", "pw", LIST, "--channels", "3"}, -1,
       "invalid value for --channels: a whole number of channels from 1 to 2\n", AudioFormat::MPEG, 0, 0, false},
      {"a rate MP3 has not", {"h/live", "pw", LIST, "--format", "mp3", "--sample-rate", "96000"}, -1,
       "invalid value for --sample-rate: MP3 is made at 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or "
       "48000 Hz\n",
       AudioFormat::MPEG, 0, 0, false},
      {"Opus at 44.1 kHz", {"h/live", "pw", LIST, "--format", "opus", "--sample-rate", "44100"}, -1,
       "invalid value for --sample-rate: Opus streams play at 48000 Hz\n", AudioFormat::MPEG, 0, 0, false},
      {"a cache size of no unit", {"h/live", "pw", LIST, "--cache-size", "2GB"}, -1,
       "invalid value for --cache-size: a whole number of bytes, or of K, M, G or T (2G)\n", AudioFormat::MPEG, 0, 0,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"torvane"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(run(args), row.status) << out;
    EXPECT_NE(out.find(row.said), std::string::npos) << out;
    // A refused line has no shape to check; its message was compared above.
    if (row.status != RUN_PASSES) continue;
    EXPECT_EQ(line.shape.format, row.format);
    EXPECT_EQ(line.shape.sample_rate_hz, row.rate);
    EXPECT_EQ(line.shape.channels, row.channels);
    EXPECT_EQ(line.rules.mixed_rates, row.mixed_rates);
  }
}

// --convert needs ffmpeg: without one in $PATH it is refused at start.
TEST_F(StartUp, ConvertWithoutFfmpegIsRefusedAtStart) {
  // Saved because setenv changes the environment of the whole test process, and the tests after
  // this one need the real search path back.
  std::string path = environment_value("PATH");
  // This folder does not exist, so no program can be found through it, whatever is installed on
  // the machine.
  setenv("PATH", (dir + "/no-tools").c_str(), 1);
  // The result is kept in a variable and checked only after PATH is back in place.
  int status = run({"torvane", "h/live", "pw", LIST, "--convert", "--cache", dir + "/cache"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(status, -1);
  EXPECT_NE(out.find("option --convert needs ffmpeg, and none is found in $PATH (Debian's package: ffmpeg)\n"),
            std::string::npos)
      << out;
  // The refusal comes before the stream is described, so nobody reads of a stream that will not
  // start.
  EXPECT_EQ(out.find("Stream:"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST(ConfigText, SectionLinesBeginTheOutputsSettings) {
  std::vector<ConfigEntry> entries;
  std::vector<ConfigSection> sections;
  ConfigFault fault;
  const std::string text =
      "playlist = list\n"
      "[output main]\n"
      "server = h/live\n"
      "\n"
      "  [ output  mobile-2_b ]   # the AAC mount\n"
      "format = aac\n"
      "[output " + std::string(OUTPUT_NAME_MOST, 'x') + "]\n";
  ASSERT_TRUE(read_config_text(text, &entries, &fault, &sections)) << fault.line << ": " << fault.reason;
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "main");
  EXPECT_EQ(sections[0].line, 2);
  EXPECT_EQ(sections[1].name, "mobile-2_b");
  EXPECT_EQ(sections[1].line, 5);
  // A name of exactly the greatest length still passes; one letter more is refused by the test
  // after this.
  EXPECT_EQ(sections[2].name, std::string(OUTPUT_NAME_MOST, 'x'));
  // Three entries and three sections, but not one to each: the first entry stands above all
  // sections, and the last section has none.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].section, -1) << "above the first section: the top";
  // An entry's section is an index into sections, counted from 0.
  EXPECT_EQ(entries[1].section, 0);
  EXPECT_EQ(entries[2].section, 1);
  EXPECT_EQ(entries[2].name, "format");
}

TEST(ConfigText, RefusesASectionLineItCannotReadWithItsNumber) {
  // Spells the limit out as 32 while the rows build their names from OUTPUT_NAME_MOST, so a change
  // of the constant has to be followed in this text.
  const std::string NAME_RULE = "an output's name is 1 to 32 letters, digits, '-' or '_'";
  const ConfigTextFault rows[] = {
      {"no closing bracket", "a = 1\n[output main\n", 2, "a section line is [output NAME]: its closing ']' is missing"},
      {"another kind of section", "[station]\n", 1, "a section line is [output NAME]"},
      {"the word's case counts", "[Output main]\n", 1, "a section line is [output NAME]"},
      {"empty brackets", "[]\n", 1, "a section line is [output NAME]"},
      {"no name", "[output]\n", 1, NAME_RULE},
      {"two names", "[output a b]\n", 1, NAME_RULE},
      {"a dot in the name", "[output a.b]\n", 1, NAME_RULE},
      {"a name too long", "[output " + std::string(OUTPUT_NAME_MOST + 1, 'x') + "]\n", 1, NAME_RULE},
      {"text after it", "[output a] server = h/live\n", 1, "text after the section line's ']'"},
      {"a name twice", "[output a]\nserver = h/a\n\n[output a]\n", 4, "a second [output a] section: the first is at line 1"},
  };
  for (const ConfigTextFault& row : rows) expect_refused(row);
}

// A station of several outputs: a track that tells its shape (MPEG-1 Layer
// III, 44100 Hz, 2 channels, 128 kbit/s) and two password files.
class Outputs : public ConfigFile {
 protected:
  void SetUp() override {
    // Makes the folder and the file "password", which write() below relies on.
    ConfigFile::SetUp();
    // The inner write returns the song's full path, which becomes the single entry of the list.
    // Unlike the songs of radio.txt this one exists, so the station's shape is really read from a
    // file.
    write("tracks.txt", write("song.mp3", test_audio::frames(40)) + "\n");
    // The passwords are pw-main and pw-backup. They differ so that a test can see which file an
    // output's password came from, and share "pw-" so that one search finds either in the output.
    for (const char* name : {"main", "backup"}) {
      std::string path = write(std::string(name) + ".password", std::string("pw-") + name + "\n");
      chmod(path.c_str(), 0600);
    }
    write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  }
  void TearDown() override {
    // Goes first, as the base class removes the folder in which a command might still be running.
    stop_next_command();
    ConfigFile::TearDown();
  }
  // Runs with the config file of this text ("@" in args stands for its path),
  // standard error kept in err.
  int run_config(const std::string& text, std::vector<std::string> args) {
    // With an empty text no file is written, for rows that work by the command line alone.
    std::string path = text.empty() ? "" : write_config(text);
    for (std::string& arg : args) {
      if (arg == "@") arg = path;
    }
    args.insert(args.begin(), "torvane");
    // This capture lies around run(), which takes standard output. A test that calls run_config
    // must therefore capture neither stream itself.
    testing::internal::CaptureStderr();
    int status = run(args);
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  // Standard error of the last run_config; a plain run() leaves it unchanged.
  std::string err;
};

// One output as start-up leaves it.
struct Want {
  // The name in brackets or before the '=' of --output; the first output is called "main" when its
  // server stands above the sections or on the command line.
  std::string name;
  // Compared for the other outputs only. The first one has no such field at the top level, so its
  // rows leave this empty.
  std::string where;  // "@:N": the config file's line N
  std::string host;
  int port;
  std::string mount;
  std::string user;
  std::string password;
  std::string stream_name;
  // Expected in two places, the shape the stream is made in and the identity announced at login.
  int bitrate;
  bool titles = true;
  bool is_public = true;
  AudioFormat format = AudioFormat::MPEG;
  // The default rate, channels and format are those of song.mp3, so a row mentions them only where
  // an output has a shape of its own.
  int rate = 44100;
  int channels = 2;
  std::string codec = "";
  bool tls = false;
  std::string ca_file = "";  // "@/NAME": in the test's folder
};

// Takes the parts one by one because they live in different places: for the first output in the
// CommandLine's own fields, for the others in an OutputSpec. This way both kinds go through the
// same checks.
void expect_output(const Want& want, const std::string& name, const Target& target, const std::string& password,
                   const StreamIdentity& identity, bool titles, const StreamShape& shape, const std::string& dir) {
  SCOPED_TRACE("output " + want.name);
  EXPECT_EQ(name, want.name);
  EXPECT_EQ(target.host, want.host);
  EXPECT_EQ(target.port, want.port);
  EXPECT_EQ(target.mount, want.mount);
  EXPECT_EQ(target.user, want.user);
  EXPECT_EQ(target.tls, want.tls);
  // "@/ca.pem" loses its '@' and gets the folder in front. An empty entry must stay empty, also
  // where the top names a CA file but the output does not use TLS.
  EXPECT_EQ(target.ca_file, want.ca_file.empty() ? "" : dir + want.ca_file.substr(1));
  EXPECT_EQ(password, want.password);
  EXPECT_EQ(identity.name, want.stream_name);
  EXPECT_EQ(identity.bitrate_kbps, want.bitrate);
  EXPECT_EQ(identity.is_public, want.is_public);
  EXPECT_EQ(titles, want.titles);
  EXPECT_EQ(shape.format, want.format);
  EXPECT_EQ(shape.sample_rate_hz, want.rate);
  EXPECT_EQ(shape.channels, want.channels);
  // Shape and identity are settled from one another, so each of bitrate, rate and channels is
  // checked on both sides; an output announced at one rate and made at another would fail here.
  EXPECT_EQ(shape.bitrate_kbps, want.bitrate);
  EXPECT_EQ(identity.sample_rate_hz, want.rate);
  EXPECT_EQ(identity.channels, want.channels);
  EXPECT_EQ(identity.content_type, content_type(want.format));
  EXPECT_EQ(identity.codec, want.codec);
}

// Each output gets what its section (or --output) gives, the top's settings
// (the command line's over the file's) where it gives none, and its shape
// settled beside the station's; the first output is in the top-level fields.
TEST_F(Outputs, SectionsAndOutputOptionsGiveEachOutputItsSettings) {
  // One start with several outputs: the config text, the arguments, and what the first output and
  // the others must come to.
  struct Row {
    const char* name;
    std::string text;               // the config file; empty: none
    std::vector<std::string> args;  // after the program's name
    Want first;
    std::vector<Want> others;
    // Lists the format each other output was told by name, in their order. It may be shorter than
    // the list of outputs: one without an entry here must have an empty name, even though its
    // shape has a format.
    std::vector<std::string> format_names = {};  // the others', as given or from the top
  };
  const std::string top = "playlist = tracks.txt\npassword-file = main.password\n";
  const std::string cache = "--cache=" + dir + "/cache";
  // A setting is looked for in the output's own section, then on the command line, then at the top
  // of the file. In the third row --name Given replaces Top for main and b, while a keeps its A.
  // For the user, one in the section's URL comes between: a takes the top's dj, b its URL's ops,
  // and c its own cc over the URL's ops. An --output has no section, so it takes the first
  // output's password, even when that came from the first section.
  const Row rows[] = {
      {"a server above the sections is output main",
       top + "server = h/live\nname = Top\ngenre = Jazz\nbitrate = 96\n"
             "[output backup]\nserver = b.example:8010/live\npassword-file = backup.password\nname = Backup\n",
       {"--config", "@"},
       {"main", "", "h", 8000, "/live", "source", "pw-main", "Top", 96},
       {{"backup", "@:7", "b.example", 8010, "/live", "source", "pw-backup", "Backup", 96}}},
      {"without one, the first section is the first output",
       top + "[output jazz]\nserver = https://radio.example/jazz\n"
             "[output mobile]\nserver = backup.example:8000/jazz-aac\npassword-file = backup.password\n"
             "format = aac\nbitrate = 48\n",
       {"--config", "@", "--convert", cache},
       {"jazz", "", "radio.example", 443, "/jazz", "source", "pw-main", "Torvane", 128, true, true,
        AudioFormat::MPEG, 44100, 2, "", true},
       {{"mobile", "@:5", "backup.example", 8000, "/jazz-aac", "source", "pw-backup", "Torvane", 48, true, true,
         AudioFormat::ADTS}},
       {"aac"}},
      {"the command line's options over the top's, not over a section's own",
       top + "server = h/live\nname = Top\n[output a]\nserver = h/a\nname = A\n[output b]\nserver = h/b\n",
       {"--config", "@", "--name", "Given"},
       {"main", "", "h", 8000, "/live", "source", "pw-main", "Given", 128},
       {{"a", "@:5", "h", 8000, "/a", "source", "pw-main", "A", 128},
        {"b", "@:8", "h", 8000, "/b", "source", "pw-main", "Given", 128}}},
      {"--output: the first output's password, the top's other settings",
       "", {"https://h/live", "-", dir + "/tracks.txt", "--password-file", dir + "/main.password", "--name", "N",
            "--private", "--no-titles", "--output", "m2=h:8010/m2", "--output=m3=https://u@h3/m3", "--ca-file",
            dir + "/ca.pem"},
       {"main", "", "h", 443, "/live", "source", "pw-main", "N", 128, false, false, AudioFormat::MPEG, 44100, 2, "",
        true, "@/ca.pem"},
       {{"m2", "--output", "h", 8010, "/m2", "source", "pw-main", "N", 128, false, false},
        {"m3", "--output", "h3", 443, "/m3", "u", "pw-main", "N", 128, false, false, AudioFormat::MPEG, 44100, 2, "",
         true, "@/ca.pem"}}},
      {"--output with the password argument",
       "", {"h/live", "pw", dir + "/tracks.txt", "--output", "b=h/b"},
       {"main", "", "h", 8000, "/live", "source", "pw", "Torvane", 128},
       {{"b", "--output", "h", 8000, "/b", "source", "pw", "Torvane", 128}}},
      {"--output beside sections, with the first section's password",
       "playlist = tracks.txt\n[output a]\nserver = h/a\npassword-file = backup.password\n",
       {"--config", "@", "--output", "b=h/b"},
       {"a", "", "h", 8000, "/a", "source", "pw-backup", "Torvane", 128},
       {{"b", "--output", "h", 8000, "/b", "source", "pw-backup", "Torvane", 128}}},
      {"flags: a section's yes and no over the top's",
       top + "server = h/live\nno-titles\nprivate\n"
             "[output a]\nserver = h/a\nno-titles = no\npublic = yes\n[output b]\nserver = h/b\n",
       {"--config", "@"},
       {"main", "", "h", 8000, "/live", "source", "pw-main", "Torvane", 128, false, false},
       {{"a", "@:6", "h", 8000, "/a", "source", "pw-main", "Torvane", 128, true, true},
        {"b", "@:10", "h", 8000, "/b", "source", "pw-main", "Torvane", 128, false, false}}},
      {"the user: the section's own, else its URL's, else the top's",
       top + "server = h/live\nuser = dj\n"
             "[output a]\nserver = h/a\n[output b]\nserver = http://ops@h/b\n[output c]\nserver = http://ops@h/c\n"
             "user = cc\n",
       {"--config", "@"},
       {"main", "", "h", 8000, "/live", "dj", "pw-main", "Torvane", 128},
       {{"a", "@:5", "h", 8000, "/a", "dj", "pw-main", "Torvane", 128},
        {"b", "@:7", "h", 80, "/b", "ops", "pw-main", "Torvane", 128},
        {"c", "@:9", "h", 80, "/c", "cc", "pw-main", "Torvane", 128}}},
      {"the top's CA file for the outputs over TLS",
       top + "ca-file = ca.pem\n[output a]\nserver = https://h/a\n[output b]\nserver = h/b\n",
       {"--config", "@"},
       {"a", "", "h", 443, "/a", "source", "pw-main", "Torvane", 128, true, true, AudioFormat::MPEG, 44100, 2, "",
        true, "@/ca.pem"},
       {{"b", "@:6", "h", 8000, "/b", "source", "pw-main", "Torvane", 128}}},
      {"the station's shape for what an output does not name, its own when converted",
       top + "server = h/live\nconvert\n"
             "[output low]\nserver = h/low\nsample-rate = 22050\nchannels = 1\nbitrate = 32\n"
             "[output opus]\nserver = h/opus\nformat = opus\n"
             "[output same]\nserver = h/same\nformat = mp3\n",
       {"--config", "@", cache},
       {"main", "", "h", 8000, "/live", "source", "pw-main", "Torvane", 128},
       {{"low", "@:5", "h", 8000, "/low", "source", "pw-main", "Torvane", 32, true, true, AudioFormat::MPEG, 22050, 1},
        {"opus", "@:10", "h", 8000, "/opus", "source", "pw-main", "Torvane", 128, true, true, AudioFormat::OGG_OPUS,
         48000, 2, "Opus"},
        {"same", "@:13", "h", 8000, "/same", "source", "pw-main", "Torvane", 128}},
       {"", "opus", "mp3"}},
      {"an output of the station's shape needs no --convert",
       top + "[output a]\nserver = h/a\nformat = mp3\nsample-rate = 44100\n[output b]\nserver = h/b\nchannels = 2\n",
       {"--config", "@"},
       {"a", "", "h", 8000, "/a", "source", "pw-main", "Torvane", 128},
       {{"b", "@:7", "h", 8000, "/b", "source", "pw-main", "Torvane", 128}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(run_config(row.text, row.args), RUN_PASSES) << out << err;
    // The path write_config gives the file, needed to turn "@:7" into the place the program
    // reports.
    std::string path = dir + "/station.conf";
    expect_output(row.first, line.output_name, line.target, line.password, line.identity, line.titles, line.shape,
                  dir);
    // Must hold before the loop, which indexes both lists.
    ASSERT_EQ(line.outputs.size(), row.others.size());
    for (std::size_t i = 0; i < row.others.size(); ++i) {
      const OutputSpec& spec = line.outputs[i];
      const Want& want = row.others[i];
      expect_output(want, spec.name, spec.target, spec.password, spec.identity, spec.titles, spec.shape, dir);
      // "--output" is compared as it stands: such an output has no line in a file to point at.
      std::string where = want.where[0] == '@' ? path + want.where.substr(1) : want.where;
      EXPECT_EQ(spec.where, where);
      // An index past the end of the row's list means that no format was named for this output.
      EXPECT_EQ(spec.format_name, i < row.format_names.size() ? row.format_names[i] : "");
    }
    EXPECT_EQ(out.find("pw-"), std::string::npos) << "no password is ever printed";
  }
}

// Several outputs are named at start, one line each after the stream's, the
// first included; one output prints what it always printed.
TEST_F(Outputs, EachOutputIsToldAtStartAndOneOutputAsAlways) {
  // The first section has no format and so takes the shape of the song; the second asks for AAC in
  // one channel, which needs the "convert" line.
  const std::string text =
      "playlist = tracks.txt\npassword-file = main.password\nconvert\n"
      "[output main]\nserver = https://radio.example/jazz\n"
      "[output mobile]\nserver = [::1]:8000/jazz-aac\nformat = aac\nchannels = 1\nbitrate = 48\n";
  ASSERT_EQ(run_config(text, {"--config", "@", "--cache", dir + "/cache"}), RUN_PASSES) << out << err;
  std::string stream = "Stream: MPEG audio, 44100 Hz, 2 channels, 128 kbit/s (from the first track; --format sets it)\n";
  // Everything from the stream's line to the end is compared, so an extra line would fail. The
  // address is told in full: port 443 appears though the config leaves it out, and the rate that
  // mobile does not name is the station's 44100 Hz.
  EXPECT_EQ(out.substr(out.find("Stream:")), stream +
                                                 "Output main: https://radio.example:443/jazz (MPEG audio, 44100 Hz, 2 channels)\n"
                                                 "Output mobile: [::1]:8000/jazz-aac (AAC (ADTS), 44100 Hz, 1 channel)\n");

  ASSERT_EQ(run_config("playlist = tracks.txt\npassword-file = main.password\nserver = h/live\n", {"--config", "@"}),
            RUN_PASSES);
  // The list holds the outputs after the first, so a station with one output has none in it, and
  // no "Output" line is printed.
  EXPECT_TRUE(line.outputs.empty());
  EXPECT_EQ(line.output_name, "main");
  EXPECT_EQ(out.substr(out.find("Stream:")), "Stream: MPEG audio, 44100 Hz, 2 channels, 128 kbit/s (from the first "
                                             "track; --format sets it)\n");

  // --check looks at the entries as the first output's stream would, and names no output:
  // one of another shape without --convert is no fault of the playlist's.
  std::string unconverted = text;
  // Takes out the 8 bytes of the "convert" line with its line end. The two outputs now differ in
  // shape with no means to convert between them.
  unconverted.replace(unconverted.find("convert\n"), 8, "");
  ASSERT_EQ(run_config(unconverted, {"--config", "@", "--check"}), RUN_PASSES) << out << err;
  EXPECT_TRUE(line.outputs.empty());
  EXPECT_EQ(line.output_name, "main");
  EXPECT_EQ(out.find("Output "), std::string::npos) << out;
  // The same text without --check must fail; that shows the run before passed because of --check
  // and not because the fault went unnoticed.
  EXPECT_EQ(run_config(unconverted, {"--config", "@"}), -1) << "but a start refuses it";
}

// Each fault of an output is refused at start with one line, after the
// config file's path and line where it has one.
TEST_F(Outputs, RefusesAnOutputsFaultWithItsLine) {
  // A fault and the line it must be reported with. The config file is passed by --config whenever
  // there is a text, so rows list only the arguments beyond that.
  struct Row {
    const char* name;
    std::string text;               // the config file; empty: none
    std::vector<std::string> args;  // after the program's name
    std::string message;            // the last line printed; "@" stands for the file's path, "%" for the folder
    // A password file's fault goes to standard error even when a config line stands before it; the
    // other messages go to standard output.
    bool on_error = false;          // on standard error
  };
  const std::string top = "playlist = tracks.txt\npassword-file = main.password\n";
  const std::string main = top + "server = h/live\n";
  const std::string AS_HTTP = "an output logs in over HTTP, as host[:port]/mount\n";
  // Shared by the rows whose output differs from the station in format, rate or channels; the part
  // before it says which of these it is and both values.
  const std::string NEEDS_CONVERT =
      ": an output of another format, rate or channels than the station's needs --convert (convert in the config file)\n";
  const std::string BAD_NAME = "invalid value for --output: NAME=SERVER, the NAME of 1 to 32 letters, digits, '-' or '_'\n";
  const std::string cache = "--cache=" + dir + "/cache";
  const Row rows[] = {
      {"a name twice", top + "[output a]\nserver = h/a\n[output a]\nserver = h/b\n", {},
       "@:5: a second [output a] section: the first is at line 3\n"},
      {"main beside the server above", main + "[output main]\nserver = h/other\n", {},
       "@:4: a second output named main: the server above the first [output NAME] line is output main\n"},
      {"no server of its own", main + "[output b]\nname = B\n", {},
       "@:4: [output b] has no server of its own: give it server = host[:port]/mount\n"},
      {"a legacy server", main + "[output b]\n\nserver = h:8001\n", {},
       "@:6: the server of [output b] is the legacy form (host[:port]): " + AS_HTTP},
      {"beside a legacy server above", top + "server = h:8001\n[output b]\nserver = h/b\n", {},
       "@:4: an output section beside the legacy login (host[:port]): every output logs in over HTTP, the server "
       "above the sections too (host[:port]/mount)\n"},
      {"a server it cannot read", main + "[output b]\nserver = h/\n", {},
       "@:5: invalid server address h/: the mount is missing after '/'\n"},
      {"the same mount as another", main + "[output b]\nserver = H:8000/live\n", {},
       "@:4: output b goes to the server and mount of output main (H:8000/live): one mount takes one source\n"},
      {"the same mount twice in sections", top + "[output a]\nserver = h/x\n[output b]\nserver = http://h:8000/x\n",
       {}, "@:5: output b goes to the server and mount of output a (h:8000/x): one mount takes one source\n"},
      {"a password file it cannot read", main + "[output b]\nserver = h/b\npassword-file = none\n", {},
       "@:6: Password file %/none cannot be read: No such file or directory\n", true},
      {"no password at all", "playlist = tracks.txt\n[output b]\nserver = h/b\n", {},
       "@:2: no password for output b: give password-file = in its section or above the first [output NAME] line\n"},
      {"the password itself", main + "[output b]\nserver = h/b\npassword = s3cret\n", {},
       "@:6: the password does not belong in a config file, which others may read: put it alone in a file of its own "
       "and name that as password-file\n"},
      {"an unknown name", main + "[output b]\nserver = h/b\nnmae = B\n", {},
       "@:6: unknown name in [output b]: nmae (an output takes server, user, password-file, ca-file, name, genre, "
       "url, description, public, bitrate, format, sample-rate, channels, no-titles)\n"},
      {"the station's setting", main + "[output b]\nserver = h/b\nloop\n", {},
       "@:6: loop is the station's, not one output's: it goes above the first [output NAME] line\n"},
      {"the station's playlist", main + "[output b]\nplaylist = tracks.txt\n", {},
       "@:5: playlist is the station's, not one output's: it goes above the first [output NAME] line\n"},
      {"output as a name", main + "output = b=h/b\n", {},
       "@:4: unknown name: output (an output of its own is a section: [output NAME])\n"},
      {"a bad bitrate", main + "[output b]\nserver = h/b\nbitrate = 0\n", {},
       "@:6: invalid value for bitrate: a whole number of kbit/s from 1 to 9999\n"},
      {"three channels", main + "[output b]\nserver = h/b\nchannels = 3\n", {},
       "@:6: invalid value for channels: a whole number of channels from 1 to 2\n"},
      {"no such format", main + "[output b]\nserver = h/b\n\nformat = wav\n", {},
       "@:7: invalid value for format: mp3, aac, vorbis, opus or flac\n"},
      {"a bad flag value", main + "[output b]\nserver = h/b\npublic = maybe\n", {},
       "@:6: invalid value for public: yes or no\n"},
      {"a bad user", main + "[output b]\nserver = h/b\nuser = a:b\n", {},
       "@:6: invalid source user: it must not be empty, nor hold ':' or control characters\n"},
      {"a CA file without TLS", main + "[output b]\nserver = h/b\nca-file = ca.pem\n", {},
       "@:6: ca-file needs an https:// server address\n"},
      {"a CA file it cannot read", main + "[output b]\nserver = https://h/b\nca-file = none.pem\n", {},
       "@:6: CA file %/none.pem cannot be read: No such file or directory\n"},
      {"a rate its format is not made at", main + "convert\n[output b]\nserver = h/b\nsample-rate = 96000\n", {cache},
       "@:5: invalid value for sample-rate: MP3 is made at 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or "
       "48000 Hz\n"},
      {"another format without --convert", main + "[output b]\nserver = h/b\nformat = aac\n", {},
       "@:4: output b is AAC (ADTS) and the station MPEG audio" + NEEDS_CONVERT},
      {"another rate without --convert", main + "[output b]\nserver = h/b\nsample-rate = 22050\n", {},
       "@:4: output b is at 22050 Hz and the station at 44100 Hz" + NEEDS_CONVERT},
      {"other channels without --convert", main + "[output b]\nserver = h/b\nchannels = 1\n", {},
       "@:4: output b has 1 channel and the station 2 channels" + NEEDS_CONVERT},
      {"--output without a NAME=", main, {"--output", "h/b"}, BAD_NAME},
      {"--output without a server", main, {"--output", "b="}, BAD_NAME},
      {"--output of a bad NAME", main, {"--output", "b.c=h/b"}, BAD_NAME},
      {"--output of a legacy server", main, {"--output", "b=h:8000"},
       "invalid value for --output: the server of output b is the legacy form (host[:port]): " + AS_HTTP},
      {"--output of a server it cannot read", main, {"--output", "b=http://h:0/b"},
       "invalid server address http://h:0/b: the port must be a number from 1 to 65535\n"},
      {"--output named as a section", main + "[output b]\nserver = h/b\n", {"--output", "b=h/c"},
       "invalid value for --output: a second output named b\n"},
      {"--output named main", "", {"h/live", "pw", list_path, "--output", "main=h/b"},
       "invalid value for --output: a second output named main\n"},
      {"--output to the first output's mount", "", {"h/live", "pw", list_path, "--output", "b=h:8000/live"},
       "--output: output b goes to the server and mount of output main (h:8000/live): one mount takes one source\n"},
      {"--output beside the legacy login", "", {"h:8001", "pw", list_path, "--output", "b=h/b"},
       "option --output needs an HTTP login as the first server (host[:port]/mount, http:// or https://): every output "
       "logs in over HTTP, and host[:port] is the legacy login\n"},
      {"--output of the top's rate, the first section's another, without --convert",
       top + "sample-rate = 44100\n[output a]\nserver = h/a\nsample-rate = 22050\n", {"--output", "b=h/b"},
       "--output: output b is at 44100 Hz and the station at 22050 Hz" + NEEDS_CONVERT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    // Put in front, so the options of a row follow the config file on the command line.
    if (!row.text.empty()) args.insert(args.begin(), {"--config", "@"});
    int status = run_config(row.text, args);
    EXPECT_EQ(status, -1) << out << err;
    std::string expected = row.message;
    // Replaces each '@' in turn, always searching from the start, which comes to an end as long as
    // the path put in holds no '@' itself. The '%' of the next line stands for the folder under
    // the same condition.
    for (std::size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, dir + "/station.conf");
    for (std::size_t at; (at = expected.find('%')) != std::string::npos;) expected.replace(at, 1, dir);
    const std::string& said = row.on_error ? err : out;
    // The size is tested before the subtraction below: the sizes are unsigned, and a shorter
    // output would give a huge start position and make substr throw.
    EXPECT_GE(said.size(), expected.size());
    if (said.size() >= expected.size()) {
      // Compares the end of the output alone. Depending on how far start-up came, the banner and
      // the playlist's line may stand before the message, but nothing may come after it.
      EXPECT_EQ(said.substr(said.size() - expected.size()), expected) << said;
    }
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out.find("Stream:"), std::string::npos) << "refused before anything is told";
  }
}

}  // namespace
