#include <cstdlib>

#include "chain/params.h"
#include "wallet_app/commands.h"

int main(int argc, char** argv) {
  return run_wallet(network_for(std::getenv("QUORIX_NET")), argc, argv);
}
