#pragma once
// What the benchmarks that talk to tembrel share: tembrel on a private bus
// with a client of it, simulators, and the floors' far ends.
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bare_udp.h"
#include "bench_sim.h"
#include "child_process.h"
#include "gateway_sim.h"
#include "tembrel_client.h"
#include "tembrel_rig.h"

namespace tembrel::bench {

// tembrel registered and activated on a private bus (the tests' rig), and
// a client connection on that bus holding one VekIoServer object.
struct BenchRig {
  std::unique_ptr<tembrel::test::TembrelRig> service;  // tembrel and its bus
  std::shared_ptr<sdbus::IConnection> client;
  tembrel::client::ServerObject server;  // the client's VekIoServer object
  std::unique_ptr<tembrel::sim::GatewaySim> sim;  // StartWithSim's
  tembrel::client::CommObject comm;               // StartWithSim's, for sim
  std::string error;

  const std::string& Address() const { return service->Address(); }
  // tembrel's process, as the bus knows it (after Start).
  pid_t ServicePid() const {
    auto driver = sdbus::createProxy(*client, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t pid = 0;
    driver->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(tembrel::contract::kBusName))
        .storeResultsTo(pid);
    return pid_t(pid);
  }

  bool Start() {
    service = std::make_unique<tembrel::test::TembrelRig>();
    if (!service->Error().empty()) return Fail(service->Error());
    try {
      client = tembrel::client::ConnectToTembrelBus(Address());
      server = tembrel::client::ServerObject::Create(client);
    } catch (const tembrel::client::ClientError& e) {
      return Fail(std::string("CreateInstance: ") + e.what());
    } catch (const sdbus::Error& e) {
      return Fail("no bus: " + e.getMessage());
    }
    return true;
  }
  // The rig beside a simulator of its own (StartBenchSim), and with
  // openGateway the comm object for it; false with the reason in error.
  bool StartWithSim(bool openGateway) {
    sim = StartBenchSim();
    if (!sim) return Fail("no simulator");
    if (!Start()) return false;
    try {
      if (openGateway) comm = OpenComm(sim->Address(), 1000);
    } catch (const tembrel::client::ClientError& e) {
      return Fail(std::string("OpenComm: ") + e.what());
    }
    return true;
  }
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  // The comm object for a gateway, opened through the rig's server object.
  tembrel::client::CommObject OpenComm(const std::string& address, int32_t timeoutMs) const {
    return server.OpenComm(address, "1", timeoutMs);
  }
};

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
  // count GetStatus and ReadIo pairs made in the peer: its thread's CPU
  // time for them, 0 when one went unanswered.
  uint64_t PairsCpuNs(uint32_t count) {
    uint64_t ns = 0;
    proxy_->callMethod("Pairs").onInterface("io.qel.Bench").withArguments(count).storeResultsTo(ns);
    return ns;
  }

 private:
  tembrel::test::ChildProcess child_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  int modbusPort_ = 0;
};

}  // namespace tembrel::bench
