#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <string>

#include "pacing/test_audio.h"

namespace {

// The pattern repeats only after 253 bytes (7 and 253 share no factor), so a read shifted by less
// shows up as a mismatch.
std::string numbered_bytes(int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data.push_back(static_cast<char>(i * 7 % 253));
  return data;
}

std::string held(const FileWindow& window) {
  return std::string(window.data.begin(), window.data.end());
}

TEST(FileWindow, SlidesOverTheFileHoldingNoMoreThanItsBound) {
  const std::string data = numbered_bytes(10000);
  const std::string path = test_audio::write_file("window.bin", data);
  for (std::int64_t capacity : {16, 999, 4096, 20000}) {
    SCOPED_TRACE(capacity);
    FileWindow window;
    ASSERT_EQ(open_window(path.c_str(), capacity, &window), 10000);
    EXPECT_EQ(held(window), data.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(capacity, 10000))));
    // Forward by odd steps (keeping what overlaps), then back to the start.
    for (std::int64_t step : {std::int64_t{5}, capacity / 2 + 3, capacity + 1, std::int64_t{9990},
                              std::int64_t{0}}) {
      // At capacity 20000 the second step is 10003 and becomes 10000, where an empty window is
      // expected.
      std::int64_t from = std::min<std::int64_t>(step, 10000);
      std::int64_t end = slide_window(&window, from);
      EXPECT_EQ(window.start, from);
      EXPECT_EQ(end, std::min<std::int64_t>(from + capacity, 10000));
      EXPECT_EQ(held(window), data.substr(static_cast<std::size_t>(from),
                                          static_cast<std::size_t>(end - from)));
      EXPECT_LE(window.data.capacity(), static_cast<std::size_t>(std::max<std::int64_t>(capacity, 16)));
    }
    close_window(&window);
    close_window(&window);
    EXPECT_EQ(window.descriptor, -1);
  }
}

TEST(FileWindow, FileCutWhileReadEndsAtItsDataAndOneGrownAtItsSizeAtOpen) {
  const std::string data = numbered_bytes(10000);
  const std::string path = test_audio::write_file("changing.bin", data);
  FileWindow window;
  ASSERT_EQ(open_window(path.c_str(), 4096, &window), 10000);

  // Grown: what was appended after the open is never read.
  {
    int out = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, "appended", 8), 8);
    close(out);
  }
  EXPECT_EQ(slide_window(&window, 8000), 10000);
  EXPECT_EQ(held(window), data.substr(8000));
  // Leaves only the last 10 bytes held, so the slide to 5000 below has to read from the cut file.
  EXPECT_EQ(slide_window(&window, 9990), 10000);

  // Cut: the data ends where the file now ends, and nothing past it is had.
  ASSERT_EQ(truncate(path.c_str(), 6000), 0);
  EXPECT_EQ(slide_window(&window, 5000), 6000);
  EXPECT_EQ(window.size, 6000);
  EXPECT_EQ(held(window), data.substr(5000, 1000));
  // 7000 lies past the lowered size, so the start is clamped to 6000 and nothing is held.
  EXPECT_EQ(slide_window(&window, 7000), 6000);
  EXPECT_TRUE(window.data.empty());
  close_window(&window);
}

// A read that fails (a share gone: EIO, ESTALE) ends the data as a cut does,
// and the window keeps why, so that its end is not taken for the file's; a
// cut alone leaves no error.
TEST(FileWindow, FailedReadEndsTheDataAndKeepsItsReason) {
  const std::string data = numbered_bytes(10000);
  const std::string path = test_audio::write_file("failing.bin", data);
  FileWindow window;
  ASSERT_EQ(open_window(path.c_str(), 4096, &window), 10000);
  EXPECT_EQ(window.error, 0);
  ASSERT_EQ(truncate(path.c_str(), 6000), 0);
  EXPECT_EQ(slide_window(&window, 5000), 6000);
  EXPECT_EQ(window.error, 0) << "a file cut shorter is no failed read";
  // A descriptor open for writing alone fails every read with EBADF.
  int write_only = open(path.c_str(), O_WRONLY);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(dup2(write_only, window.descriptor), 0);
  close(write_only);
  EXPECT_EQ(slide_window(&window, 1000), 1000);
  EXPECT_TRUE(window.data.empty());
  EXPECT_EQ(window.size, 1000);
  EXPECT_EQ(window.error, EBADF);
  close_window(&window);
  EXPECT_EQ(window.error, 0);
}

TEST(FileWindow, OnlyRegularFilesOpen) {
  FileWindow window;
  // The folder and the device can be opened for reading; it is the type from fstat that refuses
  // them.
  for (const char* path : {"/nonexistent/file.mp3", "/tmp", "/dev/null"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(open_window(path, 4096, &window), -1);
    EXPECT_EQ(window.descriptor, -1);
  }
  const std::string empty = test_audio::write_file("empty.bin", "");
  EXPECT_EQ(open_window(empty.c_str(), 4096, &window), 0);
  EXPECT_TRUE(window.data.empty());
  close_window(&window);
}

}  // namespace
