// The fail-safe on the bus, with the real tembrel and the simulator: each way
// of tripping, latch and exclusive, owner handover, the writers refused
// (the original members too), the safe write retried against a silent
// gateway, and the shared image's heartbeat.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "gateway_commands.h"
#include "image_fixture.h"
#include "shared_image_view.h"

namespace tembrel::test {
namespace {

using std::chrono::milliseconds;
constexpr uint32_t kLatch = 1, kExclusive = 2;

// The lambda keeps copies of the vectors, so temporaries such as {0x02} may be passed. The
// arguments go out in the order lease, values, mask, flags, which has to match the signature of
// Arm.
Args Arming(uint32_t leaseMs, const Bytes& values, const Bytes& mask, uint32_t flags) {
  return [=](sdbus::MethodCall& c) { c << leaseMs << values << mask << flags; };
}

// The decoded answer of Safety. An empty owner means that nobody holds the outputs, which can be
// so while tripped is still true.
struct SafetyReply {
  std::string owner;
  uint32_t leaseMs = 0, flags = 0, remainingMs = 0;
  bool tripped = false;
  uint32_t trips = 0;
  std::string reason;
};

class FailSafeOnBus : public OnBus {
 protected:
  // Every test starts with the gateway already opened by client_, so comm_ is valid and client_ is
  // one holder of the object.
  void SetUp() override { comm_ = Open(*client_); }

  // The fixture's own client uses the server object it already has, and any other client creates
  // one for itself. Opening the same address yields the same comm object, which the tests check by
  // comparing the returned path with comm_.
  std::string Open(Client& client) {
    const std::string server = &client == client_.get() ? server_ : client.Create(kServerClass);
    Reply r = client.OpenComm(server, sim_->Address(), "1", 200);
    EXPECT_TRUE(r.ok) << r;
    return r.ok ? Client::CommOf(r) : std::string();
  }
  Reply Call(Client& client, const std::string& member, const Args& args = {}) {
    return client.Call(comm_, kImage, member, args);
  }
  SafetyReply Safety(Client& client) {
    Reply r = Call(client, "Safety");
    EXPECT_TRUE(r.ok) << r;
    SafetyReply s;
    // The extraction order is the order of the reply's fields. A failed reply is not read and
    // leaves the defaults, with the failure already recorded.
    if (r.ok) r.message >> s.owner >> s.leaseMs >> s.flags >> s.remainingMs >> s.tripped >> s.trips >> s.reason;
    return s;
  }
  // Point 0 of the gateway's outputs as the simulator last had them written.
  bool Point0() const { return (sim_->Outputs()[0] & 1) != 0; }
  bool WaitPoint0(bool on) const { return WaitUntil([&] { return Point0() == on; }, kDeadline); }

  // Started by the member initializer, so the simulator exists before SetUp asks for its address.
  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim(RunningGateway(64));
  std::string comm_;
};

TEST_F(FailSafeOnBus, AnExpiredLeaseWritesTheSafeImageAndTheOwnersKickEndsIt) {
  // The log is set up before anything can trip, so that no signal arrives without a handler.
  SignalLog log(*client_, comm_);
  ASSERT_TRUE(Call(*client_, "Subscribe", Period(10)).ok);
  ASSERT_TRUE(Call(*client_, "Write", Pair({0x03}, {0x03})).ok);
  // Points 0 and 1 are both on at this time. The safe image covers both with mask 0x03 and has the
  // value 0x02, so the trip turns point 0 off, leaves point 1 on, and byte 0 reads 0x02.
  ASSERT_TRUE(Call(*client_, "Arm", Arming(100, {0x02}, {0x03}, 0)).ok);
  // This holds whether or not the 100 ms have already passed, since an expired lease does not take
  // the ownership away.
  EXPECT_EQ(Safety(*client_).owner, client_->UniqueName());
  ASSERT_TRUE(WaitUntil([&] { return sim_->Outputs()[0] == 0x02; }, kDeadline)) << "the safe image merged";
  ASSERT_TRUE(log.WaitFor("SafeStateEntered"));
  EXPECT_EQ(log.Of("SafeStateEntered")[0].description, "lease expired");
  SafetyReply s = Safety(*client_);
  EXPECT_TRUE(s.tripped);
  EXPECT_EQ(s.trips, 1u);
  EXPECT_EQ(s.reason, "lease expired");
  auto other = NewClient();
  ASSERT_EQ(Open(*other), comm_);
  // Point 0 is in the safe mask, so the write is refused. Point 2 (0x04), written next, is not in
  // it and goes through even during the trip.
  Reply refused = Call(*other, "Write", Pair({0x01}, {0x01}));
  EXPECT_EQ(refused.description, "Failed the outputs are in their safe state (lease expired).") << refused;
  EXPECT_TRUE(Call(*other, "Write", Pair({0x04}, {0x04})).ok) << "a point outside the safe image";
  // Not latched: the owner's renewal ends it and writes go through again.
  ASSERT_TRUE(Call(*client_, "Kick").ok);
  ASSERT_TRUE(log.WaitFor("SafeStateCleared"));
  EXPECT_TRUE(Call(*client_, "Disarm").ok) << "no trip: the outputs stay";
  EXPECT_TRUE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
  // Still one trip after the kick, the disarm and another write: none of them counts as a new one.
  EXPECT_EQ(Safety(*client_).trips, 1u);
  EXPECT_EQ(log.Count("SafeStateEntered"), 1u);
}

TEST_F(FailSafeOnBus, ALatchedSafeStateHoldsUntilClear) {
  ASSERT_TRUE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
  ASSERT_TRUE(Call(*client_, "Arm", Arming(50, {0x00}, {0x01}, kLatch)).ok);
  ASSERT_TRUE(WaitPoint0(false));
  // The kick itself succeeds, because the caller is the owner. It renews the lease but leaves the
  // latched state in place, so the write after it is refused.
  ASSERT_TRUE(Call(*client_, "Kick").ok);
  EXPECT_TRUE(Safety(*client_).tripped) << "latched: a renewal does not end it";
  EXPECT_FALSE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
  ASSERT_TRUE(Call(*client_, "Clear").ok);
  EXPECT_FALSE(Safety(*client_).tripped);
  // Clear ends the safe state but not the arming: client_ is still the owner and can renew its
  // lease.
  EXPECT_TRUE(Call(*client_, "Kick").ok);
  EXPECT_TRUE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
}

TEST_F(FailSafeOnBus, ExclusiveRefusesEveryOtherWriterAndHandsOverOnDisarm) {
  auto other = NewClient();
  ASSERT_EQ(Open(*other), comm_);
  // A lease of a minute keeps expiry out of this test, so a refusal here can only come from the
  // exclusive flag.
  ASSERT_TRUE(Call(*client_, "Arm", Arming(60000, {0x00}, {0x01}, kExclusive)).ok);
  const std::string owned = "Failed the outputs are owned by " + client_->UniqueName() + ".";
  struct Case {
    const char* interface;
    const char* member;
    Args args;
  } refused[] = {
      {kImage, "Write", Pair({0x10}, {0x10})},
      {kImage, "Exchange", Pair({0x10}, {0x10})},
      {kImage, "Arm", Arming(100, {}, {}, 0)},
      {kImage, "Kick", {}},
      {iface::kVekIoComm, "put_Value", [](sdbus::MethodCall& c) { c << int16_t(4) << int16_t(2) << int32_t(3); }},
      {iface::kVekIoComm, "put_bValue", [](sdbus::MethodCall& c) { c << int16_t(9) << int32_t(1); }},
      {iface::kVekIoComm, "UpdateWriteCache", {}},
  };
  for (const Case& c : refused) {
    Reply r = other->Call(comm_, c.interface, c.member, c.args);
    EXPECT_EQ(r.errorName, error_name::kException) << c.member << ": " << r;
    EXPECT_EQ(r.description, owned) << c.member;
  }
  EXPECT_TRUE(other->Call(comm_, kImage, "Exchange", Pair({0x10}, {0x00})).ok) << "a zero mask writes nothing";
  EXPECT_TRUE(other->Call(comm_, kImage, "Read").ok);
  EXPECT_TRUE(Call(*client_, "Write", Pair({0x10}, {0x10})).ok) << "the owner writes";
  // Handover: the owner gives up, the other arms.
  ASSERT_TRUE(Call(*client_, "Disarm").ok);
  // Empty values and mask are accepted: the new owner holds the outputs exclusively without naming
  // a safe point.
  EXPECT_TRUE(Call(*other, "Arm", Arming(60000, {}, {}, kExclusive)).ok);
  EXPECT_EQ(Safety(*client_).owner, other->UniqueName());
  // Giving up through Disarm is an orderly handover and does not count as a trip.
  EXPECT_EQ(Safety(*client_).trips, 0u);
}

TEST_F(FailSafeOnBus, AnOwnerThatReleasesTheGatewayWhileOthersHoldItTrips) {
  auto owner = NewClient();
  ASSERT_EQ(Open(*owner), comm_);
  // Point 0 is switched on first, so that seeing it off later proves the safe image was written.
  ASSERT_TRUE(Call(*owner, "Write", Pair({0x01}, {0x01})).ok);
  ASSERT_TRUE(Call(*owner, "Arm", Arming(60000, {0x00}, {0x01}, kExclusive)).ok);
  // client_ still holds the object, so it outlives this release and can be asked for the reason
  // afterwards.
  ASSERT_TRUE(owner->Call(comm_, iface::kUnknown, "Release").ok);
  ASSERT_TRUE(WaitPoint0(false));
  SafetyReply s = Safety(*client_);
  EXPECT_EQ(s.reason, "owner released the gateway");
  EXPECT_EQ(s.owner, "");
  // Nobody owns it now: any holder clears, then writes.
  EXPECT_TRUE(Call(*client_, "Clear").ok);
  EXPECT_TRUE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
}

TEST_F(FailSafeOnBus, AKilledOwnerTripsAtOnce) {
  SignalLog log(*client_, comm_);
  ASSERT_TRUE(Call(*client_, "Subscribe", Period(50)).ok);
  ASSERT_TRUE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
  // The owner has to be a process of its own, because only a kill makes it vanish without a
  // release or a disarm.
  ChildProcess owner({HOLDING_CLIENT_BIN, bus_.Address(), sim_->Address(), "--arm"});
  ASSERT_TRUE(owner.Started()) << owner.Error();
  owner.ReadLine(kDeadline);  // the object's path
  ASSERT_EQ(owner.ReadLine(kDeadline).value_or("(nothing)"), "armed");
  ASSERT_TRUE(owner.Kill());
  ASSERT_TRUE(WaitPoint0(false)) << "a lease of a minute did not have to run out";
  ASSERT_TRUE(log.WaitFor("SafeStateEntered"));
  EXPECT_EQ(log.Of("SafeStateEntered")[0].description, "owner left the bus");
}

// The simulator applies a request whose answer it drops, as a gateway whose
// answers are lost does: the retries are what is looked at.
TEST_F(FailSafeOnBus, TheSafeWriteIsRetriedUntilASilentGatewayAnswers) {
  ASSERT_TRUE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  // Arm has to succeed although the gateway's answers are being dropped. The short lease then
  // brings the trip on while the gateway is still silent.
  ASSERT_TRUE(Call(*client_, "Arm", Arming(50, {0x00}, {0x01}, 0)).ok);
  ASSERT_TRUE(WaitUntil([&] { return Safety(*client_).tripped; }, kDeadline));
  auto writes = [&] {
    size_t n = 0;
    for (uint8_t code : sim_->Codes()) n += code == kCmdWriteIo;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return writes() >= 4; }, kDeadline)) << "retried past one write's three tries";
  sim_->ClearFaults();
  // Once answered, nothing more goes out: no subscriber scans.
  ASSERT_TRUE(WaitUntil([&] {
    const size_t seen = sim_->RequestCount();
    return !WaitUntil([&] { return sim_->RequestCount() != seen; }, milliseconds(400));
  }, kDeadline));
  EXPECT_EQ(sim_->Codes().back(), kCmdWriteIo);
  EXPECT_FALSE(Point0());
}

TEST_F(FailSafeOnBus, TheSharedImageHeartbeatKeepsTheLease) {
  ASSERT_TRUE(Call(*client_, "Subscribe", Period(5)).ok);
  Reply r = Call(*client_, "OpenImage");
  ASSERT_TRUE(r.ok) << r;
  sdbus::UnixFd image, outputs;
  r.message >> image >> outputs;
  // release() makes the UnixFd objects give up their descriptors, so they do not close them at the
  // end of the test while the view has them.
  ImageView view(image.release(), outputs.release());
  ASSERT_TRUE(view.Mapped());
  ASSERT_TRUE(Call(*client_, "Write", Pair({0x01}, {0x01})).ok);
  ASSERT_TRUE(Call(*client_, "Arm", Arming(100, {0x00}, {0x01}, 0)).ok);
  // Raised every 20 ms for well over a lease: no trip.
  const auto until = std::chrono::steady_clock::now() + milliseconds(600);
  uint32_t beat = 0;
  while (std::chrono::steady_clock::now() < until) {
    // The service reads this word from another process, hence the atomic store. The value changes
    // with each round, starting at 1.
    __atomic_store_n(&view.Outputs()->heartbeat, ++beat, __ATOMIC_RELEASE);
    // The condition is never true, so this is simply a pause of 20 ms, a fifth of the lease.
    WaitUntil([] { return false; }, milliseconds(20));
  }
  EXPECT_FALSE(Safety(*client_).tripped);
  EXPECT_TRUE(Point0());
  // The heartbeat stops: the lease runs out.
  EXPECT_TRUE(WaitPoint0(false));
  EXPECT_EQ(Safety(*client_).reason, "lease expired");
}

}  // namespace
}  // namespace tembrel::test
