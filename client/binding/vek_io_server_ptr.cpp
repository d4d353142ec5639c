/*
 * Turns calls on the server object into typed results, running each remote call through
 * ref_.Invoke().
 */
#include "vek_io_server_ptr.h"

#include "tembrel_bus.h"

namespace orlenda {

VekIoServerPtr VekIoServerPtr::Query(ObjectRef& unknown) {
  VekIoServerPtr result;
  result.ref_ = unknown.TakeIfOffers(kServerInterface);
  return result;
}

std::string VekIoServerPtr::Version() const {
  return ref_.Invoke([](ObjectProxy& p) { return p.get_Version(); });
}

// allocation is both input and output: its text goes out with the call and is replaced only once
// the call has returned.
ObjectRef VekIoServerPtr::OpenComm(const std::string& address, std::string& allocation, int32_t timeoutMs) const {
  const sdbus::ObjectPath path = ref_.Invoke([&](ObjectProxy& p) {
    auto [written, comm] = p.OpenComm(address, allocation, timeoutMs);
    allocation = std::move(written);
    return comm;
  });
  return ObjectRef(ref_.Bus(), ref_.Server(), path);
}

}  // namespace orlenda
