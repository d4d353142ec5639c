// A caller that leaves while its OpenComm waits for the object another caller
// is opening: the open ends, the first caller gets the object, and the server
// goes on answering everyone. Run for many rounds, since the fault it guards
// against (a message of the departed caller destroyed under the server's lock
// while the bus thread wants that lock) shows only when the two threads meet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "automation_fixture.h"
#include "gateway_commands.h"

namespace tembrel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 20;
constexpr int kGetStatusDelayMs = 300;

class DepartedCaller : public OnBus {};

TEST_F(DepartedCaller, AWaitingCallerKilledBeforeTheOpenEndsHoldsUpNobody) {
  auto sim = StartLoopbackSim();
  // Other callers keep the bus thread busy the whole time.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  auto busy = NewClient();
  const std::string busyServer = busy->Create(kServerClass);
  std::thread caller([&] {
    while (!stop.load()) {
      auto f = busy->Send(busyServer, kIServer, "get_Version");
      if (f.wait_for(kDeadline) != std::future_status::ready || !f.get().ok)
        ++failed;
      else
        ++answered;
    }
  });

  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new address text each round (what follows a second ':' is ignored).
    const std::string address = sim->Address() + ":" + std::to_string(round);
    sim->ClearRequests();
    sim->AddFault(MakeFault(sim::FaultKind::kDelay, kCmdGetStatus, kGetStatusDelayMs));
    auto first = client_->SendOpenComm(server_, address, "1", 2000);
    ASSERT_TRUE(sim->WaitForRequests(1, kDeadline)) << "the open is under way";

    ChildProcess waiter({HOLDING_CLIENT_BIN, bus_.Address(), address, "--no-wait"});
    ASSERT_TRUE(waiter.Started()) << waiter.Error();
    const auto line = waiter.ReadLine(kDeadline);
    ASSERT_EQ(line.value_or("(nothing)"), "sent");
    ASSERT_TRUE(waiter.Kill());
    ASSERT_TRUE(waiter.WaitExit(kDeadline));

    ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready) << "the opener got no answer";
    Reply opened = first.get();
    ASSERT_TRUE(opened.ok) << opened;
    const std::string comm = Client::CommOf(opened);
    Reply read = client_->Comm(comm, "UpdateReadCache");
    EXPECT_TRUE(read.ok) << read;
    Reply released = client_->Release(comm);
    EXPECT_TRUE(released.ok) << released;
  }
  stop = true;
  caller.join();
  EXPECT_EQ(failed.load(), 0) << "calls of the other caller went unanswered";
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace tembrel::test
