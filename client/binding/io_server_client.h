#pragma once
// Holds the client's one VekIoServer object. Failures come back as plain
// results (0 / -1) or an empty object, their error kept as LastError;
// GetVersionText raises ComError.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>

#include "com_error.h"
#include "comm_object.h"
#include "vek_io_server_ptr.h"

namespace orlenda {

using tembrel::client::TextAfterFirstEquals;

class IoServerClient {
 public:
  // busAddress empty: look for tembrel on the session bus, then the system
  // bus (the client library's lookup). A test passes its private bus.
  explicit IoServerClient(std::string busAddress = {});
  // On a bus connection the caller found.
  explicit IoServerClient(std::shared_ptr<sdbus::IConnection> bus);
  ~IoServerClient();
  IoServerClient(const IoServerClient&) = delete;
  IoServerClient& operator=(const IoServerClient&) = delete;

  // 0 when the server object exists (made now or earlier), -1 otherwise.
  int Create();
  // Always 0; gives the server object back if one is held.
  int Release();
  // The Comm object, owned by the caller, or empty on any failure (no
  // server object, the call refused or failed).
  tembrel::client::CommObject OpenComm(const std::string& address, const std::string& allocation,
                                       uint32_t timeoutMs);
  // The server's Version text after its first "=" (empty without one).
  std::string GetVersionText();

  bool Created() const { return created_; }
  const VekIoServerPtr& Server() const { return server_; }
  // Why the last Create or OpenComm that failed did so.
  const ComError& LastError() const { return lastError_; }

 private:
  std::string busAddress_;
  std::shared_ptr<sdbus::IConnection> givenBus_;
  std::shared_ptr<sdbus::IConnection> bus_;
  ComError lastError_{0};
  VekIoServerPtr server_;
  bool created_ = false;
};

}  // namespace orlenda
