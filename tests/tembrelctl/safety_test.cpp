// tembrelctl's fail-safe commands against the real tembrel and the
// simulator: arm keeping its lease, excluding others and disarming on
// SIGTERM; arm killed or stopped, the safe values at the gateway, the safe
// state latched until clear or ended by renewing; safety's fields; usage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "ctl_fixture.h"

namespace tembrel::ctl::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

class Safety : public ::testing::Test {
 protected:
  void SetUp() override {
    SimConfig config;
    config.points = 64;
    config.running = true;
    sim_ = StartLoopbackSim(config);
    ASSERT_TRUE(sim_);
    g_ = sim_->Address();
    // A holder of its own, so that the outputs stay between the commands.
    hold_ = bus_.Start({"-g", g_, "hold"});
    ASSERT_TRUE(hold_->Started()) << hold_->Error();
    ASSERT_TRUE(WaitUntil([&] { return bus_.Run({"list"}).out == g_ + " holders=1 subscribers=0\n"; }, kDeadline));
  }
  void TearDown() override {
    if (hold_) hold_->Terminate();
  }
  Json SafetyNow() const {
    const CtlRun r = bus_.Run({"-g", g_, "--json", "safety"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0 ? Json::parse(r.out) : Json::object();
  }
  bool Point0() const { return (sim_->Outputs()[0] & 1) != 0; }
  // arm started; its first line is the state it armed with.
  std::unique_ptr<ChildProcess> StartArm(const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"-g", g_, "arm"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("0=0");
    auto arm = bus_.Start(args);
    EXPECT_TRUE(arm->Started()) << arm->Error();
    const std::string first = arm->ReadLine(kDeadline).value_or("(nothing)");
    EXPECT_EQ(first.rfind("owner=:", 0), 0u) << first;
    return arm;
  }

  std::unique_ptr<GatewaySim> sim_;
  std::string g_;
  CtlOnBus bus_;
  std::unique_ptr<ChildProcess> hold_;
};

TEST_F(Safety, ArmKeepsItsLeaseExcludesOthersAndDisarmsOnSigterm) {
  ASSERT_EQ(bus_.Run({"-g", g_, "set", "0=1"}).exitCode, 0);
  auto arm = StartArm({"--lease", "60", "--exclusive"});
  Json s = SafetyNow();
  const std::string owner = s.value("owner", "");
  EXPECT_EQ(s["lease_ms"], 60);
  EXPECT_EQ(s["flags"], Json::array({"exclusive"}));
  EXPECT_EQ(s["tripped"], false);

  const CtlRun refused = bus_.Run({"-g", g_, "set", "0=0"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr(owner));
  // Kicked at a third of 60 ms: many leases pass without a trip.
  EXPECT_FALSE(WaitUntil([&] { return SafetyNow()["trips"] != 0; }, 600ms));
  EXPECT_TRUE(Point0());

  ASSERT_TRUE(arm->Terminate());
  EXPECT_EQ(arm->WaitExit(kDeadline), 0);
  s = SafetyNow();
  EXPECT_EQ(s["owner"], "");
  EXPECT_EQ(s["trips"], 0);
  EXPECT_TRUE(Point0()) << "a disarm leaves the outputs";
  EXPECT_EQ(bus_.Run({"-g", g_, "set", "0=0"}).exitCode, 0);
}

// An arm that is killed, or stopped for longer than its lease: the safe
// value goes out and writes to it are refused while the safe state holds.
TEST_F(Safety, ALostArmTripsAndTheSafeStateEndsByClearOrRenewal) {
  struct Case {
    const char* what;
    int signal;
    bool latch;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{"killed", SIGKILL, true, "owner left the bus"},
                                         {"stopped, latched", SIGSTOP, true, "lease expired"},
                                         {"stopped, then going on", SIGSTOP, false, "lease expired"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(bus_.Run({"-g", g_, "set", "0=1"}).exitCode, 0);
    std::vector<std::string> options = {"--lease", "100"};
    if (c.latch) options.push_back("--latch");
    auto arm = StartArm(options);
    const unsigned tripsBefore = SafetyNow()["trips"].get<unsigned>();
    ASSERT_EQ(kill(arm->Pid(), c.signal), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Point0(); }, kDeadline)) << "the safe value did not go out";
    Json s = SafetyNow();
    EXPECT_EQ(s["tripped"], true);
    EXPECT_EQ(s["reason"], c.reason);
    EXPECT_EQ(s["trips"], tripsBefore + 1);
    const CtlRun refused = bus_.Run({"-g", g_, "set", "0=1"});
    EXPECT_EQ(refused.exitCode, 1) << "writes to a point in its safe state fail";

    if (!c.latch) {
      // The hang ends: the next renewal ends the safe state, the value stays.
      ASSERT_EQ(kill(arm->Pid(), SIGCONT), 0);
      ASSERT_TRUE(WaitUntil([&] { return SafetyNow()["tripped"] == false; }, kDeadline));
      EXPECT_FALSE(Point0());
      ASSERT_EQ(bus_.Run({"-g", g_, "set", "0=1"}).exitCode, 0);
      ASSERT_TRUE(arm->Terminate());
      EXPECT_EQ(arm->WaitExit(kDeadline), 0);
      continue;
    }
    if (c.signal == SIGSTOP) {
      // Renewals do not end a latched safe state; its owner's going does not either.
      ASSERT_EQ(kill(arm->Pid(), SIGCONT), 0);
      EXPECT_FALSE(WaitUntil([&] { return SafetyNow()["tripped"] == false; }, 400ms)) << "kicks went on";
      arm->Kill();
      ASSERT_TRUE(WaitUntil([&] { return SafetyNow()["owner"] == ""; }, kDeadline));
    }
    EXPECT_EQ(arm->WaitExit(kDeadline), 128 + SIGKILL);
    EXPECT_EQ(SafetyNow()["tripped"], true) << "latched";
    const CtlRun cleared = bus_.Run({"-g", g_, "clear"});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_EQ(SafetyNow()["tripped"], false);
    EXPECT_EQ(bus_.Run({"-g", g_, "set", "0=1"}).exitCode, 0);
    EXPECT_TRUE(Point0());
  }
}

TEST_F(Safety, ThePlainFieldsAndTheUsageErrors) {
  const CtlRun plain = bus_.Run({"-g", g_, "safety"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "owner=\nlease_ms=0\nflags=none\nremaining_ms=0\ntripped=no\ntrips=0\nreason=\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"arm", "0=0"}, {"arm", "--lease", "9", "0=0"}, {"arm", "--lease", "60001", "0=0"},
           {"arm", "--lease", "100"}, {"arm", "--lease", "100", "64=0"}, {"arm", "--lease", "100", "0=2"}}) {
    std::vector<std::string> full = {"-g", g_};
    full.insert(full.end(), args.begin(), args.end());
    const CtlRun r = bus_.Run(full);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args) << r.err;
  }
  EXPECT_EQ(SafetyNow()["owner"], "") << "nothing refused armed";
}

}  // namespace
}  // namespace tembrel::ctl::test
