#pragma once
// The typed wrapper of IVekIoComm: the client library's comm object, each
// call raising ComError on failure and passing success results through.
#include <utility>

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

  // One member of the object: Call([](const CommObject& c) { return c.QelState(); }).
  template <class F>
  auto Call(F&& call) const -> decltype(call(std::declval<const tembrel::client::CommObject&>())) {
    return Com([&] { return call(comm_); });
  }

 private:
  tembrel::client::CommObject comm_;
};

}  // namespace orlenda
