#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>

bool random_bytes(uint8_t* out, size_t n) {
  // getrandom may return fewer bytes than asked (large requests, or a signal mid-way), so keep asking until
  // everything is filled; EINTR just means try again.
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}
