#pragma once
// One counted reference of this client on a tembrel object (its IUnknown):
// adopted from CreateInstance or OpenComm, given back with IUnknown.Release
// when the holder lets go. Move-only. Calls go to the server process that
// made the object (its unique bus name), never to a later one that took the
// well-known name and counts its objects from 1 again.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "com_error.h"
#include "tembrel_proxy.h"

namespace orlenda {

// The generated proxies of the members this client calls, on one object path.
class ObjectProxy : public sdbus::ProxyInterfaces<io::qel::Tembrel1::IClassFactory_proxy,
                                                  io::qel::Tembrel1::IVekIoServer_proxy,
                                                  io::qel::Tembrel1::IVekIoComm_proxy,
                                                  io::qel::Tembrel1::IUnknown_proxy> {
 public:
  ObjectProxy(sdbus::IConnection& bus, std::string destination, std::string path)
      : ProxyInterfaces(bus, std::move(destination), std::move(path)) {
    registerProxy();
  }
  ~ObjectProxy() { unregisterProxy(); }
  sdbus::IProxy& Raw() { return getProxy(); }
};

// One server call through a proxy: no proxy raises E_POINTER without reaching
// the server; a D-Bus error reply raises its result code with the reply's
// description.
template <class Proxy, class F>
auto CallServer(Proxy* proxy, F&& call) -> decltype(call(*proxy)) {
  if (!proxy) throw ComError(hr::kPointer);
  try {
    return call(*proxy);
  } catch (const sdbus::Error& e) {
    throw ComError(ResultForError(e.getName()), e.getMessage());
  } catch (const std::bad_alloc&) {
    throw ComError(hr::kOutOfMemory);
  }
}

class ObjectRef {
 public:
  ObjectRef() = default;
  // Adopts the one reference the caller already holds on path at server.
  ObjectRef(std::shared_ptr<sdbus::IConnection> bus, const std::string& server, const std::string& path);
  ~ObjectRef() { Reset(); }
  ObjectRef(ObjectRef&& other) noexcept = default;
  ObjectRef& operator=(ObjectRef&& other) noexcept;
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;

  bool Empty() const { return proxy_ == nullptr; }
  const std::string& Path() const { return path_; }
  const std::shared_ptr<sdbus::IConnection>& Bus() const { return bus_; }
  const std::string& Server() const { return server_; }

  // IUnknown.QueryInterface: whether the object offers the interface. No
  // reference is counted for the answer.
  bool QueryInterface(const std::string& interfaceName) const;

  // When the object offers the interface, the reference moves out of this
  // holder into the result; otherwise (or when the query fails) it stays here
  // and the result is empty.
  ObjectRef TakeIfOffers(const std::string& interfaceName);

  // Releases the reference now (errors dropped) and empties the holder.
  void Reset() noexcept;

  // Runs one server call through the proxy (CallServer).
  template <class F>
  auto Invoke(F&& call) const -> decltype(call(std::declval<ObjectProxy&>())) {
    return CallServer(proxy_.get(), std::forward<F>(call));
  }

 private:
  std::shared_ptr<sdbus::IConnection> bus_;
  std::string server_;
  std::string path_;
  std::unique_ptr<ObjectProxy> proxy_;
};

}  // namespace orlenda
