// The writer behind in-place file updates: it never creates a file, writes where it is told, and its stamp tells
// an in-place change from a replacement.
#include "util/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(SystemFileWriter, WritesInPlaceOnlyIntoExistingFilesAndStampsFollowEveryChange) {
  std::string tmpl = (fs::temp_directory_path() / "util_files_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string name = tmpl + "/f.dat";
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

  fs::create_directory(tmpl + "/folder");
  EXPECT_FALSE(io.stamp(tmpl + "/folder", &none));
  EXPECT_FALSE(io.write_at(tmpl + "/folder", 0, abc, 3));
  fs::remove_all(tmpl);
}

}  // namespace
