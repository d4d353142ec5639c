// IoServerClient and IoCommClient against the real tembrel and the simulator.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com_error.h"
#include "io_comm_client.h"
#include "io_server_client.h"
#include "orlenda_fixture.h"
#include "bus_lookup.h"

namespace orlenda::test {
namespace {

// 64 bytes, one bit for each of 512 points, from a fixed seed: each call returns the same pattern,
// so a test can recompute what the simulator was given. The top byte of the state is used because
// the low bits of such a generator repeat after short periods.
std::vector<uint8_t> InputPattern() {
  std::vector<uint8_t> bytes(64);
  uint32_t x = 0x9E3779B9u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  return bytes;
}

// Points count from the least significant bit of each byte: point 75 is bit 3 of byte 9. The point
// must lie inside the image, as nothing checks it.
bool Bit(const std::vector<uint8_t>& image, int point) { return (image[size_t(point / 8)] >> (point % 8)) & 1; }

// The bus daemon's id, which tells buses apart.
std::string BusId(sdbus::IConnection& bus) {
  auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string id;
  daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
  return id;
}

// An environment variable set for the scope, then restored.
class ScopedEnv {
 public:
  // The old value is copied, since setenv may invalidate the pointer from getenv. The name is kept
  // as a pointer and must outlive the object; the callers pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was unset before, which is restored differently from a
    // variable that was set to an empty string.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// How every client finds tembrel.
TEST(BusLookup, TheSessionBusWhenItOffersTheNameElseTheSystemBus) {
  TembrelOnBus activatable;  // registered there: the bus can start tembrel
  tembrel::test::PrivateBus owned, bare, system;
  auto owner = sdbus::createSessionBusConnectionWithAddress(owned.Address());
  owner->requestName(tembrel::contract::kBusName);
  const struct {
    const char* label;
    std::string session, given, expected;
  } cases[] = {
      {"activatable on the session bus", activatable.Address(), "", activatable.Address()},
      {"owned on the session bus", owned.Address(), "", owned.Address()},
      {"neither on the session bus", bare.Address(), "", system.Address()},
      {"no session bus", "unix:path=/nonexistent/bus", "", system.Address()},
      {"an address given", activatable.Address(), bare.Address(), bare.Address()},
  };
  // Points the system bus at a private one for the whole loop, so the fallback rows never depend
  // on the machine's own system bus.
  const ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", system.Address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", c.session);
    // Buses are compared by daemon id: a second connection to the expected address must report the
    // same id as the connection the lookup returned.
    auto expected = sdbus::createSessionBusConnectionWithAddress(c.expected);
    EXPECT_EQ(BusId(*tembrel::client::ConnectToTembrelBus(c.given)), BusId(*expected));
    // FindTembrelBus takes no address, so the row with a given address, which must win over a
    // session bus that offers the name, is checked through ConnectToTembrelBus alone.
    if (c.given.empty()) {
      const tembrel::client::FoundBus found = tembrel::client::FindTembrelBus(tembrel::client::BusChoice::kEither);
      EXPECT_EQ(BusId(*found.connection), BusId(*expected));
      EXPECT_EQ(found.bus, c.expected == system.Address() ? tembrel::client::BusChoice::kSystem : tembrel::client::BusChoice::kSession);
    }
  }
  EXPECT_FALSE(activatable.ServerRunning()) << "finding the bus starts nothing";
}

// Runs each test against its own server bus and its own simulated gateway, which is running, has
// known inputs and reports terminals 3 and 5 as abnormal. Create is left to the tests, because
// some check what happens without it.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    SimConfig config;
    config.running = true;
    config.inputs = InputPattern();
    config.abnormal = {3, 5};
    sim_ = StartLoopbackSim(config, SimPort::kGateway);
    ASSERT_TRUE(sim_);
  }

  // A connected IoCommClient with a short time-out, the record cleared.
  std::unique_ptr<IoCommClient> Connected(uint32_t timeoutMs = 50) {
    EXPECT_EQ(serverClient_.Create(), 0);
    auto comm = std::make_unique<IoCommClient>(serverClient_);
    EXPECT_EQ(comm->Connect(sim_->Host(), "0100000000000000", timeoutMs), 0);
    // Drops the requests made by connecting, so that the counts in the tests start from zero.
    sim_->ClearRequests();
    return comm;
  }

  // Declared first because serverClient_ is initialised from its address; destruction runs the
  // other way, so the client goes before the simulator and the bus.
  TembrelOnBus server_;
  std::unique_ptr<GatewaySim> sim_;
  IoServerClient serverClient_{server_.Address()};
};

TEST_F(Binding, CreateTwiceKeepsTheInstanceAndReleaseGivesItBack) {
  ASSERT_EQ(serverClient_.Create(), 0);
  const std::string first = serverClient_.Server().Ref().Path();
  EXPECT_EQ(serverClient_.Create(), 0);
  EXPECT_EQ(serverClient_.Server().Ref().Path(), first);
  EXPECT_EQ(serverClient_.Release(), 0);
  EXPECT_FALSE(serverClient_.Created());
  EXPECT_TRUE(serverClient_.Server().Empty());
  // The server process ends some time after Release returns, hence the wait. The Create that
  // follows then has to bring up a fresh server.
  EXPECT_TRUE(tembrel::test::WaitUntil([&] { return !server_.ServerRunning(); }, kDeadline))
      << "the local server ends with its last object";
  ASSERT_EQ(serverClient_.Create(), 0);
  EXPECT_FALSE(serverClient_.Server().Ref().Path().empty());
}

// The local server ends with its last object; a client that comes in that
// moment gets a new server, not a refusal.
TEST_F(Binding, CreateRightAfterTheLastReleaseGetsAServer) {
  // There is no wait between Release and the next Create, so a round can meet the server while it
  // is ending; ten rounds give that timing more chances to occur.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(serverClient_.Create(), 0) << "round " << i;
    serverClient_.Release();
  }
}

// Without Create, each call fails locally with its own value: -1 from Connect and the count, -2
// from the state and the cache update, an empty dump. CopyPoint has no result to return and throws
// instead, while Release counts as success.
TEST_F(Binding, NothingReachesTheServerBeforeCreate) {
  IoServerClient never(server_.Address());
  EXPECT_EQ(never.Release(), 0);
  IoCommClient comm(never);
  EXPECT_EQ(comm.Connect(sim_->Host(), "0100000000000000", 50), -1);
  EXPECT_FALSE(comm.Connected());
  EXPECT_EQ(comm.GetQelState(), -2);
  EXPECT_EQ(comm.UpdateReadCache(), -2);
  EXPECT_EQ(comm.GetAbnormalIdCount(), -1);
  EXPECT_EQ(comm.DumpAbnormalId(), "");
  try {
    comm.CopyPoint(0, 32);
    ADD_FAILURE() << "CopyPoint on no Comm object raised nothing";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Code(), hr::kPointer);
  }
  // This holds only while the fixture's own serverClient_ stays uncreated too, as both use the
  // same bus.
  EXPECT_FALSE(server_.ServerRunning()) << "a call was made: the bus activated tembrel";
  EXPECT_EQ(sim_->RequestCount(), 0u);
}

TEST_F(Binding, DisconnectReleasesTheCommObjectAndTheGatewayGetsStop) {
  auto comm = Connected();
  EXPECT_TRUE(comm->Connected());
  EXPECT_EQ(comm->GetQelState() & 0x20, 0x20);
  EXPECT_EQ(comm->Disconnect(), 0);
  EXPECT_FALSE(comm->Connected());
  // The two requests are the status query from GetQelState and the stop from Disconnect. A second
  // Disconnect, with nothing left to release, still returns 0.
  ASSERT_TRUE(sim_->WaitForRequests(2, kDeadline));
  EXPECT_EQ(sim_->Codes().back(), kStop);
  EXPECT_EQ(comm->Disconnect(), 0);
}

TEST_F(Binding, ConnectingAgainToTheSameAddressKeepsTheConnection) {
  auto comm = Connected();
  EXPECT_EQ(comm->Connect(sim_->Host(), "1", 50), 0);
  EXPECT_EQ(sim_->RequestCount(), 0u) << "the shared object is handed back without a gateway exchange";
  comm.reset();  // the destructor releases what it holds
  EXPECT_TRUE(sim_->WaitForRequests(1, kDeadline));
  // The stop is the only request on record, so the second Connect sent nothing even though its map
  // text differed from the first.
  EXPECT_EQ(sim_->Codes(), std::vector<uint8_t>{kStop});
}

TEST_F(Binding, ErrorsCarryTheResultCodeAndTheServersDescription) {
  auto comm = Connected();
  try {
    // The image has 512 points, so 600 lies outside it. Below, rfind with position 0 tests only
    // how the description begins.
    comm->Comm().Call([](const tembrel::client::CommObject& c) { return c.GetValue(600, 1); });
    ADD_FAILURE() << "a point beyond the image raised nothing";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Code(), hr::kDispException);
    EXPECT_EQ(e.Description().rfind("Failed ", 0), 0u) << e.Description();
  }
}

// A run is moved in fields of up to 32 points: 70 points from output 100 go as 100-131, 132-163
// and 164-169. Counts of 0 and -1 move nothing. From output 460, the first field fills 460-491;
// the second would reach 523 and throws, but the first stays written.
TEST_F(Binding, CopyPointsMovesRunsInFieldsAndKeepsFieldsWrittenBeforeAFailure) {
  auto comm = Connected();
  const std::vector<uint8_t> in = InputPattern();
  ASSERT_EQ(comm->UpdateReadCache(), 0);
  comm->CopyPoints(0, 100, 70);  // 32, 32, 6
  comm->CopyPoints(0, 300, 0);
  comm->CopyPoints(0, 300, -1);
  comm->CopyPoint(75, 200);
  EXPECT_THROW(comm->CopyPoints(0, 460, 64), ComError) << "the second field reaches past 511";
  ASSERT_EQ(comm->UpdateWriteCache(), 0);
  const std::vector<uint8_t> out = sim_->Outputs();
  // Checks all 512 outputs, so a stray write shows up as well as a missing one. The expected
  // ranges do not overlap, so the order of the three conditions does not matter.
  for (int p = 0; p < 512; ++p) {
    bool expected = false;
    if (p >= 100 && p < 170) expected = Bit(in, p - 100);
    if (p == 200) expected = Bit(in, 75);
    if (p >= 460 && p < 492) expected = Bit(in, p - 460);
    ASSERT_EQ(Bit(out, p), expected) << "output point " << p;
  }
}

TEST_F(Binding, VersionTextIsTheNumberAfterTheMarker) {
  ASSERT_EQ(serverClient_.Create(), 0);
  EXPECT_EQ(serverClient_.GetVersionText(), "1.01.01");
}

// Each retried call against a gateway that drops its command: twice, then the
// third attempt answers; always, and exactly three attempts are made.
TEST_F(Binding, RetriedCallsMakeThreeAttemptsWithNoPause) {
  // One character per terminal, with the marks at 3 and 5 matching the abnormal terminals set in
  // SetUp; the expected count of 2 comes from there too.
  const std::string dump = [] {
    std::string d(512, '0');
    d[3] = d[5] = '1';
    return d;
  }();
  const struct {
    const char* name;
    uint8_t code;
    std::function<bool(IoCommClient&)> succeeds;
    std::function<bool(IoCommClient&)> failsAsDocumented;
    size_t requestsWhenTwice;  // the command's requests until the success
  } calls[] = {
      {"UpdateReadCache", kReadIo, [](IoCommClient& c) { return c.UpdateReadCache() == 0; },
       [](IoCommClient& c) { return c.UpdateReadCache() == -2; }, 3},
      {"UpdateWriteCache", kWriteIo, [](IoCommClient& c) { return c.UpdateWriteCache() == 0; },
       [](IoCommClient& c) { return c.UpdateWriteCache() == -2; }, 3},
      {"GetAbnormalIdCount", kGetAbnormalIdCount, [](IoCommClient& c) { return c.GetAbnormalIdCount() == 2; },
       [](IoCommClient& c) { return c.GetAbnormalIdCount() == -1; }, 3},
      {"DumpAbnormalId", kDumpAbnormalId, [&](IoCommClient& c) { return c.DumpAbnormalId() == dump; },
       [](IoCommClient& c) { return c.DumpAbnormalId().empty(); }, 3},
      // The second attempt's recovery sends GetStatus first and fails there;
      // the third recovers and then reads the state: four GetStatus in all.
      {"GetQelState", kGetStatus, [](IoCommClient& c) { return c.GetQelState() == 0x20; },
       [](IoCommClient& c) { return c.GetQelState() == -2; }, 4},
  };
  auto comm = Connected();
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    // The row before left a fault that drops its command without limit; it has to go before this
    // row starts.
    sim_->ClearFaults();
    ASSERT_TRUE(call.succeeds(*comm)) << "without faults";
    // Taken after the faultless call, so that only requests made under the fault are counted.
    size_t from = sim_->RequestCount();
    // The last argument is how many times the command is dropped: 2 leaves the third attempt to
    // succeed, and -1 below drops it every time.
    sim_->AddFault(MakeFault(FaultKind::kDrop, call.code, 0, 2));
    EXPECT_TRUE(call.succeeds(*comm));
    EXPECT_EQ(CountSince(*sim_, from, call.code), call.requestsWhenTwice);

    from = sim_->RequestCount();
    sim_->AddFault(MakeFault(FaultKind::kDrop, call.code, 0, -1));
    EXPECT_TRUE(call.failsAsDocumented(*comm));
    // Holds for GetQelState too: its second and third attempts already fail at the GetStatus of
    // their recovery, so each attempt sends just one.
    EXPECT_EQ(CountSince(*sim_, from, call.code), 3u);
  }
}

}  // namespace
}  // namespace orlenda::test
