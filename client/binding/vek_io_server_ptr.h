#pragma once
// The typed wrapper of IVekIoServer: one method per member this client calls,
// each raising ComError on failure and passing success results through.
#include <cstdint>
#include <string>

#include "object_ref.h"

namespace orlenda {

class VekIoServerPtr {
 public:
  VekIoServerPtr() = default;

  // When the object offers IVekIoServer, the reference moves from unknown into
  // the result; otherwise (or when the query fails) unknown keeps it and the
  // result is empty.
  static VekIoServerPtr Query(ObjectRef& unknown);

  bool Empty() const { return ref_.Empty(); }
  void Reset() noexcept { ref_.Reset(); }
  const ObjectRef& Ref() const { return ref_; }

  std::string Version() const;
  // pbstrIoAllocatio in and out: allocation holds what the server wrote back.
  // The result holds the one reference the server gave for the Comm object.
  ObjectRef OpenComm(const std::string& address, std::string& allocation, int32_t timeoutMs) const;

 private:
  ObjectRef ref_;
};

}  // namespace orlenda
