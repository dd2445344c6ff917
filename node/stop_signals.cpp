#include "node/stop_signals.h"

#include <signal.h>

namespace {

volatile sig_atomic_t stop_signal = 0;

extern "C" void note_stop_signal(int sig) {
  if (stop_signal != 0) {
    // Asked again: the default action ends the process as soon as this handler returns (the signal is blocked
    // until then).
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  stop_signal = sig;
}

}  // namespace

StopSignals::StopSignals() {
  stop_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  // Both blocked while either is handled, so a second one is always handled after the first has been recorded.
  sigemptyset(&sa.sa_mask);
  for (int sig : SIGNALS) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) {
    if (::sigaction(SIGNALS[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
    replaced_[i] = ::sigaction(SIGNALS[i], &sa, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (int i = 0; i < 2; ++i) {
    if (replaced_[i]) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
  }
}

int StopSignals::requested() const { return stop_signal; }
