#pragma once
// The one way tests wait: poll a condition with short yields until it holds
// or the deadline passes.
#include <chrono>
#include <functional>
#include <thread>

namespace tembrel::test {

inline bool WaitUntil(std::function<bool()> cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (int round = 0;; ++round) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // A few bare yields catch the quick cases, then a millisecond at a time
    // so that a long wait does not hold a CPU.
    if (round < 16)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tembrel::test
