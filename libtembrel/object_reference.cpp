/*
 * Ties one reference at the server to proxy_: a non-null proxy means the reference is held, and
 * Release and Reset both clear the proxy as they give it back. Calls go through BusCall on that
 * proxy, except in Reset, which calls it directly and swallows whatever is thrown.
 */
#include "object_reference.h"

#include "bus_call.h"
#include "contract_proxies.h"

namespace tembrel::client {

using detail::BusCall;
using detail::InstanceProxy;

ObjectReference::ObjectReference() = default;

ObjectReference::ObjectReference(std::shared_ptr<sdbus::IConnection> bus, std::string server, std::string path)
    : bus_(std::move(bus)), server_(std::move(server)), path_(std::move(path)) {
  try {
    proxy_ = std::make_unique<InstanceProxy>(*bus_, server_, path_);
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, "proxy");
  }
}

ObjectReference::~ObjectReference() { Reset(); }

// The moved-from unique_ptr is null, so the source is empty and its destructor releases nothing.
ObjectReference::ObjectReference(ObjectReference&& other) noexcept = default;

ObjectReference& ObjectReference::operator=(ObjectReference&& other) noexcept {
  if (this != &other) {
    // Gives back the reference held so far, which would otherwise stay counted at the server once
    // proxy_ is overwritten.
    Reset();
    bus_ = std::move(other.bus_);
    server_ = std::move(other.server_);
    path_ = std::move(other.path_);
    proxy_ = std::move(other.proxy_);
  }
  return *this;
}

bool ObjectReference::QueryInterface(const std::string& interfaceName) const {
  return BusCall(proxy_.get(), "QueryInterface", [&](InstanceProxy& p) { return p.QueryInterface(interfaceName); });
}

bool ObjectReference::InterfaceSupportsErrorInfo(const std::string& interfaceName) const {
  return BusCall(proxy_.get(), "InterfaceSupportsErrorInfo",
                 [&](InstanceProxy& p) { return p.InterfaceSupportsErrorInfo(interfaceName); });
}

uint32_t ObjectReference::AddRef() const {
  return BusCall(proxy_.get(), "AddRef", [](InstanceProxy& p) { return p.AddRef(); });
}

uint32_t ObjectReference::ReleaseExtra() const {
  return BusCall(proxy_.get(), "Release", [](InstanceProxy& p) { return p.Release(); });
}

uint32_t ObjectReference::Release() {
  // The members are emptied before the call, so if it throws, the destructor's Reset finds no
  // proxy and does not release a second time.
  std::shared_ptr<sdbus::IConnection> bus = std::move(bus_);  // declared first: outlives the proxy
  std::unique_ptr<InstanceProxy> proxy = std::move(proxy_);
  server_.clear();
  path_.clear();
  return BusCall(proxy.get(), "Release", [](InstanceProxy& p) { return p.Release(); });
}

void ObjectReference::Reset() noexcept {
  if (proxy_) {
    try {
      proxy_->Release();
    } catch (...) {
      // The object or the bus is gone already; nothing is held any more.
    }
  }
  // The proxy was built on *bus_, so it goes before the connection is let go.
  proxy_.reset();
  server_.clear();
  path_.clear();
  bus_.reset();
}

}  // namespace tembrel::client
