#pragma once
// tembrel registered into a temporary folder and activated by a private bus,
// and a client connection on that bus holding one VekIoServer object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "gateway_frame.h"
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

// The floor's gateway hop: one request frame sent from a socket of its own to
// the simulator and its answer received, with nothing around it.
class BareUdp {
 public:
  explicit BareUdp(uint16_t port) : socket_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
  }
  ~BareUdp() { close(socket_); }
  BareUdp(const BareUdp&) = delete;
  BareUdp& operator=(const BareUdp&) = delete;

  // A frame to send, made once.
  struct Frame {
    char text[tembrel::kFrameChars];
    int length = 0;
  };
  static Frame Make(uint8_t code, const uint8_t* payload, int n) {
    Frame f;
    f.length = tembrel::EncodeRequest(code, payload, n, f.text);
    return f;
  }
  // False when no well-formed answer came.
  bool Exchange(const Frame& frame) {
    sendto(socket_, frame.text, size_t(frame.length), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    return recv(socket_, answer_, sizeof answer_, 0) >= 15;
  }

 private:
  int socket_;
  sockaddr_in to_{};
  char answer_[tembrel::kFrameChars];
};

}  // namespace tembrel::bench
