#pragma once
// A VekIoComm object of tembrel, one gateway's connection: the members of
// IVekIoComm and of the Image interface, typed, each raising ClientError on
// failure. Holds one reference (given back when destroyed).
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image_types.h"
#include "object_reference.h"
#include "subscription.h"

namespace tembrel::client {

class CommObject {
 public:
  CommObject() = default;
  explicit CommObject(ObjectReference reference) : ref_(std::move(reference)) {}

  bool Empty() const { return ref_.Empty(); }
  const ObjectReference& Reference() const { return ref_; }
  ObjectReference& Reference() { return ref_; }
  void Reset() noexcept { ref_.Reset(); }

  // IVekIoComm, as the contract names them (get_X/put_X are X/PutX).
  int32_t QelState() const;
  int32_t GetbValue(int16_t nAdr) const;
  void PutbValue(int16_t nAdr, int32_t value) const;
  int32_t GetValue(int16_t nAdr, int16_t nBits) const;
  void PutValue(int16_t nAdr, int16_t nBits, int32_t value) const;
  void UpdateReadCache() const;
  void UpdateWriteCache() const;
  int32_t GetAbnormalIdCount() const;
  std::string DumpAbnormalId() const;
  void Open(const std::string& address, const std::string& allocation, int32_t timeoutMs) const;
  void Close() const;
  int32_t GetIoCount() const;
  void SetIoCount(int32_t count) const;
  std::string GetIoAllocation() const;
  void SetIoAllocation(const std::string& allocation) const;
  void QelStart() const;
  void QelStop() const;
  void ExecuteSizing() const;
  int32_t GetIdCount() const;
  std::string DumpId() const;

  // Image: the whole image in one call. values and mask: out = (out & ~mask)
  // | (values & mask) on the output image, equal lengths of at most
  // IoCount/8 bytes.
  ImageState Read() const;
  uint64_t Write(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask) const;
  ImageState Exchange(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask) const;
  ConnectionInfo Info() const;
  // Scans at periodMs (1 to 60000) with the handlers receiving the signals;
  // the handlers are in place before the server is asked, so no signal is
  // missed. The signals arrive while the bus connection is processed.
  std::unique_ptr<Subscription> Subscribe(uint32_t periodMs, SubscriptionHandlers handlers) const;
  // Subscribe (again: a new period) without handlers, and Unsubscribe, for
  // callers that take the signals their own way (or not at all).
  void SubscribeOnly(uint32_t periodMs) const;
  void Unsubscribe() const;
  // The image region (sealed, map read-only) and the caller's output
  // region; needs a subscription.
  std::pair<sdbus::UnixFd, sdbus::UnixFd> OpenImage() const;

  // The fail-safe: the caller owns the outputs with a lease; values and mask
  // (as Write takes them) are the safe image; flags kSafeLatch, kSafeExclusive.
  void Arm(uint32_t leaseMs, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
           uint32_t flags) const;
  void Kick() const;
  void Disarm() const;
  void Clear() const;
  SafetyState Safety() const;

 private:
  ObjectReference ref_;
};

}  // namespace tembrel::client
