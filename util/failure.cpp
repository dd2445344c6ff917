/*
 * Copies a failure's text into the caller's string, so the view needn't outlive the call.
 */
#include "util/failure.h"

bool fail(std::string* reason, std::string_view text) {
  if (reason != nullptr) reason->assign(text);
  return false;
}
