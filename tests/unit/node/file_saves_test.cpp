#include "node/file_saves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "node_test_util.h"
#include "util/files.h"

namespace {

struct Write {
  std::string file;
  bool ok;
  int error;
  std::string line;  // what record returns for it
};

TEST(FileSaves, OneLinePerChangeOfState) {
  const std::vector<std::vector<Write>> cases = {
      // successes say nothing, however many
      {{"chain.dat", true, 0, ""}, {"chain.dat", true, 0, ""}},
      // a lasting failure is told once, its end once
      {{"chain.dat", false, ENOSPC, "cannot write chain.dat: No space left on device"},
       {"chain.dat", false, ENOSPC, ""},
       {"chain.dat", false, ENOSPC, ""},
       {"chain.dat", true, 0, "chain.dat written again"},
       {"chain.dat", true, 0, ""},
       {"chain.dat", false, ENOSPC, "cannot write chain.dat: No space left on device"}},
      // a new reason is a new state
      {{"peers.dat", false, EISDIR, "cannot write peers.dat: Is a directory"},
       {"peers.dat", false, EACCES, "cannot write peers.dat: Permission denied"},
       {"peers.dat", false, EACCES, ""}},
      // files are tracked apart: one failing says nothing about another
      {{"chain.dat", false, EROFS, "cannot write chain.dat: Read-only file system"},
       {"mempool.dat", true, 0, ""},
       {"mempool.dat", false, EROFS, "cannot write mempool.dat: Read-only file system"},
       {"chain.dat", true, 0, "chain.dat written again"},
       {"mempool.dat", false, EROFS, ""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    FileSaves saves;
    for (size_t k = 0; k < cases[i].size(); ++k) {
      const Write& w = cases[i][k];
      EXPECT_EQ(saves.record(w.file, w.ok, w.error), w.line) << "case " << i << ", write " << k;
    }
  }
}

// The reason in the line must be the write's own, from whichever step failed: the atomic write's clean-up must not
// replace it.
TEST(FileSaves, ReasonOfARealFailedWrite) {
  struct Case {
    const char* what;
    int (*spoil)();  // makes the next write of "chain.dat" fail
    int (*mend)();
    std::string line;
  } cases[] = {
      {"rename over a folder", [] { return mkdir("chain.dat", 0755); }, [] { return rmdir("chain.dat"); },
       "cannot write chain.dat: Is a directory"},
      {"write to a full device", [] { return symlink("/dev/full", "chain.dat.tmp"); },
       [] { return unlink("chain.dat.tmp"); }, "cannot write chain.dat: No space left on device"},
  };
  for (const Case& c : cases) {
    ScratchWorkingFolder dir;
    FileSaves saves;
    ASSERT_EQ(c.spoil(), 0) << c.what;
    errno = 0;
    const bool ok = write_file_atomic("chain.dat", {1, 2, 3});
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(saves.record("chain.dat", ok, errno), c.line) << c.what;
    struct stat st;
    EXPECT_NE(lstat("chain.dat.tmp", &st), 0) << c.what << ": the temporary file must not stay behind";

    c.mend();  // the failed write may have mended it already (the symlink is removed as the temporary file)
    const bool again = write_file_atomic("chain.dat", {1, 2, 3});
    EXPECT_EQ(saves.record("chain.dat", again, errno), "chain.dat written again") << c.what;
  }
}

}  // namespace
