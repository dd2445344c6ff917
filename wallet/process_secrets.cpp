#include "wallet/process_secrets.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/bytes.h"
#include "wallet/wallet_file.h"

void forbid_core_dumps() {
  const struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool take_environment_secret(const char* name, std::string* value) {
  const size_t name_len = std::strlen(name);
  // A process may be started with the same name twice; getenv would take the first, and every one is wiped.
  std::vector<char*> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, name_len) == 0 && (*e)[name_len] == '=') entries.push_back(*e);
  }
  if (entries.empty()) return false;
  wipe_string(*value);
  append_secret(*value, entries.front() + name_len + 1);
  // unsetenv only drops the pointers; the text stays where the kernel shows it until it is overwritten.
  ::unsetenv(name);
  for (char* entry : entries) secure_wipe(entry, std::strlen(entry));
  return true;
}

void scrub_argument(char* arg) { secure_wipe(arg, std::strlen(arg)); }
