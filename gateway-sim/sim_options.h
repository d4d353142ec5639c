#pragma once
// The command line of qel-gateway-sim.
#include <string>
#include <vector>

#include "gateway_sim.h"

namespace tembrel::sim {

struct SimOptions {
  SimConfig config;
  std::vector<Fault> faults;
  uint8_t toggleBits = 0;  // --toggle-state: these bits flip every togglePeriodMs
  int togglePeriodMs = 0;
  bool help = false;
};

// Fills options from argv; false with a one-line reason in error.
bool ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& error);

extern const char kSimUsage[];

// "GetStatus" for 0x14; empty for a code outside the command set.
const char* CommandName(int code);

}  // namespace tembrel::sim
