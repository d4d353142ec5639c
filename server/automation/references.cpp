/*
 * Keeps a ledger entry per caller beside running totals, so the lock count is a sum of three
 * numbers rather than a walk over callers. A call that makes an object enters through AddPending
 * and leaves through Adopt or DropPending. DropPending, Release, Unlock and Drop end in
 * EraseIfEmpty, which removes an entry that holds nothing more.
 */
#include "references.h"

#include <climits>

namespace tembrel {

Admission References::Admit(const InstancePtr& inst, const std::string& caller) const {
  // Checked before the reference, so a caller that still holds a dead object hears kGone, not
  // kDenied.
  if (!inst->live) return Admission::kGone;
  return Holds(caller, inst) ? Admission::kOk : Admission::kDenied;
}

bool References::Holds(const std::string& caller, const InstancePtr& inst) const {
  auto it = callers_.find(caller);
  return it != callers_.end() && it->second.refs.count(inst) != 0;
}

std::size_t References::Holders(const InstancePtr& inst) const {
  std::size_t holders = 0;
  for (const auto& [name, caller] : callers_) holders += caller.refs.count(inst);
  return holders;
}

bool References::Present(const std::string& caller) const {
  auto it = callers_.find(caller);
  return it != callers_.end() && !it->second.gone;
}

bool References::CapReached(const std::string& caller) const {
  auto it = callers_.find(caller);
  // Distinct objects count, not references to them: with a cap of 4, three objects and one pending
  // call reach it.
  return it != callers_.end() && it->second.Objects() >= maxObjects_;
}

void References::AddPending(const std::string& caller) {
  ++callers_[caller].pending;
  ++pendingTotal_;
}

void References::DropPending(const std::string& caller) {
  auto it = callers_.find(caller);
  if (it == callers_.end()) return;
  --it->second.pending;
  --pendingTotal_;
  EraseIfEmpty(caller);
}

void References::Give(const std::string& caller, const InstancePtr& inst) {
  ++callers_[caller].refs[inst];
  ++inst->refs;
}

void References::Adopt(const std::string& caller, const InstancePtr& inst) {
  Caller& c = callers_[caller];
  --c.pending;
  --pendingTotal_;
  // The pending call turns into a reference, so the caller's Objects() stays the same, and so does
  // the lock count: one pending less, one live object more.
  c.refs[inst] = 1;
  inst->refs = 1;
  ++liveObjects_;
}

std::optional<uint32_t> References::AddRef(const std::string& caller, const InstancePtr& inst) {
  uint32_t& count = callers_[caller].refs[inst];
  // Refused before either count moves, so the caller's count cannot wrap to 0 and inst->refs stays
  // in step.
  if (count == UINT32_MAX) return std::nullopt;
  ++inst->refs;
  return ++count;
}

uint32_t References::Release(const std::string& caller, const InstancePtr& inst) {
  Caller& c = callers_[caller];
  auto it = c.refs.find(inst);
  // Copied out because the erase below, or EraseIfEmpty, may destroy the counter.
  const uint32_t own = --it->second;
  --inst->refs;
  if (own == 0) c.refs.erase(it);
  EraseIfEmpty(caller);
  return own;
}

void References::Lock(const std::string& caller) {
  ++callers_[caller].locks;
  ++locks_;
}

bool References::Unlock(const std::string& caller) {
  auto it = callers_.find(caller);
  if (it == callers_.end() || it->second.locks == 0) return false;  // a caller unlocks only what it locked
  --it->second.locks;
  --locks_;
  EraseIfEmpty(caller);
  return true;
}

void References::DropCaller(Caller& caller, std::vector<InstancePtr>* unreferenced) {
  for (auto& [inst, count] : caller.refs) {
    // The caller's whole share goes at once: 3 of 5 references leave 2, and the object is not
    // listed.
    inst->refs -= count;
    if (inst->refs == 0 && inst->live) unreferenced->push_back(inst);
  }
  caller.refs.clear();
  locks_ -= caller.locks;
  caller.locks = 0;
  // Pending calls stay counted, so their entry survives as gone until DropPending settles the last
  // one.
  caller.gone = true;
}

bool References::Drop(const std::string& caller, std::vector<InstancePtr>* unreferenced) {
  auto it = callers_.find(caller);
  if (it == callers_.end()) return false;
  DropCaller(it->second, unreferenced);
  EraseIfEmpty(caller);
  return true;
}

void References::DropAll(std::vector<InstancePtr>* unreferenced) {
  // No entry is erased here, since erasing inside this loop would invalidate its iterator.
  for (auto& [name, caller] : callers_) DropCaller(caller, unreferenced);
}

int References::LockCount() const {
  const uint64_t count = liveObjects_ + locks_ + pendingTotal_;
  return count > uint64_t(INT_MAX) ? INT_MAX : int(count);
}

void References::EraseIfEmpty(const std::string& caller) {
  auto it = callers_.find(caller);
  if (it != callers_.end() && it->second.Empty()) callers_.erase(it);
}

}  // namespace tembrel
