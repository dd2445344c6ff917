#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "node/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = run_node(args);
  // Detached threads may still be inside the shared state; end the process without running static destructors
  // under their feet.
  std::fflush(stdout);
  std::_Exit(status);
}
