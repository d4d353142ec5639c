#pragma once
// An input that changes at a random moment of each period, and when its
// change arrived at the far end (an MQTT message, a server-sent event): the
// latency benchmarks' common loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim.h"

namespace tembrel::bench {

// The value last seen at the far end and when, noted by its receiving thread.
class Arrivals {
 public:
  using Clock = std::chrono::steady_clock;
  void Note(std::string value, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    last_ = std::move(value);
    at_ = at;
    seen_.notify_all();
  }
  bool WaitFor(const std::string& value) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, std::chrono::seconds(20), [&] { return last_ == value; });
  }
  Clock::time_point At() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_;
  std::string last_;
  Clock::time_point at_;
};

// Each iteration toggles input point 0 at a random moment of the period and
// waits until the far end shows it (shown(on): the value it then shows):
// the delays over the period; none once a change never arrived (the state's
// error is then failure).
inline std::vector<double> ToggleLatencies(benchmark::State& state, sim::GatewaySim& sim, int periodMs,
                                           Arrivals& arrivals, const std::function<std::string(bool)>& shown,
                                           const char* failure) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> offsetUs(0, periodMs * 1000);
  std::vector<double> ratios;
  bool on = false;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(offsetUs(random)));  // a random moment in the period
    on = !on;
    const auto changed = Arrivals::Clock::now();
    sim.SetInputs({uint8_t(on ? 1 : 0)});
    if (!arrivals.WaitFor(shown(on))) {
      state.SkipWithError(failure);
      return {};
    }
    ratios.push_back(std::chrono::duration<double, std::milli>(arrivals.At() - changed).count() / periodMs);
  }
  return ratios;
}

}  // namespace tembrel::bench
