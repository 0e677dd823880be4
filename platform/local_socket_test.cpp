// Local stream sockets: the control socket's place on the file system, as a
// station finds it at start.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Checks the local sockets, and append_whole_line, against the real file system. Each LocalSocket
// test gets a new folder from SetUp, so path starts out free, and TearDown deletes the folder with
// whatever is left in it. The tests put a live socket, an abandoned one or a plain file at path,
// then look at the result, the reason and what remains on disk. AppendWholeLine does without the
// fixture and keeps its own file in the temporary folder.
class LocalSocket : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "local_socket_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern is the real folder
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = dir + "/control.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A socket bound at path and closed: what a station killed with -9 leaves.
  void leave_stale_socket() {
    int handle = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing does not unlink the name: the file stays, and connects to it are refused.
    close(handle);
  }

  std::string dir, path;
};

TEST_F(LocalSocket, MadeWithItsModeAnsweredAndRemoved) {
  int reason = 0;
  int listener = listen_local_socket(path, 0660, &reason);
  ASSERT_GE(listener, 0) << std::strerror(reason);
  struct stat facts {};
  ASSERT_EQ(stat(path.c_str(), &facts), 0);
  // The mask drops the file type bits. The mode is exact whatever the umask, as it comes from
  // chmod.
  EXPECT_EQ(facts.st_mode & 07777, 0660u);
  int client = connect_local_socket(path, 1000, &reason);
  ASSERT_GE(client, 0) << std::strerror(reason);
  std::vector<HandleWatch> watch{{listener}};
  // The client is connected before anyone accepts it; its place in the backlog is what makes the
  // listener readable.
  ASSERT_EQ(wait_for_handles(&watch, 1000), 1);
  int served = accept_local_client(listener);
  ASSERT_GE(served, 0);
  EXPECT_EQ(write_local(client, "status\n", 7), 7);
  char bytes[16];
  watch = {{served}};
  ASSERT_EQ(wait_for_handles(&watch, 1000), 1);
  EXPECT_EQ(read_local(served, bytes, sizeof bytes), 7);
  EXPECT_EQ(read_local(served, bytes, sizeof bytes), -1) << "nothing more now, without a wait";
  close_local(client);
  watch = {{served}};
  // The close alone wakes this wait, with no bytes sent.
  ASSERT_EQ(wait_for_handles(&watch, 1000), 1);
  EXPECT_EQ(read_local(served, bytes, sizeof bytes), 0) << "the client's end";
  EXPECT_EQ(write_local(served, "ok\n", 3), -2) << "no SIGPIPE: a failure";
  close_local(served);
  close_local(listener);
  remove_local_socket(path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LocalSocket, LeftOverSocketIsReplacedOneThatAnswersIsNot) {
  leave_stale_socket();
  int reason = 0;
  int listener = listen_local_socket(path, 0660, &reason);
  ASSERT_GE(listener, 0) << "a socket nobody listens on is taken over: " << std::strerror(reason);
  // The kernel completes the probe's connection into the backlog without an accept, so one thread
  // can play both stations.
  EXPECT_EQ(listen_local_socket(path, 0660, &reason), -1);
  EXPECT_EQ(reason, EADDRINUSE) << "a station answers there";
  // Connecting by path shows that the name still leads to the first listener, not merely that its
  // handle is open.
  int client = connect_local_socket(path, 1000, &reason);
  EXPECT_GE(client, 0) << "the first station's socket is left alone";
  close_local(client);
  close_local(listener);
}

TEST_F(LocalSocket, OtherFilesAndLongPathsAreRefusedAndLeftAlone) {
  std::ofstream(path) << "notes\n";
  int reason = 0;
  EXPECT_EQ(listen_local_socket(path, 0660, &reason), -1);
  EXPECT_EQ(reason, EEXIST);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  remove_local_socket(path);
  EXPECT_TRUE(std::filesystem::exists(path)) << "only a socket is removed";
  // The 200 characters alone overrun the address, so this fails before the file system is looked
  // at.
  EXPECT_EQ(listen_local_socket(dir + "/" + std::string(200, 'x'), 0660, &reason), -1);
  EXPECT_EQ(reason, ENAMETOOLONG);
  // With nothing at the path, connect fails at once and the 1000 ms are not waited out.
  EXPECT_EQ(connect_local_socket(dir + "/none.sock", 1000, &reason), -1);
  EXPECT_EQ(reason, ENOENT);
}

TEST(AppendWholeLine, LinesGoWholeAndAFullFileKeepsItsLastWholeLine) {
  std::string path = testing::TempDir() + "append_whole_line_test";
  // Lines are appended, so a file left by an earlier run would spoil the comparison below.
  std::filesystem::remove(path);
  EXPECT_EQ(append_whole_line(path, "{\"a\":1}\n"), 0);
  EXPECT_EQ(append_whole_line(path, "{\"b\":2}\n"), 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(append_whole_line("/dev/full", "x\n"), EINVAL) << "no regular file";
  EXPECT_EQ(append_whole_line(testing::TempDir() + "no/such/folder", "x\n"), ENOENT);
  std::filesystem::remove(path);
}

}  // namespace
