#pragma once
// What the Orlenda tests run against: the real tembrel, registered into a
// temporary data folder and activated by a private session bus, and the
// simulator on a loopback address of its own at the gateway port 10001 (the
// address Orlenda builds has no port).
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <QDialog>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "gateway_sim.h"
#include "message_sink.h"
#include "private_bus.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace orlenda::test {

using namespace std::chrono_literals;
using tembrel::sim::Fault;
using tembrel::sim::FaultKind;
using tembrel::sim::GatewaySim;
using tembrel::sim::SimConfig;

inline constexpr uint8_t kWriteIo = 0x06, kReadIo = 0x07, kStart = 0x12, kStop = 0x13, kGetStatus = 0x14,
                         kGetAbnormalIdCount = 0x18, kDumpAbnormalId = 0x19;
inline constexpr auto kDeadline = 20s;

// A simulator on 127.a.b.c:10001, a, b, c picked at random until one is free.
inline std::unique_ptr<GatewaySim> LoopbackSim(SimConfig config = {}) {
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 50; ++attempt) {
    config.host = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256) + "." +
                  std::to_string(1 + random() % 250);
    config.port = 10001;
    auto sim = std::make_unique<GatewaySim>(config);
    if (sim->Start()) return sim;
  }
  ADD_FAILURE() << "no free loopback address for the simulator";
  return nullptr;
}

inline void AddFault(GatewaySim& sim, FaultKind kind, int command, int count) {
  Fault fault;
  fault.kind = kind;
  fault.command = command;
  fault.count = count;
  sim.AddFault(fault);
}

inline size_t CountSince(const GatewaySim& sim, size_t from, uint8_t code) {
  const std::vector<uint8_t> codes = sim.Codes();
  size_t n = 0;
  for (size_t i = from; i < codes.size(); ++i) n += codes[i] == code;
  return n;
}

// tembrel registered with -RegServer into a temporary XDG_DATA_HOME, and a
// private session bus that activates it from there.
class TembrelOnBus {
 public:
  explicit TembrelOnBus(bool registered = true) {
    const std::string data = dir_.File("data");
    const std::string noBus = "unix:path=" + dir_.File("no-bus");
    // What the server inherits from the bus: its data folder, no systemd, no
    // system bus. The bus gives it its own address.
    tembrel::test::ChildProcess::Env env = {{"XDG_DATA_HOME", data},
                                            {"INVOCATION_ID", ""},
                                            {"NOTIFY_SOCKET", ""},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", noBus}};
    if (registered) {
      tembrel::test::ChildProcess::Env regEnv = env;
      regEnv.emplace_back("DBUS_SESSION_BUS_ADDRESS", noBus);
      tembrel::test::ChildProcess reg({TEMBREL_BIN, "-RegServer"}, regEnv, {}, true);
      const std::string output = reg.ReadRest(kDeadline);
      EXPECT_EQ(reg.WaitExit(kDeadline), 0) << output;
    }
    tembrel::test::PrivateBus::Options options;
    options.serviceDir = data + "/dbus-1/services";
    options.environment = env;
    bus_ = std::make_unique<tembrel::test::PrivateBus>(options);
    watcher_ = sdbus::createSessionBusConnectionWithAddress(bus_->Address());
  }

  const std::string& Address() const { return bus_->Address(); }
  const tembrel::test::TempDir& Dir() const { return dir_; }

  bool ServerRunning() {
    auto daemon = sdbus::createProxy(*watcher_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string("io.qel.Tembrel1")).storeResultsTo(owned);
    return owned;
  }

 private:
  tembrel::test::TempDir dir_{"orlenda-test"};
  std::unique_ptr<tembrel::test::PrivateBus> bus_;
  std::unique_ptr<sdbus::IConnection> watcher_;
};

// Records the warnings; inspects a modal dialog instead of running it.
class RecordingSink final : public MessageSink {
 public:
  void Warning(QWidget*, const QString& text) override { warnings << text; }
  void RunModal(QDialog& dialog) override {
    ++modalRuns;
    if (inspect) inspect(dialog);
  }

  QStringList warnings;
  int modalRuns = 0;
  std::function<void(QDialog&)> inspect;
};

}  // namespace orlenda::test
