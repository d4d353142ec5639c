#pragma once
// The typed wrapper of IVekIoServer: the client library's server object.
#include "server_object.h"

namespace orlenda {

class VekIoServerPtr {
 public:
  VekIoServerPtr() = default;
  explicit VekIoServerPtr(tembrel::client::ServerObject server) : server_(std::move(server)) {}

  bool Empty() const { return server_.Empty(); }
  void Reset() noexcept { server_.Reset(); }
  const tembrel::client::ObjectReference& Ref() const { return server_.Reference(); }
  const tembrel::client::ServerObject& Object() const { return server_; }

 private:
  tembrel::client::ServerObject server_;
};

}  // namespace orlenda
