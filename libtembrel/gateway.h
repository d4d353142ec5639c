#pragma once
// One gateway as a client of tembrel uses it: the VekIoServer object made on
// the bus, the gateway's VekIoComm object opened through it, the image
// members on it. Every reference it holds is given back when it is
// destroyed, also when opening throws.
//
//   auto bus = tembrel::client::ConnectToTembrelBus();
//   tembrel::client::Gateway gateway(bus, {.address = "127.0.0.1:10001"});
//   const auto image = gateway.Read();
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm_object.h"
#include "image_types.h"
#include "server_object.h"
#include "subscription.h"

namespace tembrel::client {

struct GatewayOptions {
  std::string address;            // OpenComm's bstrParam: "host:port", or a host (port 10001)
  std::string allocation = "1";   // the I/O map text; the server writes back what the gateway has
  int32_t timeoutMs = 1000;       // each exchange's time-out
  bool keepServer = true;         // false: release the VekIoServer object once the gateway is open
};

class Gateway {
 public:
  // CreateInstance, OpenComm. Throws ClientError.
  Gateway(std::shared_ptr<sdbus::IConnection> bus, const GatewayOptions& options);
  ~Gateway();  // the gateway's reference first, then the server's
  Gateway(Gateway&&) noexcept = default;
  Gateway& operator=(Gateway&&) noexcept = default;

  // The server's version number (the text after get_Version's "="); needs keepServer.
  std::string Version() const;
  // The allocation OpenComm gave back.
  const std::string& Allocation() const { return allocation_; }
  // The unique bus name of the process serving this gateway.
  const std::string& Server() const { return comm_.Reference().Server(); }
  const std::shared_ptr<sdbus::IConnection>& Bus() const { return comm_.Reference().Bus(); }

  ImageState Read() const { return comm_.Read(); }
  uint64_t Write(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask) const {
    return comm_.Write(values, mask);
  }
  ImageState Exchange(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask) const {
    return comm_.Exchange(values, mask);
  }
  ConnectionInfo Info() const { return comm_.Info(); }
  std::unique_ptr<Subscription> Subscribe(uint32_t periodMs, SubscriptionHandlers handlers) const {
    return comm_.Subscribe(periodMs, std::move(handlers));
  }
  std::pair<sdbus::UnixFd, sdbus::UnixFd> OpenImage() const { return comm_.OpenImage(); }
  // Manager.ListConnections at the process serving this gateway.
  std::vector<ConnectionInfo> Connections() const;

  // The objects themselves, for the other members.
  const CommObject& Comm() const { return comm_; }
  const ServerObject& ServerObj() const { return server_; }

  // Gives every reference back now (errors dropped).
  void Release() noexcept;

 private:
  ServerObject server_;
  CommObject comm_;  // after server_: destroyed first
  std::string allocation_;
};

}  // namespace tembrel::client
