#pragma once
// Which request an answer belongs to, told by the simulator's counting inputs
// (a 32-bit counter in bytes 0-3, +1 per ReadIo answered): a call's answer
// must carry the value of a ReadIo sent during that call, a scan's the value
// of a ReadIo sent during that scan. Anything else is another request's data.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_sim.h"

namespace tembrel::test {

class AnswerCheck {
 public:
  explicit AnswerCheck(const sim::GatewaySim& sim) : sim_(sim) {}

  static uint32_t CounterOf(const std::vector<uint8_t>& inputs);

  // The simulator's counter now: take it before and after a call.
  uint32_t Mark() const { return sim_.Counter(); }
  // A call's answer; false (and counted) when it is not from that call.
  bool Call(uint32_t before, uint32_t after, uint32_t value, const char* what);
  // A scan's InputsChanged (its counter and the scan's wall-clock time), in
  // the order received: the ReadIo it carries arrived after the previous
  // reported scan, and the next ReadIo not before this scan ended. Judged
  // once the run is over, when every ReadIo's arrival is known.
  void Scan(uint32_t value, uint64_t scanNs);
  int JudgeScans();  // the wrong ones among the scans given since the last judgement

  int CallWrong() const;
  // How many wrong answers of each kind, and the first few of them, for the
  // failure message.
  std::string Findings() const;

 private:
  void Note(const std::string& finding);

  struct ScanAnswer {
    uint32_t value;
    uint64_t scanNs;
  };
  const sim::GatewaySim& sim_;
  mutable std::mutex mutex_;
  int callWrong_ = 0;
  std::map<std::string, int> wrongByKind_;
  std::vector<ScanAnswer> scans_;
  std::vector<std::string> findings_;
};

}  // namespace tembrel::test
