// The local server: started by bus activation from its own -RegServer
// registration, ending after the last release; and started by hand.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "bus_client.h"
#include "gateway_sim.h"
#include "private_bus.h"
#include "tembrel_on_bus.h"
#include "tembrel_sandbox.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "tembrel_names.h"
#include "make_fault.h"

namespace tembrel::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kServerClass = contract::kVekIoServerPath;

// Gone: no such process, or one that has ended and waits to be reaped.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  if (!(stat >> pidText >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class Activation : public ::testing::Test {
 protected:
  void Register(const std::string& program = kTembrel, const ChildProcess::Env& extra = {}) {
    server_ = std::make_unique<TembrelOnBus>(TembrelOnBus::Options{.program = program, .environment = extra});
    client_ = std::make_unique<BusClient>(server_->Address());
  }

  // The server process once the name has an owner.
  pid_t ServerPid() { return server_->ServerPid(); }

  void ExpectServerEnds(pid_t pid) {
    EXPECT_TRUE(WaitUntil([&] { return !client_->HasOwner(kBusName); }, kDeadline)) << "the name stays owned";
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, kDeadline)) << "process " << pid << " stays";
  }

  std::unique_ptr<TembrelOnBus> server_;
  std::unique_ptr<BusClient> client_;
};

TEST_F(Activation, AMessageToTheNameStartsTheRegisteredProgram) {
  Register();
  ASSERT_FALSE(client_->HasOwner(kBusName));
  client_->Object("/")->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExeOf(pid), fs::canonical(kTembrel).string());
}

// Started by a call that makes no object: the server ends after the idle
// time. One that holds an object then stays until its last release.
TEST_F(Activation, ServerStartedByACallThatMadeNothingEndsAfterTheIdleTime) {
  Register(kTembrel, {{"TEMBREL_IDLE_MS", "300"}});
  client_->Object(kServerClass)->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable");
  const pid_t idle = ServerPid();
  ASSERT_GT(idle, 0);
  ExpectServerEnds(idle);

  const sdbus::ObjectPath held = client_->CreateInstance(kServerClass);
  const pid_t holding = ServerPid();
  EXPECT_FALSE(WaitUntil([&] { return ProcessGone(holding); }, std::chrono::milliseconds(1500)))
      << "ended while holding an object";
  EXPECT_EQ(client_->Release(held), 0u);
  ExpectServerEnds(holding);
}

TEST_F(Activation, ServerEndsAfterTheLastReleaseAndTheNextActivationStartsANewOne) {
  Register();
  const sdbus::ObjectPath first = client_->CreateInstance(kServerClass);
  EXPECT_EQ(first, std::string(kServerClass) + "/1");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(client_->Release(first), 0u);
  ExpectServerEnds(pid);

  const sdbus::ObjectPath again = client_->CreateInstance(kServerClass);
  const pid_t second = ServerPid();
  EXPECT_NE(second, pid);
  EXPECT_EQ(again, std::string(kServerClass) + "/1") << "a new process counts from 1";
  EXPECT_EQ(client_->Release(again), 0u);
  ExpectServerEnds(second);
}

TEST_F(Activation, ServerEndsOnlyWhenItsGatewayObjectIsReleasedToo) {
  sim::SimConfig config;
  config.port = 0;
  sim::GatewaySim gateway(config);
  ASSERT_TRUE(gateway.Start()) << gateway.Error();
  Register();

  const sdbus::ObjectPath server = client_->CreateInstance(kServerClass);
  std::string allocation;
  sdbus::ObjectPath comm;
  client_->Object(server)
      ->callMethod("OpenComm")
      .onInterface(iface::kVekIoServer)
      .withArguments(gateway.Address(), std::string("0100000000000000"), int32_t(1000))
      .storeResultsTo(allocation, comm);
  const pid_t pid = ServerPid();
  EXPECT_EQ(client_->Release(server), 0u);
  EXPECT_TRUE(client_->HasOwner(kBusName)) << "the gateway object still holds the server";
  EXPECT_FALSE(ProcessGone(pid));
  EXPECT_EQ(client_->Release(comm), 0u);
  ExpectServerEnds(pid);
}

// The only caller of an OpenComm that waits on a silent gateway (time-out
// 60 s) is killed: the open is cut short and the server ends well before the
// time-out, not after it and a Stop that waits as long again.
TEST_F(Activation, ServerEndsSoonWhenTheOnlyCallerOfAPendingOpenLeaves) {
  sim::SimConfig config;
  config.port = 0;
  sim::GatewaySim gateway(config);
  ASSERT_TRUE(gateway.Start()) << gateway.Error();
  gateway.AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  Register();

  ChildProcess holder({HOLDING_CLIENT_BIN, server_->Address(), gateway.Address(), "--no-wait"});
  ASSERT_TRUE(holder.Started()) << holder.Error();
  ASSERT_EQ(holder.ReadLine(kDeadline).value_or("(nothing)"), "sent");
  ASSERT_TRUE(gateway.WaitForRequests(1, kDeadline)) << "the open is under way";
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(holder.Kill());
  ASSERT_TRUE(holder.WaitExit(kDeadline));
  ExpectServerEnds(pid);
}

TEST_F(Activation, LockServerHoldsTheServerUntilUnlocked) {
  Register();
  auto factory = client_->Object(kServerClass);
  factory->callMethod("LockServer").onInterface(iface::kClassFactory).withArguments(true);
  const pid_t pid = ServerPid();
  EXPECT_EQ(client_->Release(client_->CreateInstance(kServerClass)), 0u);
  EXPECT_TRUE(client_->HasOwner(kBusName));
  factory->callMethod("LockServer").onInterface(iface::kClassFactory).withArguments(false);
  ExpectServerEnds(pid);
}

// Two clients take turns: one releases the last object, the other asks for a
// new one at once. A server that is ending must neither refuse nor drop that
// call, nor take the object and end anyway; and every server that was started
// ends once its objects are gone.
TEST_F(Activation, QuickTurnsBetweenTwoClientsNeverFailAndEveryServerEnds) {
  Register();
  BusClient other(server_->Address());
  BusClient* clients[2] = {client_.get(), &other};
  struct Held {
    std::string server;  // the unique name of the process that made it
    sdbus::ObjectPath path;
  };
  std::set<pid_t> servers;
  // Asked of the name, as a new client does; the reply names the process.
  auto create = [&](BusClient& c) {
    auto factory = sdbus::createProxy(c.Connection(), kBusName, kServerClass);
    auto call = factory->createMethodCall(iface::kClassFactory, "CreateInstance");
    sdbus::MethodReply reply = factory->callMethod(call);
    Held held;
    reply >> held.path;
    held.server = reply.getSender();
    servers.insert(c.OwnerPid(held.server));
    return held;
  };
  // Told to the process that made the object.
  auto release = [](BusClient& c, const Held& held) {
    uint32_t count = 1;
    sdbus::createProxy(c.Connection(), held.server, held.path)
        ->callMethod("Release")
        .onInterface(iface::kUnknown)
        .storeResultsTo(count);
    return count;
  };

  constexpr int kTurns = 50;
  int turn = 0;
  try {
    Held held = create(*clients[0]);
    for (; turn < kTurns; ++turn) {
      ASSERT_EQ(release(*clients[turn % 2], held), 0u);
      held = create(*clients[(turn + 1) % 2]);
    }
    EXPECT_EQ(release(*clients[kTurns % 2], held), 0u);
  } catch (const sdbus::Error& e) {
    FAIL() << "turn " << turn << ": " << e.getName() << " " << e.getMessage();
  }
  for (pid_t pid : servers) EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, kDeadline)) << pid << " stays";
  EXPECT_TRUE(WaitUntil([&] { return !client_->HasOwner(kBusName); }, kDeadline));
}

TEST_F(Activation, ProgramPathWithBlanksAndQuotesIsActivated) {
  TempDir programs("tembrel-program");
  const fs::path dir = fs::path(programs.Path()) / "a b $x \"q\\";
  fs::create_directories(dir);
  fs::copy_file(kTembrel, dir / "tembrel");
  Register((dir / "tembrel").string());
  client_->Object("/")->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
  EXPECT_EQ(ExeOf(ServerPid()), (dir / "tembrel").string());
}

// Started by hand, with either registration: a local server on the session
// bus, "Service started" on standard output, and SIGTERM ends it with 0.
TEST(LocalServer, StartedByHandServesOnTheSessionBus) {
  for (const char* registration : {"-RegServer", "-Service"}) {
    SCOPED_TRACE(registration);
    Sandbox sandbox;
    ASSERT_EQ(sandbox.Run({registration}).exitCode, 0);
    PrivateBus session;
    auto server = sandbox.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", session.Address()}});
    EXPECT_EQ(server->ReadLine(kDeadline), "Service started");
    BusClient client(session.Address());
    EXPECT_TRUE(client.HasOwner(kBusName));
    EXPECT_EQ(client.OwnerPid(kBusName), server->Pid());
    ASSERT_TRUE(server->Terminate());
    EXPECT_EQ(server->WaitExit(kDeadline), 0);
    EXPECT_EQ(server->ReadRest(kDeadline), "");
  }
}

TEST(LocalServer, SecondInstanceCannotTakeTheName) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Run({"-RegServer"}).exitCode, 0);
  PrivateBus session;
  auto first = sandbox.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", session.Address()}});
  ASSERT_EQ(first->ReadLine(kDeadline), "Service started");
  const RunResult second = sandbox.Run({}, {{"DBUS_SESSION_BUS_ADDRESS", session.Address()}});
  EXPECT_NE(second.exitCode, 0);
  EXPECT_EQ(second.output.find("Service started"), std::string::npos);
  EXPECT_EQ(BusClient(session.Address()).OwnerPid(kBusName), first->Pid());
}

TEST(LocalServer, NoBusEndsWithAnError) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Run({"-RegServer"}).exitCode, 0);
  const RunResult r = sandbox.Run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output.find("Service started"), std::string::npos);
}

}  // namespace
}  // namespace tembrel::test
