// VekIoComm::Interrupt, as shutting down uses it: from another thread it ends
// a call that waits on a silent gateway, and every later call fails at once,
// a connection opened only after the interrupt included.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "automation_fixture.h"
#include "gateway_commands.h"
#include "vek_io_comm.h"

namespace tembrel::test {
namespace {

constexpr int32_t kLongTimeoutMs = 600000;

TEST(CommInterrupt, EndsAWaitingCallAndFailsEveryLaterOne) {
  auto gateway = StartLoopbackSim();
  VekIoComm comm;
  ErrorText error;
  ASSERT_EQ(comm.Open(gateway->Address(), "1", kLongTimeoutMs, &error), 0) << error.c_str();
  gateway->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  gateway->ClearRequests();

  auto waiting = std::async(std::launch::async, [&] {
    ErrorText e;
    return comm.UpdateReadCache(&e);
  });
  ASSERT_TRUE(gateway->WaitForRequests(1, kDeadline));
  comm.Interrupt();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready) << "the read still waits";
  EXPECT_EQ(waiting.get(), -1);

  int32_t state = 0;
  EXPECT_EQ(comm.get_QelState(&state, &error), -1);
  comm.FinalRelease();  // its Stop is not waited for either
  EXPECT_EQ(gateway->Codes(), Codes{kCmdReadIo}) << "nothing is sent once interrupted";
}

TEST(CommInterrupt, BeforeOpenTheOpenFailsWithoutAnExchange) {
  auto gateway = StartLoopbackSim();
  VekIoComm comm;
  comm.Interrupt();
  ErrorText error;
  EXPECT_EQ(comm.Open(gateway->Address(), "1", kLongTimeoutMs, &error), -1);
  comm.FinalRelease();
  EXPECT_TRUE(gateway->Codes().empty());
}

}  // namespace
}  // namespace tembrel::test
