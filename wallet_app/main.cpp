#include <cstdlib>

#include "chain/params.h"
#include "wallet_app/commands.h"

int main(int argc, char** argv) {
  select_network(std::getenv("QUORIX_NET"));
  return run_wallet(argc, argv);
}
