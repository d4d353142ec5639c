// Started under a lowered descriptor limit: the soft limit is raised to the
// hard one, the gateway objects over all callers are limited to what the
// descriptors hold, and past that OpenComm says so clearly while the server
// goes on serving, other callers' objects work and a release makes room.
#include <gtest/gtest.h>

#include "tembrel_names.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus_client.h"
#include "gateway_sim.h"
#include "private_bus.h"
#include "tembrel_sandbox.h"

namespace tembrel::test {
namespace {

constexpr const char* kServerClass = contract::kVekIoServerPath;

// The "Max open files" line of /proc/PID/limits: soft and hard.
std::string OpenFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + ":" + hard;
    }
  return "(none)";
}

struct Opened {
  bool ok = false;
  std::string comm;
  std::string error;  // name and description
};

Opened Open(BusClient& client, const std::string& server, const std::string& address) {
  Opened o;
  try {
    std::string allocation;
    sdbus::ObjectPath comm;
    client.Object(server)
        ->callMethod("OpenComm")
        .onInterface(iface::kVekIoServer)
        .withArguments(address, std::string("1"), int32_t(1000))
        .storeResultsTo(allocation, comm);
    o.ok = true;
    o.comm = comm;
  } catch (const sdbus::Error& e) {
    o.error = e.getName() + " " + e.getMessage();
  }
  return o;
}

bool UpdateReadCache(BusClient& client, const std::string& comm) {
  try {
    client.Object(comm)->callMethod("UpdateReadCache").onInterface(iface::kVekIoComm);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

TEST(DescriptorLimit, ConnectionsFitTheRaisedLimitAndPastItOpenCommSaysSo) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Run({"-RegServer"}).exitCode, 0);
  PrivateBus bus;
  auto server = sandbox.Start({"--nofile=40:100", kTembrel}, {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}},
                              "prlimit");
  ASSERT_EQ(server->ReadLine(kDeadline).value_or("(nothing)"), "Service started");
  EXPECT_EQ(OpenFilesLimit(server->Pid()), "100:100") << "the soft limit is raised to the hard one";

  sim::SimConfig config;
  config.port = 0;
  sim::GatewaySim gateway(config);
  ASSERT_TRUE(gateway.Start()) << gateway.Error();
  // Texts that differ only after a second ':' are different objects on one gateway.
  auto text = [&](int i) { return gateway.Address() + ":" + std::to_string(i); };

  BusClient other(bus.Address());
  const sdbus::ObjectPath otherServer = other.CreateInstance(kServerClass);
  const Opened kept = Open(other, otherServer, text(0));
  ASSERT_TRUE(kept.ok) << kept.error;

  BusClient client(bus.Address());
  const sdbus::ObjectPath own = client.CreateInstance(kServerClass);
  std::vector<std::string> comms;
  Opened refused;
  for (int i = 1; i <= 100; ++i) {
    Opened o = Open(client, own, text(i));
    if (!o.ok) {
      refused = o;
      break;
    }
    comms.push_back(o.comm);
  }
  const std::size_t limit = comms.size() + 1;  // the other caller's object counts too
  // 100 descriptors hold at most 100 - 32 connections (a socket each); 40 would hold 8.
  EXPECT_GT(limit, 8u);
  EXPECT_LE(limit, 68u);
  EXPECT_EQ(refused.error, std::string(error_name::kException) + " Failed Too many connections: at most " +
                               std::to_string(limit) + ".");

  // Server-wide: the other caller is refused a new one too, but its own works.
  EXPECT_EQ(Open(other, otherServer, text(200)).error, refused.error);
  EXPECT_TRUE(UpdateReadCache(other, kept.comm));
  EXPECT_TRUE(UpdateReadCache(client, comms.front()));

  // A release makes room once its final release has finished.
  ASSERT_EQ(client.Release(comms.back()), 0u);
  comms.pop_back();
  Opened again;
  ASSERT_TRUE(WaitUntil([&] { return (again = Open(client, own, text(300))).ok; }, kDeadline)) << again.error;

  ASSERT_TRUE(server->Terminate());
  EXPECT_EQ(server->WaitExit(kDeadline), 0);
}

}  // namespace
}  // namespace tembrel::test
