#pragma once
// A VekIoServer object of tembrel: made with CreateInstance on its class
// object (the bus starts tembrel if needed), held at the process that
// answered, and the gateways opened through it. Holds one reference.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>

#include "comm_object.h"
#include "object_reference.h"

namespace tembrel::client {

class ServerObject {
 public:
  ServerObject() = default;
  explicit ServerObject(ObjectReference reference) : ref_(std::move(reference)) {}

  // CreateInstance, then QueryInterface(IVekIoServer) on the new object. A
  // local server whose last object has just gone refuses new objects, or
  // leaves without an answer, or takes one and ends all the same: as the
  // automation run time does with a server that is stopping, this waits for
  // it to leave the bus and asks once more (the bus then starts a new one).
  // A server that stays on the bus meant its refusal. Throws ClientError.
  static ServerObject Create(std::shared_ptr<sdbus::IConnection> bus);

  bool Empty() const { return ref_.Empty(); }
  const ObjectReference& Reference() const { return ref_; }
  ObjectReference& Reference() { return ref_; }
  void Reset() noexcept { ref_.Reset(); }

  // get_Version's whole text ("$[THISLibrary]$VERSION=1.01.01").
  std::string Version() const;
  // OpenComm(address, allocation, timeoutMs): the gateway's object, with
  // the allocation the server wrote back in *written when given. Raises the
  // connection's call time-out to cover the exchanges of the gateway's
  // time-out (never lowers it).
  CommObject OpenComm(const std::string& address, const std::string& allocation, int32_t timeoutMs,
                      std::string* written = nullptr) const;

 private:
  ObjectReference ref_;
};

// Everything after the first "=", or an empty text when there is none: the
// version number in get_Version's text.
std::string TextAfterFirstEquals(const std::string& text);

}  // namespace tembrel::client
