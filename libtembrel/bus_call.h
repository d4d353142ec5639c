#pragma once
// One call through one of the library's proxies: no proxy raises kNoObject
// without reaching the server; every failure becomes a ClientError naming
// the member.
#include <new>

#include "client_error.h"

namespace tembrel::client::detail {

template <class Proxy, class F>
auto BusCall(Proxy* proxy, const char* member, F&& call) -> decltype(call(*proxy)) {
  if (!proxy) throw ClientError(ClientError::Kind::kNoObject, member, {});
  try {
    return call(*proxy);
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, member);
  } catch (const std::bad_alloc&) {
    throw ClientError(ClientError::Kind::kOutOfMemory, member, {});
  }
}

}  // namespace tembrel::client::detail
