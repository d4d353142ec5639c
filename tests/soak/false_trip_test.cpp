// The fail-safe's lease under load: an owner process arms with a lease of
// 50 ms and kicks every 5 ms while a busy loop runs on every CPU; in 60 s
// (TEMBREL_FALSE_TRIP_SECONDS to change) the lease must never trip. The
// loops run at the lowest priority, as batch work beside a control loop
// would: at the same priority the kernel's fair share keeps the owner, the
// bus daemon and tembrel alike off a CPU for up to 100 ms here, and no
// renewal can then arrive in time. The owner reports its longest gap
// between two kicks, so that a failure tells a starved owner from a server
// that tripped while renewals came in time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_sim.h"
#include "tembrel_client.h"
#include "tembrel_rig.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

int Seconds() {
  const char* s = std::getenv("TEMBREL_FALSE_TRIP_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

TEST(FalseTrip, KicksEvery5MsKeepALeaseOf50MsOnALoadedMachine) {
  TembrelRig rig;
  ASSERT_EQ(rig.Error(), "");
  auto sim = StartLoopbackSim(RunningGateway(64));
  ASSERT_TRUE(sim);
  auto bus = client::ConnectToTembrelBus(rig.Address());
  client::ServerObject server = client::ServerObject::Create(bus);
  client::CommObject comm = server.OpenComm(sim->Address(), "1", 500);

  ChildProcess owner({FAILSAFE_OWNER_BIN, rig.Address(), sim->Address(), "50", "5"});
  ASSERT_TRUE(owner.Started()) << owner.Error();
  ASSERT_EQ(owner.ReadLine(kDeadline).value_or("(nothing)"), "armed");

  std::vector<std::unique_ptr<ChildProcess>> load;
  for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); ++i) {
    load.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"nice", "-n", "19", "sh", "-c", "while :; do :; done"}));
    ASSERT_TRUE(load.back()->Started()) << load.back()->Error();
  }
  // Safety asked ten times a second, not at every poll: the watching must
  // not be what loads tembrel.
  auto asked = std::chrono::steady_clock::now();
  const bool tripped = WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(100)) return false;
        asked = std::chrono::steady_clock::now();
        return comm.Safety().trips > 0;
      },
      std::chrono::milliseconds(Seconds() * 1000));
  for (auto& busy : load) busy->Kill();

  const client::SafetyState s = comm.Safety();
  ASSERT_TRUE(owner.Terminate());
  const std::string report = owner.ReadLine(kDeadline).value_or("(nothing)");
  std::printf("owner: %s\n", report.c_str());
  EXPECT_FALSE(tripped) << "tripped (" << s.reason << ", trips " << s.trips << "); owner: " << report;
  EXPECT_FALSE(s.tripped);
  EXPECT_EQ(s.trips, 0u);
  EXPECT_EQ(s.leaseMs, 50u);
  EXPECT_NE(s.owner, "") << "the owner no longer owns the outputs";
  ASSERT_EQ(report.rfind("kicks ", 0), 0u) << report;
  const long gapUs = std::stol(report.substr(report.find("max_gap_us ") + 11));
  EXPECT_LT(gapUs, 50000) << "the owner itself was kept from kicking for longer than the lease";
}

}  // namespace
}  // namespace tembrel::test
