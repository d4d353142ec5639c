#pragma once
// The bus side of a VekIoComm object's scanner: its signals go out unicast
// from the object's image export, and each subscriber has a proxy for the
// flow-control pings, whose answers go back to the scanner.
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway_scanner.h"
#include "instance.h"

namespace tembrel {

class ImageOutlet : public ScanOutlet {
 public:
  ImageOutlet(sdbus::IConnection& bus, sdbus::IObject& imageExport, std::weak_ptr<Instance> owner)
      : bus_(bus), export_(&imageExport), owner_(std::move(owner)) {}

  void Send(const ImageSubscriptions::Signal& signal) override;
  void Ping(const std::string& destination, uint64_t mark) override;
  void Forget(const std::string& destination) override;
  void End() override;

 private:
  sdbus::IConnection& bus_;
  sdbus::IObject* export_;  // none once ended
  std::weak_ptr<Instance> owner_;
  // The lock guards the map only: no proxy is made, used or destroyed under
  // it, since the bus thread takes it inside the bus library's lock.
  std::mutex pingersLock_;
  std::map<std::string, std::shared_ptr<sdbus::IProxy>> pingers_;
};

}  // namespace tembrel
