#include <cstdlib>

#include "chain/params.h"
#include "wallet/process_secrets.h"
#include "wallet_app/commands.h"
#include "wallet_app/console.h"

int main(int argc, char** argv) {
  // Before any secret exists: Ctrl+\ at a passphrase prompt must not write the seed and passphrase into a core.
  forbid_core_dumps();
  take_passphrase_from_environment();
  return run_wallet(network_for(std::getenv("QUORIX_NET")), argc, argv);
}
