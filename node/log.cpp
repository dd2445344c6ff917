/*
 * Prints each message to standard output behind a local time stamp, flushing so that piped output
 * appears immediately.
 */
#include "node/log.h"

#include <cstdio>
#include <ctime>

void log_line(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::printf("[%s] %s\n", stamp, text.c_str());
  std::fflush(stdout);
}
