// The writer behind in-place file updates: it never creates a file, writes where it is told, and its stamp tells
// an in-place change from a replacement.
#include "util/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/unit/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(SystemFileWriter, WritesInPlaceOnlyIntoExistingFilesAndStampsFollowEveryChange) {
  const ScratchFolder folder("util_files");
  const std::string name = folder.file("f.dat");
  FileWriter& io = system_file_writer();
  const uint8_t abc[] = {'a', 'b', 'c'};

  EXPECT_FALSE(io.write_at(name, 0, abc, 3));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(io.sync(name));
  EXPECT_EQ(errno, ENOENT);
  FileStamp none;
  EXPECT_FALSE(io.stamp(name, &none));
  EXPECT_FALSE(fs::exists(name));

  ASSERT_TRUE(io.replace(name, {1, 2, 3, 4}));
  FileStamp first;
  ASSERT_TRUE(io.stamp(name, &first));
  EXPECT_EQ(first.size, 4u);
  // Over the middle and past the end: the file keeps its other bytes and grows.
  ASSERT_TRUE(io.write_at(name, 2, abc, 3));
  ASSERT_TRUE(io.sync(name));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(read_whole_file(name, &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 'a', 'b', 'c'}));
  FileStamp grown;
  ASSERT_TRUE(io.stamp(name, &grown));
  EXPECT_EQ(grown.inode, first.inode);
  EXPECT_EQ(grown.size, 5u);
  // The same bytes put down by a replacement are another file.
  ASSERT_TRUE(io.replace(name, bytes));
  FileStamp replaced;
  ASSERT_TRUE(io.stamp(name, &replaced));
  EXPECT_NE(replaced, grown);
  EXPECT_EQ(replaced.size, 5u);

  // A cut keeps the first bytes and is a change of the same file; it never grows one or makes one.
  ASSERT_TRUE(io.truncate(name, 2));
  ASSERT_TRUE(read_whole_file(name, &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
  FileStamp cut;
  ASSERT_TRUE(io.stamp(name, &cut));
  EXPECT_EQ(cut.inode, replaced.inode);
  EXPECT_EQ(cut.size, 2u);
  EXPECT_FALSE(io.truncate(name, 3));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(io.truncate(folder.file("missing"), 0));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(folder.file("missing")));

  fs::create_directory(folder.file("folder"));
  EXPECT_FALSE(io.stamp(folder.file("folder"), &none));
  EXPECT_FALSE(io.write_at(folder.file("folder"), 0, abc, 3));
}

// The exclusive lock of an in-place change and the shared lock of whole-file reads keep each other out: the writer
// never waits (it is refused while someone reads), a reader waits for the writer, but not for ever.
TEST(SystemFileWriter, ReadsWaitForAnInPlaceChangeAndAChangeIsRefusedWhileSomeoneReads) {
  const ScratchFolder folder("util_files");
  const std::string name = folder.file("f.dat");
  FileWriter& io = system_file_writer();
  EXPECT_FALSE(io.lock(name));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(io.replace(name, {1, 2, 3}));

  ASSERT_TRUE(io.lock(name));
  EXPECT_FALSE(io.lock(name));  // one holder per name
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint8_t four = 4;
    io.write_at(name, 3, &four, 1);
    io.unlock(name);
  });
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(read_whole_file(name, &bytes));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
  writer.join();

  const int reader = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  EXPECT_FALSE(io.lock(name));
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(reader);
  ASSERT_TRUE(io.lock(name));

  // A lock held for longer than a reader waits: the read goes ahead without it.
  const auto stuck = Clock::now();
  ASSERT_TRUE(read_whole_file(name, &bytes));
  EXPECT_GE(Clock::now() - stuck, std::chrono::milliseconds(READ_LOCK_WAIT_MS));
  EXPECT_EQ(bytes.size(), 4u);
  io.unlock(name);
}

}  // namespace
