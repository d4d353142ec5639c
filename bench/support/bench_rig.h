#pragma once
// tembrel registered into a temporary folder and activated by a private bus,
// and a client connection on that bus holding one VekIoServer object.
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bare_udp.h"
#include "child_process.h"
#include "gateway_sim.h"
#include "private_bus.h"
#include "temp_dir.h"
#include "tembrel_names.h"

namespace tembrel::bench {

// The bus, tembrel activated on it, simulators, and a client connection.
struct Rig {
  tembrel::test::TempDir dir{"tembrel-bench"};
  std::unique_ptr<tembrel::test::PrivateBus> bus;
  std::unique_ptr<sdbus::IConnection> client;
  std::string server;  // a VekIoServer object of the client's
  std::string error;

  bool Start() {
    using tembrel::test::ChildProcess;
    const std::string data = dir.File("data");
    std::filesystem::create_directories(data);
    ChildProcess::Env env = {{"XDG_DATA_HOME", data}, {"TEMBREL_SYSROOT", dir.File("root")},
                             {"INVOCATION_ID", ""},   {"NOTIFY_SOCKET", ""}};
    ChildProcess reg({TEMBREL_BIN, "-RegServer"}, env);
    reg.ReadRest(std::chrono::seconds(20));
    if (reg.WaitExit(std::chrono::seconds(20)) != 0) return Fail("tembrel -RegServer failed");
    tembrel::test::PrivateBus::Options options;
    options.serviceDir = data + "/dbus-1/services";
    options.environment = env;
    bus = std::make_unique<tembrel::test::PrivateBus>(options);
    client = sdbus::createSessionBusConnectionWithAddress(bus->Address());
    auto factory = sdbus::createProxy(*client, contract::kBusName, contract::kVekIoServerPath);
    sdbus::ObjectPath path;
    factory->callMethod("CreateInstance").onInterface(iface::kClassFactory).storeResultsTo(path);
    server = path;
    return true;
  }
  // Starts the rig beside a simulator that should have started; the
  // reason of a failure in *why.
  bool StartWith(const tembrel::sim::GatewaySim* sim, const char** why) {
    if (!sim) {
      *why = "no simulator";
      return false;
    }
    if (!Start()) {
      *why = error.c_str();
      return false;
    }
    return true;
  }
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  // The comm object for a gateway, opened through OpenComm.
  std::unique_ptr<sdbus::IProxy> OpenComm(sdbus::IConnection& connection, const std::string& serverPath,
                                          const std::string& address, int32_t timeoutMs) {
    auto proxy = sdbus::createProxy(connection, contract::kBusName, serverPath);
    std::string allocation;
    sdbus::ObjectPath comm;
    proxy->callMethod("OpenComm")
        .onInterface(iface::kVekIoServer)
        .withArguments(address, std::string("1"), timeoutMs)
        .storeResultsTo(allocation, comm);
    return sdbus::createProxy(connection, contract::kBusName, comm);
  }
};

// A running simulator on 127.0.0.1 (a free port) for a benchmark, keeping
// only its last requests; none when it cannot start.
inline std::unique_ptr<tembrel::sim::GatewaySim> StartBenchSim(uint16_t points = 512) {
  tembrel::sim::SimConfig config;
  config.port = 0;
  config.running = true;
  config.points = points;
  config.recordLimit = 64;
  auto sim = std::make_unique<tembrel::sim::GatewaySim>(config);
  if (!sim->Start()) return nullptr;
  return sim;
}

// The floor's bus hop: a trivial method served by a bare sdbus-c++ object on
// a connection of its own, and a proxy for it on the caller's connection.
struct BarePeer {
  explicit BarePeer(const std::string& address, sdbus::IConnection& caller)
      : connection(sdbus::createSessionBusConnectionWithAddress(address)),
        object(sdbus::createObject(*connection, "/bench")) {
    object->registerMethod("io.qel.Bench", "Ping", "", "", [](sdbus::MethodCall call) { call.createReply().send(); });
    object->finishRegistration();
    connection->enterEventLoopAsync();
    proxy = sdbus::createProxy(caller, connection->getUniqueName(), "/bench");
  }
  ~BarePeer() { connection->leaveEventLoop(); }
  void Call() { proxy->callMethod("Ping").onInterface("io.qel.Bench"); }

  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> object;
  std::unique_ptr<sdbus::IProxy> proxy;
};

// The floors' far ends in a process of their own (bench_floor_peer), as a
// service and a device are: the bus call, the three bare UDP exchanges of an
// Exchange timed inside that process, and a libmodbus server.
class ProcessPeer {
 public:
  ProcessPeer(const char* program, const std::string& address, uint16_t simPort, sdbus::IConnection& caller)
      : child_({program, address, std::to_string(simPort)}) {
    if (!child_.Started()) return;
    const auto name = child_.ReadLine(std::chrono::seconds(10));
    const auto port = child_.ReadLine(std::chrono::seconds(10));
    if (!name || name->empty() || !port || port->empty()) return;
    modbusPort_ = std::stoi(*port);
    proxy_ = sdbus::createProxy(caller, *name, "/bench");
  }
  bool Ready() const { return proxy_ != nullptr; }
  int ModbusPort() const { return modbusPort_; }
  void Call() { proxy_->callMethod("Ping").onInterface("io.qel.Bench"); }
  // The three exchanges' time in the peer; 0 when one went unanswered.
  uint64_t Udp3Ns() {
    uint64_t ns = 0;
    proxy_->callMethod("Udp3").onInterface("io.qel.Bench").storeResultsTo(ns);
    return ns;
  }

 private:
  tembrel::test::ChildProcess child_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  int modbusPort_ = 0;
};

}  // namespace tembrel::bench
