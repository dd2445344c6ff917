// Shared fixture pieces for the node's unit tests: regtest parameters and a scratch folder that becomes the working
// directory (the node writes chain.dat, mempool.dat and peers.dat there).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "chain/params.h"
#include "tests/network.h"

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/kalto-node-unit-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
    char cwd[4096];
    old_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ~ScratchDir() {
    if (chdir(old_.c_str()) != 0) std::abort();
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, old_;
};

inline void use_regtest() { select_network("regtest"); }
