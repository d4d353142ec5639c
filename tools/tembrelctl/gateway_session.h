#pragma once
// tembrelctl's objects in tembrel, through the client library: the
// VekIoServer on the bus the options choose and the gateway's VekIoComm
// opened with OpenComm. Every reference is released when the session ends.
// Failures raise CtlError with the exit code they stand for.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ctl_error.h"
#include "ctl_options.h"
#include "tembrel_client.h"

namespace tembrel::ctl {

using client::ConnectionInfo;

class GatewaySession {
 public:
  explicit GatewaySession(const CtlOptions& options);
  ~GatewaySession();
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // The bus and the VekIoServer object; then OpenComm for the gateway.
  void OpenServer();
  void OpenGateway();

  std::string Version();                      // the text after the first "="
  std::vector<ConnectionInfo> Connections();  // Manager.ListConnections
  std::vector<client::ConnectionStatistics> Statistics();  // Manager.ListStatistics
  ConnectionInfo Info();                      // Image.Info
  int32_t State();                            // IVekIoComm.QelState
  sdbus::IConnection& Bus() { return *bus_; }

  // One call on the gateway's object, failures raised as CtlError.
  template <class F>
  auto Comm(F&& call) -> decltype(call(std::declval<const client::CommObject&>())) {
    try {
      return call(std::as_const(comm_));
    } catch (const client::ClientError& e) {
      throw Failure(e);
    }
  }

  // Gives the gateway's reference back now.
  void ReleaseGateway();

  // From now on, notes when the server process that made this session's
  // objects leaves the bus (seen while the bus is processed).
  void WatchServerDeparture();
  bool ServerGone() const { return serverGone_; }

 private:
  CtlError Failure(const client::ClientError& e) const;

  const CtlOptions& options_;
  BusChoice found_ = BusChoice::kSession;
  std::shared_ptr<sdbus::IConnection> bus_;
  client::ServerObject server_;
  client::CommObject comm_;
  sdbus::Slot departure_;
  bool serverGone_ = false;
};

}  // namespace tembrel::ctl
