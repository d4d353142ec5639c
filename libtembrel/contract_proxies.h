#pragma once
// The generated proxies, inside the library only. An instance's proxy
// carries the members of every interface an instance answers; it makes calls
// only: registerProxy is never called, so it installs no match rules and
// never receives signals (a Subscription receives them).
#include <sdbus-c++/sdbus-c++.h>

#include <string>

#include "tembrel_proxy.h"

namespace tembrel::client::detail {

namespace gen = io::qel::Tembrel1;

template <class... Interfaces>
class CallProxy : public sdbus::ProxyInterfaces<Interfaces...> {
 public:
  CallProxy(sdbus::IConnection& bus, std::string destination, std::string path)
      : sdbus::ProxyInterfaces<Interfaces...>(bus, std::move(destination), std::move(path)) {}
  sdbus::IProxy& Raw() { return this->getProxy(); }
};

class FactoryProxy final : public CallProxy<gen::IClassFactory_proxy> {
 public:
  using CallProxy::CallProxy;
};

class ManagerProxy final : public CallProxy<gen::Manager_proxy> {
 public:
  using CallProxy::CallProxy;
};

class InstanceProxy final : public CallProxy<gen::IVekIoServer_proxy, gen::IVekIoComm_proxy, gen::IUnknown_proxy,
                                       gen::ISupportErrorInfo_proxy, gen::Image_proxy> {
 public:
  using CallProxy::CallProxy;

 private:
  // Never called: the proxy is not registered for signals.
  void onInputsChanged(const uint64_t&, const uint64_t&, const std::vector<uint8_t>&,
                       const std::vector<uint8_t>&) override {}
  void onStateChanged(const uint64_t&, const int32_t&) override {}
  void onScanFailed(const uint64_t&, const std::string&) override {}
  void onScanRestored(const uint64_t&) override {}
  void onSafeStateEntered(const uint64_t&, const std::string&) override {}
  void onSafeStateCleared(const uint64_t&) override {}
};

}  // namespace tembrel::client::detail
