#pragma once
// A simulator fault in one line, for tests and benchmarks alike.
#include "gateway_sim.h"

namespace tembrel::test {

// command -1: any; count -1: for ever.
inline sim::Fault MakeFault(sim::FaultKind kind, int command = -1, int delayMs = 0, int count = 1) {
  sim::Fault fault;
  fault.kind = kind;
  fault.command = command;
  fault.count = count;
  fault.delayMs = delayMs;
  return fault;
}

}  // namespace tembrel::test
