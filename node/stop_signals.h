// SIGINT and SIGTERM as the node's request to stop. While a StopSignals lives, the first of them only records the
// request (requested() says which; the process goes on and stops in order); any later one, during the stop, ends
// the process at once as that signal does by default, for a user who will not wait. A signal the process was
// started ignoring stays ignored. At most one instance at a time; the destructor puts back the dispositions it
// replaced (a signal after that has its previous effect).
#pragma once

#include <csignal>

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that asked for the stop; 0 while none has.
  int requested() const;

 private:
  static constexpr int SIGNALS[] = {SIGINT, SIGTERM};
  struct sigaction previous_[2] {};
  bool replaced_[2] = {false, false};
};
