#pragma once
// One counted reference of this client on a tembrel object: adopted from
// CreateInstance or OpenComm, given back with IUnknown.Release when the
// holder lets go. Move-only. Calls go to the server process that made the
// object (its unique bus name), never to a later one that took the
// well-known name and counts its objects from 1 again.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tembrel::client {

namespace detail {
class InstanceProxy;
}

class ObjectReference {
 public:
  ObjectReference();
  // Adopts the one reference the caller already holds on path at server.
  // Throws ClientError.
  ObjectReference(std::shared_ptr<sdbus::IConnection> bus, std::string server, std::string path);
  ~ObjectReference();  // Reset()
  ObjectReference(ObjectReference&& other) noexcept;
  ObjectReference& operator=(ObjectReference&& other) noexcept;
  ObjectReference(const ObjectReference&) = delete;
  ObjectReference& operator=(const ObjectReference&) = delete;

  bool Empty() const { return proxy_ == nullptr; }
  const std::string& Path() const { return path_; }
  const std::string& Server() const { return server_; }  // the unique name of the process that made it
  const std::shared_ptr<sdbus::IConnection>& Bus() const { return bus_; }

  // IUnknown.QueryInterface: whether the object offers the interface.
  bool QueryInterface(const std::string& interfaceName) const;
  // ISupportErrorInfo.InterfaceSupportsErrorInfo.
  bool InterfaceSupportsErrorInfo(const std::string& interfaceName) const;
  // IUnknown.AddRef and Release for references beyond the held one (the
  // caller balances them); the count the server gives.
  uint32_t AddRef() const;
  uint32_t ReleaseExtra() const;

  // Gives the held reference back now: the count the server gives. The
  // holder is empty afterwards, also when this throws.
  uint32_t Release();
  // The same with errors dropped (the object or the bus may be gone).
  void Reset() noexcept;

  // The library's proxy of the object; null when empty.
  detail::InstanceProxy* Proxy() const { return proxy_.get(); }

 private:
  std::shared_ptr<sdbus::IConnection> bus_;
  std::string server_;
  std::string path_;
  std::unique_ptr<detail::InstanceProxy> proxy_;
};

}  // namespace tembrel::client
