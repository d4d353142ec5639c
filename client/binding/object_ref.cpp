#include "object_ref.h"

namespace orlenda {

ObjectRef::ObjectRef(std::shared_ptr<sdbus::IConnection> bus, const std::string& server, const std::string& path)
    : bus_(std::move(bus)), server_(server), path_(path) {
  try {
    proxy_ = std::make_unique<ObjectProxy>(*bus_, server_, path_);
  } catch (const sdbus::Error& e) {
    throw ComError(ResultForError(e.getName()), e.getMessage());
  }
}

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept {
  if (this != &other) {
    Reset();
    bus_ = std::move(other.bus_);
    server_ = std::move(other.server_);
    path_ = std::move(other.path_);
    proxy_ = std::move(other.proxy_);
  }
  return *this;
}

bool ObjectRef::QueryInterface(const std::string& interfaceName) const {
  return Invoke([&](ObjectProxy& p) { return p.QueryInterface(interfaceName); });
}

ObjectRef ObjectRef::TakeIfOffers(const std::string& interfaceName) {
  try {
    if (QueryInterface(interfaceName)) return std::move(*this);
  } catch (const ComError&) {
    // A failed query is an interface the object does not give.
  }
  return {};
}

void ObjectRef::Reset() noexcept {
  if (proxy_) {
    try {
      proxy_->Release();
    } catch (...) {
      // The object or the bus is gone already; nothing is held any more.
    }
  }
  proxy_.reset();
  server_.clear();
  path_.clear();
  bus_.reset();
}

}  // namespace orlenda
