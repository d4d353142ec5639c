#pragma once
// The real tembrel-mqtt for a test: its configuration file written from the
// test's settings, the bus it looks for tembrel on, started and ended by its
// process id.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace tembrel::test {

inline constexpr const char* kBridgeBin = TEMBREL_MQTT_BIN;

struct BridgeGateway {
  std::string name = "line1";
  std::string address;
  std::string inputs = "0-7,12";
  std::string outputs = "32-39";
  int periodMs = 50;
  std::string extraKeys = {};  // more lines of the section, as written
};

class BridgeProcess {
 public:
  // extraMqtt and extraSections go into the file as written.
  BridgeProcess(const TempDir& dir, int brokerPort, const std::string& busAddress,
                const std::vector<BridgeGateway>& gateways, const std::string& extraMqtt = {},
                const std::string& extraSections = {})
      : config_(dir.File("bridge.ini")), bus_(busAddress) {
    std::ofstream f(config_);
    f << "[mqtt]\nport = " << brokerPort << "\n" << extraMqtt << "\n" << extraSections << "\n";
    for (const BridgeGateway& g : gateways)
      f << "[gateway." << g.name << "]\naddress = " << g.address << "\ninputs = " << g.inputs
        << "\noutputs = " << g.outputs << "\nperiod_ms = " << g.periodMs << "\ntimeout_ms = 200\n" << g.extraKeys;
  }

  const std::string& ConfigFile() const { return config_; }

  // Starts the program; with captureStderr its log is read through Child().
  ChildProcess& Start(bool captureStderr = false) {
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kBridgeBin, "--config", config_},
        ChildProcess::Env{{"DBUS_SESSION_BUS_ADDRESS", bus_}, {"DBUS_SYSTEM_BUS_ADDRESS", bus_}}, std::string(),
        captureStderr);
    return *child_;
  }
  ChildProcess& Child() { return *child_; }

 private:
  std::string config_;
  std::string bus_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace tembrel::test
