// A window on a file still being written: it waits for the bytes it is to
// hold, never takes a part not yet written for the end, and finds the end
// once the writer says it has ended.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(GrowingFile, WindowWaitsForWrittenBytesAndEndsWhenTheWriterDoes) {
  std::string folder = testing::TempDir() + "growing_test_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  std::string path = folder + "/track";
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  std::vector<unsigned char> whole(200000);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<unsigned char>(i * 7 + i / 251);
  GrowingFile growing;
  // The first piece is there before the window opens; the rest comes in
  // pieces, slower than the reader asks for them.
  ASSERT_EQ(write(out, whole.data(), 1000), 1000);
  std::thread writer([&] {
    for (std::size_t at = 1000; at < whole.size(); at += 9000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      std::size_t length = std::min<std::size_t>(9000, whole.size() - at);
      ASSERT_EQ(write(out, whole.data() + at, length), static_cast<ssize_t>(length));
    }
    growing.ended.store(true);
  });
  FileWindow window;
  ASSERT_GE(open_growing_window(path.c_str(), 16 * 1024, &growing, &window), 0);
  std::vector<unsigned char> read;
  std::int64_t pos = 0;
  // As a walk reads: hold what the next unit needs, take it, go on.
  while (pos < window.size) {
    hold_window(&window, pos, pos, 700);
    std::int64_t end = std::min(window_end(window), window.size);
    if (pos >= end) break;
    std::int64_t take = std::min<std::int64_t>(700, end - pos);
    read.insert(read.end(), window.data.begin() + (pos - window.start), window.data.begin() + (pos - window.start + take));
    pos += take;
  }
  writer.join();
  EXPECT_EQ(window.size, static_cast<std::int64_t>(whole.size()));
  EXPECT_TRUE(read == whole) << "read " << read.size() << " of " << whole.size() << " bytes";
  close_window(&window);
  close(out);
  std::filesystem::remove_all(folder);
}

}  // namespace
