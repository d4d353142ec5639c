/*
 * Decides how the answer to one request is spoiled. FaultTable picks the fault that applies and
 * counts it down; PlanAnswer then turns it into datagrams and a delay, keeping no state and
 * sending nothing itself. Waiting and sending are left to the caller.
 */
#include "fault_table.h"

#include <algorithm>

#include "sim_frame.h"

namespace tembrel::sim {
namespace {

// One less than the 15 characters of a frame without data, so the cut answer is never a whole
// frame.
constexpr size_t kShortChars = 14;
constexpr size_t kOversizeData = 743;  // 15 + 2 * 743 = 1501 characters

}  // namespace

void FaultTable::Add(Fault fault) {
  if (fault.count != 0) faults_.push_back(std::move(fault));
}

// The oldest matching fault wins, and command -1 matches every code. A count of 2 serves two
// requests and is then erased; a negative count is never lowered, so that fault stays until Clear.
std::optional<Fault> FaultTable::Take(uint8_t code) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command != -1 && it->command != code) continue;
    if (it->count == 0) continue;
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

AnswerPlan PlanAnswer(const std::optional<Fault>& fault, uint8_t code, uint8_t codeByte,
                      const std::vector<uint8_t>& data) {
  AnswerPlan plan;
  const std::string answer = EncodeFrame(code, codeByte, data);
  if (!fault) {
    plan.datagrams.push_back({false, answer});
    return plan;
  }
  switch (fault->kind) {
    case FaultKind::kDrop: break;
    case FaultKind::kDelay:
      plan.delay = std::chrono::milliseconds(std::max(0, fault->delayMs));
      plan.datagrams.push_back({false, answer});
      break;
    case FaultKind::kWrongBcc: plan.datagrams.push_back({false, EncodeFrame(code, codeByte, data, 0, 1)}); break;
    case FaultKind::kWrongEcho: plan.datagrams.push_back({false, EncodeFrame(uint8_t(code + 1), codeByte, data)}); break;
    case FaultKind::kForeignSenderFirst:
      plan.datagrams.push_back({true, answer});
      plan.datagrams.push_back({false, answer});
      break;
    case FaultKind::kShort: plan.datagrams.push_back({false, answer.substr(0, kShortChars)}); break;
    case FaultKind::kOversize: {
      std::vector<uint8_t> padded = data;
      // Zeros fill short data up to the oversize length, and longer data is not cut: 2 bytes
      // become 743.
      padded.resize(std::max(kOversizeData, data.size()), 0);
      plan.datagrams.push_back({false, EncodeFrame(code, codeByte, padded)});
      break;
    }
    case FaultKind::kLyingLength: plan.datagrams.push_back({false, EncodeFrame(code, codeByte, data, 4)}); break;
    case FaultKind::kZeroLength:
      // UDP delivers an empty datagram as a receive of length 0, ahead of the right answer.
      plan.datagrams.push_back({false, std::string()});
      plan.datagrams.push_back({false, answer});
      break;
    case FaultKind::kRaw: plan.datagrams.push_back({false, fault->raw}); break;
  }
  return plan;
}

}  // namespace tembrel::sim
