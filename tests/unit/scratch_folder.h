// Scratch folders for the unit tests: a fresh folder under the system's temporary folder that goes, with all it
// holds, when its owner does. A folder that cannot be made throws std::runtime_error, which GoogleTest reports as a
// failure of the test that asked, so no test ever writes into, or removes, a folder it did not make.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

class ScratchFolder {
 public:
  // tag begins the folder's name, so a folder left behind by a killed test names the tests that made it.
  explicit ScratchFolder(const std::string& tag = "kalto-unit");
  // A folder that cannot be removed fails the current test rather than being left without a word.
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  // The file name in the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A scratch folder that is the working directory while it lives, for code that writes its files there; the
// working directory before comes back when it goes. A working directory that cannot be entered throws; one that
// cannot be restored stops the process, as every later test would run in the wrong folder.
class ScratchWorkingFolder : public ScratchFolder {
 public:
  explicit ScratchWorkingFolder(const std::string& tag = "kalto-unit");
  ~ScratchWorkingFolder();

 private:
  std::string previous_;
};

// A fresh scratch folder per test: dir names it, path(name) a file in it. The folder goes after the derived
// fixture's members, so files they hold open are closed by then.
class ScratchFolderTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.file(name); }
  // The whole file p, failing the test when it cannot be read.
  static std::vector<uint8_t> read(const std::string& p);

  ScratchFolder scratch_;  // before dir, which is read from it
  const std::string dir = scratch_.path();
};
