#pragma once
// The typed wrapper of IVekIoComm: one method per member this client calls,
// each raising ComError on failure and passing success results through.
#include <cstdint>
#include <string>

#include "comm_object.h"
#include "com_error.h"

namespace orlenda {

class VekIoCommPtr {
 public:
  VekIoCommPtr() = default;
  explicit VekIoCommPtr(tembrel::client::CommObject comm) : comm_(std::move(comm)) {}

  bool Empty() const { return comm_.Empty(); }
  void Reset() noexcept { comm_.Reset(); }
  const tembrel::client::ObjectReference& Ref() const { return comm_.Reference(); }

  int32_t QelState() const;
  int32_t GetbValue(int16_t nAdr) const;
  void PutbValue(int16_t nAdr, int32_t value) const;
  int32_t GetValue(int16_t nAdr, int16_t nBits) const;
  void PutValue(int16_t nAdr, int16_t nBits, int32_t value) const;
  void UpdateReadCache() const;
  void UpdateWriteCache() const;
  int32_t GetAbnormalIdCount() const;
  std::string DumpAbnormalId() const;

 private:
  tembrel::client::CommObject comm_;
};

}  // namespace orlenda
