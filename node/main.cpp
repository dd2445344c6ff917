#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "node/startup.h"
#include "wallet/process_secrets.h"

int main(int argc, char** argv) {
  // Before the mining wallet is unlocked: a crash must not write its seed and passphrase into a core file.
  forbid_core_dumps();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = run_node(args);
  // Detached threads may still be inside the shared state; end the process without running static destructors
  // under their feet.
  std::fflush(stdout);
  std::_Exit(status);
}
