/*
 * Judges answers against the simulator's counter in two ways. Call settles an answer at once from
 * the marks on either side of the call, while Scan only stores its pair for JudgeScans, which
 * needs the neighbouring scans and the arrival times. Both feed one tally by kind and one short
 * list of findings, under one mutex.
 */
#include "answer_check.h"

namespace tembrel::test {

uint32_t AnswerCheck::CounterOf(const std::vector<uint8_t>& inputs) {
  uint32_t value = 0;
  // Lowest byte first: {0x02, 0x01} gives 258, and bytes that are not there count as zero.
  for (size_t i = 0; i < 4 && i < inputs.size(); ++i) value |= uint32_t(inputs[i]) << (8 * i);
  return value;
}

bool AnswerCheck::Call(uint32_t before, uint32_t after, uint32_t value, const char* what) {
  // The lower mark is excluded, having been answered before the call: marks 5 and 7 admit 6 and 7,
  // equal marks admit nothing.
  if (value > before && value <= after) return true;
  std::lock_guard lock(mutex_);
  ++callWrong_;
  ++wrongByKind_[what];
  Note(std::string(what) + " answered with counter " + std::to_string(value) + ", its ReadIo got " +
       std::to_string(before + 1) + "-" + std::to_string(after));
  return false;
}

void AnswerCheck::Scan(uint32_t value, uint64_t scanNs) {
  std::lock_guard lock(mutex_);
  scans_.push_back({value, scanNs});
}

int AnswerCheck::JudgeScans() {
  std::lock_guard lock(mutex_);
  int wrong = 0;
  for (size_t j = 0; j < scans_.size(); ++j) {
    const ScanAnswer& s = scans_[j];
    const uint64_t arrived = sim_.CounterArrivalNs(s.value);
    // Zero here means no later ReadIo arrived, which skips the last test.
    const uint64_t next = sim_.CounterArrivalNs(s.value + 1);
    std::string why;
    if (arrived == 0)
      why = "no ReadIo got it";
    else if (j > 0 && s.value <= scans_[j - 1].value)
      why = "not after the previous scan's " + std::to_string(scans_[j - 1].value);
    else if (j > 0 && arrived <= scans_[j - 1].scanNs)
      why = "its ReadIo came before the previous scan ended";
    else if (next != 0 && next <= s.scanNs && sim_.CounterSourcePort(s.value + 1) != sim_.CounterSourcePort(s.value))
      why = "a later ReadIo came before this scan ended";  // not a copy of this one's
    if (why.empty()) continue;
    ++wrong;
    ++wrongByKind_["scan"];
    Note("scan reported counter " + std::to_string(s.value) + ": " + why);
  }
  scans_.clear();
  return wrong;
}

int AnswerCheck::CallWrong() const {
  std::lock_guard lock(mutex_);
  return callWrong_;
}

std::string AnswerCheck::Findings() const {
  std::lock_guard lock(mutex_);
  std::string text = "wrong:";
  for (const auto& [kind, n] : wrongByKind_) text += " " + kind + " " + std::to_string(n);
  text += "\n";
  for (const auto& f : findings_) text += f + "\n";
  return text;
}

// Call with mutex_ held; findings after the eighth are dropped, though wrongByKind_ still counts
// them.
void AnswerCheck::Note(const std::string& finding) {
  if (findings_.size() < 8) findings_.push_back(finding);
}

}  // namespace tembrel::test
