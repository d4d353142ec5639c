#pragma once
// The faults a simulator still has to inject, and what each one makes of an
// answer: which datagrams go out, from which socket, and how late.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "gateway_sim.h"

namespace tembrel::sim {

// A datagram to send: from the main socket or the foreign one.
struct Datagram {
  bool foreign = false;
  std::string bytes;
};

struct AnswerPlan {
  std::chrono::milliseconds delay{0};
  std::vector<Datagram> datagrams;  // none: no answer
};

// Faults in the order they were added; one that is counted down to 0 goes.
class FaultTable {
 public:
  void Add(Fault fault);  // a fault with count 0 is never taken
  void Clear() { faults_.clear(); }
  // The first fault for this code, counted down.
  std::optional<Fault> Take(uint8_t code);

 private:
  std::deque<Fault> faults_;
};

// The datagrams that answer a request with this code and these data bytes,
// under fault (none: the right answer, at once).
AnswerPlan PlanAnswer(const std::optional<Fault>& fault, uint8_t code, uint8_t codeByte,
                      const std::vector<uint8_t>& data);

}  // namespace tembrel::sim
