#pragma once
// The simulator as the benchmarks start it.
#include <cstdint>
#include <memory>

#include "gateway_sim.h"

namespace tembrel::bench {

// A running simulator on 127.0.0.1 (a free port) for a benchmark, keeping
// only its last requests; none when it cannot start.
inline std::unique_ptr<tembrel::sim::GatewaySim> StartBenchSim(
    uint16_t points = 512, tembrel::sim::InputPattern pattern = tembrel::sim::InputPattern::kFixed) {
  tembrel::sim::SimConfig config;
  config.port = 0;
  config.running = true;
  config.points = points;
  config.recordLimit = 64;
  config.pattern = pattern;
  auto sim = std::make_unique<tembrel::sim::GatewaySim>(config);
  if (!sim->Start()) return nullptr;
  return sim;
}

}  // namespace tembrel::bench
