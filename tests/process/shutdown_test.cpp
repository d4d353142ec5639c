// Ending the server while a gateway is silent in the middle of a call with a
// ten-minute time-out: the healthy gateway is still told Stop, the silent
// exchange is cut short, and the process ends in good time, by SIGTERM in
// either mode or when its bus goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "bus_client.h"
#include "gateway_commands.h"
#include "gateway_sim.h"
#include "loopback_sim.h"
#include "private_bus.h"
#include "tembrel_sandbox.h"
#include "wait_until.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kLongTimeoutMs = 600000;
constexpr auto kExitDeadline = 15s;

struct Mode {
  const char* name;
  const char* registration;
  PrivateBus::Kind bus;
  const char* busVariable;
  ChildProcess::Env systemd;  // what systemd would set
  bool busEnds;               // the bus goes away instead of SIGTERM
  int exitCode;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class Shutdown : public ::testing::TestWithParam<Mode> {};

TEST_P(Shutdown, WhileAGatewayIsSilentTheHealthyOneIsStoppedAndTheProcessEnds) {
  const Mode& mode = GetParam();
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Run({mode.registration}).exitCode, 0);
  PrivateBus::Options options;
  options.kind = mode.bus;
  PrivateBus bus(options);
  ChildProcess::Env env = mode.systemd;
  env.emplace_back(mode.busVariable, bus.Address());
  auto server = sandbox.Start({}, env);
  BusClient client(bus.Address());
  ASSERT_TRUE(WaitUntil([&] { return client.HasOwner(kBusName); }, kDeadline));

  auto healthy = StartLoopbackSim(), silent = StartLoopbackSim();
  const sdbus::ObjectPath object = client.CreateInstance(contract::kVekIoServerPath);
  auto open = [&](const std::string& gateway) {
    std::string allocation;
    sdbus::ObjectPath comm;
    client.Object(object)
        ->callMethod("OpenComm")
        .onInterface(iface::kVekIoServer)
        .withArguments(gateway, std::string("1"), kLongTimeoutMs)
        .storeResultsTo(allocation, comm);
    return comm;
  };
  open(healthy->Address());
  const sdbus::ObjectPath silentComm = open(silent->Address());

  silent->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  healthy->ClearRequests();
  silent->ClearRequests();
  // The client waits for the silent call on a thread of its own; the test
  // makes no other call on its connection meanwhile.
  auto stuck = std::async(std::launch::async, [&] {
    try {
      client.Object(silentComm)
          ->callMethod("UpdateReadCache")
          .onInterface(iface::kVekIoComm)
          .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(kDeadline * 3));
      return std::string("ok");
    } catch (const sdbus::Error& e) {
      return e.getName();
    }
  });
  ASSERT_TRUE(silent->WaitForRequests(1, kDeadline)) << "the exchange is under way";
  ASSERT_EQ(silent->Codes().front(), kCmdReadIo);

  if (mode.busEnds)
    bus.Stop();
  else
    ASSERT_TRUE(server->Terminate());
  EXPECT_EQ(server->WaitExit(kExitDeadline), mode.exitCode) << "still running after " << kExitDeadline.count() << " s";
  EXPECT_EQ(healthy->Codes(), std::vector<uint8_t>{kCmdStop});
  ASSERT_EQ(stuck.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(stuck.get(), "ok") << "the cut-short read reported success";
}

// Armed outputs go to their safe state before the gateway is told Stop.
TEST(ShutdownFailSafe, StoppingTheServiceTripsArmedOutputsFirst) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Run({"-RegServer"}).exitCode, 0);
  PrivateBus bus;
  auto server = sandbox.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}});
  BusClient client(bus.Address());
  ASSERT_TRUE(WaitUntil([&] { return client.HasOwner(kBusName); }, kDeadline));
  auto sim = StartLoopbackSim();
  const sdbus::ObjectPath object = client.CreateInstance(contract::kVekIoServerPath);
  std::string allocation;
  sdbus::ObjectPath comm;
  client.Object(object)
      ->callMethod("OpenComm")
      .onInterface(iface::kVekIoServer)
      .withArguments(sim->Address(), std::string("1"), int32_t(500))
      .storeResultsTo(allocation, comm);
  uint64_t sequence = 0;
  client.Object(comm)
      ->callMethod("Write")
      .onInterface(iface::kImage)
      .withArguments(std::vector<uint8_t>{0x01}, std::vector<uint8_t>{0x01})
      .storeResultsTo(sequence);
  client.Object(comm)
      ->callMethod("Arm")
      .onInterface(iface::kImage)
      .withArguments(uint32_t(60000), std::vector<uint8_t>{0x00}, std::vector<uint8_t>{0x01}, uint32_t(0));
  sim->ClearRequests();
  ASSERT_TRUE(server->Terminate());
  EXPECT_EQ(server->WaitExit(kExitDeadline), 0);
  EXPECT_EQ(sim->Codes(), (std::vector<uint8_t>{kCmdWriteIo, kCmdStop}));
  EXPECT_EQ(sim->Outputs()[0], 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Shutdown,
    ::testing::Values(
        Mode{"Local", "-RegServer", PrivateBus::Kind::Session, "DBUS_SESSION_BUS_ADDRESS", {}, false, 0},
        Mode{"Service", "-Service", PrivateBus::Kind::System, "DBUS_SYSTEM_BUS_ADDRESS",
             {{"INVOCATION_ID", "0123456789abcdef"}}, false, 0},
        // A lost bus is a failure: 1, after "tembrel: ..." on standard error.
        Mode{"LocalBusGone", "-RegServer", PrivateBus::Kind::Session, "DBUS_SESSION_BUS_ADDRESS", {}, true, 1}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tembrel::test
