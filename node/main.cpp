#include <string>
#include <vector>

#include "node/startup.h"
#include "wallet/process_secrets.h"

int main(int argc, char** argv) {
  // Before the mining wallet is unlocked: a crash must not write its seed and passphrase into a core file.
  forbid_core_dumps();
  std::vector<std::string> args(argv + 1, argv + argc);
  // run_node has joined every thread it started, so the process ends as any other program does.
  return run_node(args);
}
