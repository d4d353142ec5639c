#pragma once
// tembrelctl's objects in tembrel: the VekIoServer on the bus the options
// choose, the gateway's VekIoComm opened with OpenComm, and the Image and
// Manager interfaces beside them. Every reference is released when the
// session ends. Failures raise CtlError with the exit code they stand for.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "com_error.h"
#include "ctl_error.h"
#include "ctl_options.h"
#include "io_server_client.h"
#include "object_ref.h"
#include "tembrel_proxy.h"

namespace tembrel::ctl {

// The Image interface of one VekIoComm; the signal handlers are set by a
// watcher (they are called while the bus connection is processed).
class ImageProxy : public sdbus::ProxyInterfaces<io::qel::Tembrel1::Image_proxy> {
 public:
  struct Handlers {
    std::function<void(uint64_t sequence, uint64_t timestampNs, const std::vector<uint8_t>& inputs)> inputsChanged;
    std::function<void(uint64_t sequence, int32_t state)> stateChanged;
    std::function<void(uint64_t sequence, const std::string& description)> scanFailed;
    std::function<void(uint64_t sequence)> scanRestored;
  };

  ImageProxy(sdbus::IConnection& bus, std::string destination, std::string path)
      : ProxyInterfaces(bus, std::move(destination), std::move(path)) {
    registerProxy();
  }
  ~ImageProxy() { unregisterProxy(); }

  Handlers handlers;

 private:
  void onInputsChanged(const uint64_t& sequence, const uint64_t& timestampNs, const std::vector<uint8_t>& inputs,
                       const std::vector<uint8_t>&) override {
    if (handlers.inputsChanged) handlers.inputsChanged(sequence, timestampNs, inputs);
  }
  void onStateChanged(const uint64_t& sequence, const int32_t& state) override {
    if (handlers.stateChanged) handlers.stateChanged(sequence, state);
  }
  void onScanFailed(const uint64_t& sequence, const std::string& description) override {
    if (handlers.scanFailed) handlers.scanFailed(sequence, description);
  }
  void onScanRestored(const uint64_t& sequence) override {
    if (handlers.scanRestored) handlers.scanRestored(sequence);
  }
};

struct ConnectionInfo {
  std::string address;
  std::string allocation;
  uint32_t ioCount = 0;
  uint32_t holders = 0;
  uint32_t subscribers = 0;
  uint64_t sequence = 0;
};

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
  ConnectionInfo Info();                      // Image.Info
  int32_t State();                            // IVekIoComm.QelState
  ImageProxy& Image() { return *image_; }
  sdbus::IConnection& Bus() { return *bus_; }

  // One call on the gateway's IVekIoComm (object_ref.h's ObjectProxy) or its
  // Image interface, failures raised as CtlError.
  template <class F>
  auto Comm(F&& call) -> decltype(call(std::declval<orlenda::ObjectProxy&>())) {
    try {
      return comm_.Invoke(std::forward<F>(call));
    } catch (const orlenda::ComError& e) {
      throw Failure(e);
    }
  }
  template <class F>
  auto OnImage(F&& call) -> decltype(call(std::declval<ImageProxy&>())) {
    try {
      return orlenda::CallServer(image_.get(), std::forward<F>(call));
    } catch (const orlenda::ComError& e) {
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
  CtlError Failure(const orlenda::ComError& e) const;

  const CtlOptions& options_;
  BusChoice found_ = BusChoice::kSession;
  std::shared_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<orlenda::IoServerClient> server_;
  orlenda::ObjectRef comm_;
  std::unique_ptr<ImageProxy> image_;
  sdbus::Slot departure_;
  bool serverGone_ = false;
};

}  // namespace tembrel::ctl
