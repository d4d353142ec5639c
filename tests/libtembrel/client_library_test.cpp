// The client library against the real tembrel and the simulator: what a
// Gateway holds and gives back, what its errors say, and what a
// subscription's handlers see, gaps included.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "command_names.h"
#include "loopback_sim.h"
#include "tembrel_client.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

using client::ClientError;
using Kind = ClientError::Kind;

// The connection's messages handled on this thread until cond holds.
bool ProcessUntil(sdbus::IConnection& bus, const std::function<bool()>& cond) {
  // The inner loop empties the connection's queue before each look at cond, so handlers run on
  // this thread, may touch a test's locals without a lock, and may have run more often than cond
  // asks for. Tests therefore wait with >= and then check entries by index.
  return WaitUntil(
      [&] {
        while (bus.processPendingRequest()) {
        }
        return cond();
      },
      kDeadline);
}

// The kind and description a call raised; kOther with "(nothing)" when it raised none.
template <class F>
std::pair<Kind, std::string> Raised(F&& call) {
  // Only ClientError is caught here. An exception of another type passes through and fails the
  // test that made the call.
  try {
    call();
  } catch (const ClientError& e) {
    // The member name goes in front, so one prefix such as "Write: Failed" checks both which call
    // raised and how its text begins.
    return {e.GetKind(), e.Member() + ": " + e.what()};
  }
  return {Kind::kOther, "(nothing)"};
}

// Members are built in the order declared and destroyed in reverse: bus_ needs the address of
// server_, so it must stay below it, and the connection is dropped before the bus it talks to.
// Each test gets its own simulator, bus and connection.
class ClientLibrary : public ::testing::Test {
 protected:
  // Reads sim_ at the time of the call, so a test that replaces the simulator must do so before
  // asking for options.
  client::GatewayOptions Options() const { return {.address = sim_->Address(), .allocation = "1", .timeoutMs = 200}; }

  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim(RunningGateway(64));
  TembrelOnBus server_;
  std::shared_ptr<sdbus::IConnection> bus_ = client::ConnectToTembrelBus(server_.Address());
};

// The gateway lives in an inner block so that its destructor runs while the simulator and the
// server are still there to be watched.
TEST_F(ClientLibrary, AGatewayReadsWritesAndGivesEverythingBackWhenDestroyed) {
  {
    client::Gateway gateway(bus_, Options());
    EXPECT_EQ(gateway.Version(), "1.01.01");
    // D-Bus unique names begin with a colon and well-known names cannot, so the first character
    // tells the two apart.
    EXPECT_EQ(gateway.Server()[0], ':') << "held at the process that answered, not at the name";
    const client::ImageState image = gateway.Read();
    EXPECT_EQ(image.state, 0x20);
    EXPECT_EQ(image.inputs, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(gateway.Write({0xA5}, {0x0F}), image.sequence) << "Write carries the current count";
    // Only the bits set in the mask are taken from the value: 0xA5 & 0x0F = 0x05.
    EXPECT_EQ(sim_->Outputs()[0], 0x05);
    const client::ImageState exchanged = gateway.Exchange({0xF0}, {0xF0});
    // Exchange refreshes the image as well as writing, so the count moves by one, where the Write
    // above left it alone.
    EXPECT_EQ(exchanged.sequence, image.sequence + 1);
    // The low half stays from the earlier Write and the high half comes from this mask: 0x05 |
    // 0xF0 = 0xF5.
    EXPECT_EQ(sim_->Outputs()[0], 0xF5);

    const client::ConnectionInfo info = gateway.Info();
    EXPECT_EQ(info.address, sim_->Address());
    EXPECT_EQ(info.ioCount, 64u);
    EXPECT_EQ(info.holders, 1u);
    const auto list = gateway.Connections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].address, sim_->Address());
    EXPECT_EQ(list[0].sequence, exchanged.sequence);
    EXPECT_EQ(gateway.Comm().GetIoCount(), 64);
    EXPECT_TRUE(gateway.Comm().Reference().QueryInterface(iface::kImage));
    // Empties the record just before the gateway is destroyed, so the Stop waited for below can
    // only come from the teardown.
    sim_->ClearRequests();
  }
  // The last reference gone: the gateway is told Stop and the local server ends.
  EXPECT_TRUE(WaitUntil([&] { return !sim_->Codes().empty() && sim_->Codes().back() == sim::kStop; }, kDeadline))
      << CodeNames(sim_->Codes());
  EXPECT_TRUE(WaitUntil([&] { return !server_.ServerRunning(); }, kDeadline));
}

TEST_F(ClientLibrary, AFailedOpenGivesTheServerObjectBackAndSaysWhy) {
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  client::GatewayOptions options = Options();
  options.allocation = "0100000000000000";
  // The constructor throws, so no Gateway destructor will run. The server object created on the
  // way must be released by the constructor's own unwinding, which the wait below checks.
  const auto [kind, text] = Raised([&] { client::Gateway gateway(bus_, options); });
  EXPECT_EQ(kind, Kind::kFailed) << text;
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("OpenComm: Failed ", 0), 0u) << text;
  EXPECT_TRUE(WaitUntil([&] { return !server_.ServerRunning(); }, kDeadline))
      << "the VekIoServer object was released: nothing is left";
}

// The counted calls the soak makes: extra references beside the held one,
// and the held one given back with an answer.
TEST_F(ClientLibrary, ReferencesCountAsTheServerCountsThem) {
  // The count on the one connection object goes 1 at OpenComm, 2 at AddRef, 1 at ReleaseExtra, 2
  // at the second OpenComm and 1 at Release.
  const client::ServerObject server = client::ServerObject::Create(bus_);
  client::CommObject comm = server.OpenComm(sim_->Address(), "1", 200);
  EXPECT_EQ(comm.Reference().AddRef(), 2u);
  EXPECT_EQ(comm.Reference().ReleaseExtra(), 1u);
  client::CommObject again = server.OpenComm(sim_->Address(), "1", 200);
  EXPECT_EQ(again.Reference().Path(), comm.Reference().Path()) << "one object per address text";
  EXPECT_EQ(again.Reference().Release(), 1u);
  EXPECT_TRUE(again.Empty());
  // The emptied reference raises instead of releasing again, so comm's own count stays at 1, as
  // the next line confirms.
  EXPECT_EQ(Raised([&] { again.Reference().Release(); }).first, Kind::kNoObject);
  EXPECT_EQ(comm.Info().holders, 1u);
}

TEST_F(ClientLibrary, ErrorsSayWhatHappened) {
  client::Gateway gateway(bus_, Options());
  // With keepServer false the server object is given back once the gateway is open. Version then
  // has nothing to ask, while Read still goes through the connection object.
  client::Gateway withoutServer(bus_, {.address = sim_->Address(), .allocation = "1", .keepServer = false});
  PrivateBus bare;
  // dbus-daemon applies mandatory policy after the other contexts, so this deny wins. Connecting
  // to the bus still works; only messages to the service's name are refused.
  TembrelOnBus denying({.policy = std::string(R"(<policy context="mandatory"><deny send_destination=")") +
                                  contract::kBusName + R"("/></policy>)"});
  const struct {
    const char* label;
    std::function<void()> call;
    Kind kind;
    std::string text;  // the start of "Member: what"
  } cases[] = {
      {"the server's description", [&] { gateway.Write({1}, {1, 1}); }, Kind::kFailed,
       "Write: Failed values and mask differ in length: 1 and 2 bytes."},
      {"needs a subscription", [&] { gateway.OpenImage(); }, Kind::kFailed, "OpenImage: Failed OpenImage needs"},
      {"a point out of range", [&] { gateway.Comm().GetValue(600, 1); }, Kind::kFailed, "get_Value: Failed "},
      {"no tembrel on the bus",
       [&] { client::ServerObject::Create(client::ConnectToTembrelBus(bare.Address())); }, Kind::kNoService,
       "CreateInstance: "},
      {"the bus policy", [&] { client::ServerObject::Create(client::ConnectToTembrelBus(denying.Address())); },
       Kind::kAccessDenied, "CreateInstance: "},
      {"the server object given back", [&] { withoutServer.Version(); }, Kind::kNoObject, "get_Version: "},
      {"an empty object", [] { client::CommObject().Read(); }, Kind::kNoObject, "Read: "},
  };
  // Each call runs here, not when the table is built, so the cases share the two gateways above
  // and run in table order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [kind, text] = Raised(c.call);
    EXPECT_EQ(kind, c.kind) << text;
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
  }
  EXPECT_EQ(withoutServer.Read().inputs.size(), 8u) << "the gateway works without the server object";
}

TEST_F(ClientLibrary, TheHandlersSeeTheScansFailuresAndRestorations) {
  client::Gateway gateway(bus_, Options());
  std::vector<std::string> seen;
  client::SubscriptionHandlers h;
  h.inputsChanged = [&](const client::InputsChange& c) {
    // Numbers are printed in decimal: 0x11 shows as 17, and a changed byte with all bits set as
    // 255.
    seen.push_back("inputs " + std::to_string(c.inputs[0]) + " changed " + std::to_string(c.changed[0]));
  };
  h.stateChanged = [&](uint64_t, int32_t state) { seen.push_back("state " + std::to_string(state)); };
  // Seven characters keep "Failed " with its space and cut off the rest, which gives the "failed
  // Failed " expected below.
  h.scanFailed = [&](uint64_t, const std::string& d) { seen.push_back("failed " + d.substr(0, 7)); };
  h.scanRestored = [&](uint64_t) { seen.push_back("restored"); };
  const auto subscription = gateway.Subscribe(5, std::move(h));
  ASSERT_TRUE(ProcessUntil(*bus_, [&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"state 32", "inputs 17 changed 255"})) << "the first scan: all of it";

  sim_->SetInputs({0x13});
  ASSERT_TRUE(ProcessUntil(*bus_, [&] { return seen.size() >= 3; }));
  // changed holds the bits that differ from the previous inputs: 0x11 ^ 0x13 = 0x02.
  EXPECT_EQ(seen[2], "inputs 19 changed 2");
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  ASSERT_TRUE(ProcessUntil(*bus_, [&] { return seen.size() >= 4; }));
  EXPECT_EQ(seen[3], "failed Failed ");
  sim_->ClearFaults();
  ASSERT_TRUE(ProcessUntil(*bus_, [&] { return seen.size() >= 5; }));
  // The drop lasts until ClearFaults, yet "restored" is the very next entry: a run of failed scans
  // is reported once, at its start.
  EXPECT_EQ(seen[4], "restored");
  EXPECT_GT(subscription->LastSequence(), 0u);
  EXPECT_EQ(gateway.Info().subscribers, 1u);

  subscription->Unsubscribe();
  EXPECT_EQ(gateway.Info().subscribers, 0u);
  const size_t count = seen.size();
  // New inputs would make a running scan signal, so silence after this shows that the subscription
  // is really gone.
  sim_->SetInputs({0x17});
  const uint64_t before = gateway.Info().sequence;
  EXPECT_EQ(gateway.Read().sequence, before + 1) << "no scan since: only this Read refreshed";
  // Handles whatever is still queued, so that a late signal would reach the handlers before the
  // count is compared.
  while (bus_->processPendingRequest()) {
  }
  EXPECT_EQ(seen.size(), count) << "nothing after Unsubscribe";
}

// Inputs that count at every ReadIo change at every scan, so each scan
// signals and the sequences follow one another until the reader stalls past
// the server's window.
TEST_F(ClientLibrary, AStalledReaderSeesAGapAndTheLostChange) {
  // The simulator is replaced before the gateway opens, because Options takes the address from the
  // current sim_.
  sim_.reset();
  sim::SimConfig config = RunningGateway(64);
  config.pattern = sim::InputPattern::kCounter;
  sim_ = StartLoopbackSim(config);
  client::Gateway gateway(bus_, Options());
  std::vector<uint64_t> sequences, lost;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  client::SubscriptionHandlers h;
  h.inputsChanged = [&](const client::InputsChange& c) {
    sequences.push_back(c.sequence);
    if (c.lostBefore) lost.push_back(c.sequence);
  };
  h.gap = [&](uint64_t last, uint64_t next) { gaps.emplace_back(last, next); };
  const auto subscription = gateway.Subscribe(10, std::move(h));
  ASSERT_TRUE(ProcessUntil(*bus_, [&] { return sequences.size() >= 5; }));
  for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
  EXPECT_TRUE(gaps.empty());
  EXPECT_TRUE(lost.empty()) << "the first signal's changed is all ones, and nothing was dropped";

  // Not reading while well over 64 scans go by.
  const size_t readIo = sim_->RequestCount();
  // WaitUntil, not ProcessUntil: the connection must stay unread here so that signals pile up at
  // the server. Progress is measured by 300 further requests at the simulator.
  ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() > readIo + 2 * 150; }, kDeadline));
  const size_t before = sequences.size();
  // More than 70 further signals goes beyond the 64 that may have been waiting, so signals sent
  // after the stall are included.
  ASSERT_TRUE(ProcessUntil(*bus_, [&] { return !gaps.empty() && sequences.size() > before + 70; }));
  // Consecutive signals differ by one, so a gap needs at least one number missing: 70 then 72 is a
  // gap, 70 then 71 is not.
  EXPECT_GT(gaps[0].second, gaps[0].first + 1);
  ASSERT_FALSE(lost.empty()) << "counting inputs: the dropped signals' changes are missing from changed";
  EXPECT_EQ(lost[0], gaps[0].second) << "seen at the first signal after the drop";
  EXPECT_EQ(subscription->LastSequence(), sequences.back());
}

// The README's example, as a program against the simulator.
TEST_F(ClientLibrary, TheExampleReadsTheImageAndPrintsChanges) {
  ChildProcess example({WATCH_INPUTS_BIN, sim_->Address(), "60"},
                       {{"DBUS_SESSION_BUS_ADDRESS", server_.Address()},
                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + server_.Box().Dir().File("no-bus")}});
  EXPECT_EQ(example.ReadLine(kDeadline), "state 0x20, 8 input bytes, byte 0 0x11");
  const std::optional<std::string> first = example.ReadLine(kDeadline);
  // ReadLine gives an empty optional when no line came, so this must hold before the dereference
  // below.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "2 inputs 0x11") << "the first scan sends the whole image";
  sim_->SetInputs({0x42});
  // value_or turns a missing line into a plain mismatch. The text is searched for inside the line
  // because the number in front is not fixed here.
  EXPECT_NE(example.ReadLine(kDeadline).value_or("").find(" inputs 0x42"), std::string::npos);
  ASSERT_TRUE(example.Terminate());
  example.WaitExit(kDeadline);
}

}  // namespace
}  // namespace tembrel::test
