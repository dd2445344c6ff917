// Proof-of-work memory that could not be had, for the tests of what runs when memory is short: without_memory<T>
// builds a T (a PowScratchpad or PowLanes) while every scratchpad allocation fails as it does when memory runs out,
// so the T holds none. The failure is simulated only while that one T is built: whatever comes after, also after a
// constructor that throws, allocates normally.
#pragma once

#include <utility>

#include "crypto/pow.h"

template <typename T, typename... Args>
T without_memory(Args&&... args) {
  struct Simulation {
    Simulation() { pow_detail::simulate_allocation_failure(true); }
    ~Simulation() { pow_detail::simulate_allocation_failure(false); }
  } simulation;
  return T(std::forward<Args>(args)...);
}
