// Waiting for an event of the simulated machine: a condition polled until it holds or a bound
// of real time has passed (the stand-ins' threads make it happen; the clock may run fast).
#pragma once

#include <chrono>
#include <thread>

namespace vorn::sim {

// True once |done| held; false when it still did not after |seconds| of real time.
template <class F>
bool WaitReal(F&& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace vorn::sim
