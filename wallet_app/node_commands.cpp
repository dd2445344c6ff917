// The commands that need a running node, and the menu, arrive with the node client; until then they show the
// usage text like any command this program cannot run.
#include "wallet_app/commands.h"

int cmd_transfer(const Args&) { return print_usage(); }

int cmd_dashboard(const Args&) { return print_usage(); }

int run_menu() { return print_usage(); }
