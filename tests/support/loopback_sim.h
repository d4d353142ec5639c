#pragma once
// The simulator as the tests run it: on a loopback address, started, with
// faults made in one line.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "gateway_sim.h"
#include "make_fault.h"

namespace tembrel::test {

// A configuration on 127.0.0.1 at a free port.
inline sim::SimConfig Loopback(sim::SimConfig config = {}) {
  config.host = "127.0.0.1";
  config.port = 0;
  return config;
}

enum class SimPort {
  kFree,     // 127.0.0.1 at a free port
  kGateway,  // the gateway port 10001 on an address 127.a.b.c of its own, for
             // clients that build an address with no port
};

// A started simulator; a failure to start is a test failure (the simulator is
// still given, not started).
inline std::unique_ptr<sim::GatewaySim> StartLoopbackSim(sim::SimConfig config = {}, SimPort port = SimPort::kFree) {
  if (port == SimPort::kFree) {
    auto sim = std::make_unique<sim::GatewaySim>(Loopback(std::move(config)));
    EXPECT_TRUE(sim->Start()) << sim->Error();
    return sim;
  }
  std::random_device seed;
  std::mt19937 random(seed());
  std::unique_ptr<sim::GatewaySim> sim;
  for (int attempt = 0; attempt < 50; ++attempt) {
    config.host = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256) + "." +
                  std::to_string(1 + random() % 250);
    config.port = 10001;
    sim = std::make_unique<sim::GatewaySim>(config);
    if (sim->Start()) return sim;
  }
  ADD_FAILURE() << "no free loopback address for the simulator";
  return sim;
}

// A running gateway with the given points, state 0x20 and eight bytes of
// inputs, as the image tests use it.
inline sim::SimConfig RunningGateway(uint16_t points) {
  sim::SimConfig config;
  config.points = points;
  config.running = true;
  config.state = 0x20;
  config.allocation = 0x0001;  // running: the open reads it back, sends none
  config.inputs = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  return config;
}

}  // namespace tembrel::test
