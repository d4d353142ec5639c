#pragma once
// An endpoint opened on a simulator on loopback, with the work areas and the
// error-pending text that a connection would give a command.
#include <gtest/gtest.h>

#include <memory>

#include "gateway_commands.h"
#include "loopback_sim.h"

namespace tembrel::test {

struct SimLink {
  explicit SimLink(sim::SimConfig config = {}, int timeoutMs = 500) : sim(StartLoopbackSim(std::move(config))) {
    EXPECT_EQ(comm.Open(sim->Address().c_str(), timeoutMs), 1) << comm.ErrorText.c_str();
  }

  std::unique_ptr<sim::GatewaySim> sim;
  UdpComm comm;
  FrameAreas areas{};
  ErrorText pending;
  LinkContext link{comm, areas, pending};
};

}  // namespace tembrel::test
