/*
 * Makes, enters, leaves and removes the tests' scratch folders. The working-folder destructor runs
 * before its base's, so the process has left the folder by the time it is removed.
 */
#include "tests/unit/scratch_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "util/files.h"

namespace {

// The failed call's errno, read before building the message can change it.
std::runtime_error failure(const char* what, const std::string& name) {
  const std::string reason = std::strerror(errno);
  return std::runtime_error(what + (" " + name) + ": " + reason);
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& tag) {
  std::string name = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in name itself, so path_ is taken only afterwards.
  if (::mkdtemp(name.data()) == nullptr) throw failure("cannot make the scratch folder", name);
  path_ = name;
}

ScratchFolder::~ScratchFolder() {
  std::error_code error;
  // The error_code overload reports failure without throwing out of a destructor.
  std::filesystem::remove_all(path_, error);
  if (error) ADD_FAILURE() << "cannot remove the scratch folder " << path_ << ": " << error.message();
}

ScratchWorkingFolder::ScratchWorkingFolder(const std::string& tag) : ScratchFolder(tag) {
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) throw failure("cannot read the working directory to enter", path());
  previous_ = here;
  // A throw here still removes the new folder, because the base is already constructed and its
  // destructor runs.
  if (::chdir(path().c_str()) != 0) throw failure("cannot enter the scratch folder", path());
}

ScratchWorkingFolder::~ScratchWorkingFolder() {
  if (::chdir(previous_.c_str()) != 0) {
    std::fprintf(stderr, "cannot go back to the working directory %s: %s\n", previous_.c_str(), std::strerror(errno));
    std::abort();
  }
}

std::vector<uint8_t> ScratchFolderTest::read(const std::string& p) {
  std::vector<uint8_t> out;
  // A failed read does not end the test here; the caller still gets out.
  EXPECT_TRUE(read_whole_file(p, &out)) << p;
  return out;
}
