#pragma once
// The typed wrapper of IVekIoComm: one method per member this client calls,
// each raising ComError on failure and passing success results through.
#include <cstdint>
#include <string>

#include "object_ref.h"

namespace orlenda {

class VekIoCommPtr {
 public:
  VekIoCommPtr() = default;

  // When the object offers IVekIoComm, the reference moves from unknown into
  // the result; otherwise (or when the query fails) unknown keeps it and the
  // result is empty.
  static VekIoCommPtr Query(ObjectRef& unknown);

  bool Empty() const { return ref_.Empty(); }
  void Reset() noexcept { ref_.Reset(); }
  const ObjectRef& Ref() const { return ref_; }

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
  ObjectRef ref_;
};

}  // namespace orlenda
