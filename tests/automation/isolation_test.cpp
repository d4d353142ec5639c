// A gateway that does not answer holds up only the calls on its own object:
// other gateways' clients and the bus itself go on, and the calls on the
// silent object keep their order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "automation_fixture.h"
#include "gateway_commands.h"

namespace tembrel::test {
namespace {

using namespace std::chrono_literals;

bool Pending(std::future<Reply>& f) { return f.wait_for(0s) != std::future_status::ready; }

class Isolation : public OnBus {};

TEST_F(Isolation, ASilentGatewayDelaysOnlyItsOwnObject) {
  auto silent = StartLoopbackSim(), healthy = StartLoopbackSim();
  // Its time-out leaves ample room for the other calls to finish first.
  Reply a = client_->OpenComm(server_, silent->Address(), "1", 3000);
  ASSERT_TRUE(a.ok) << a;
  const std::string silentComm = Client::CommOf(a);

  auto other = NewClient();
  const std::string otherServer = other->Create(kServerClass);
  Reply b = other->OpenComm(otherServer, healthy->Address(), "1", 1500);
  ASSERT_TRUE(b.ok) << b;
  const std::string healthyComm = Client::CommOf(b);

  silent->AddFault(MakeFault(sim::FaultKind::kDrop, kCmdReadIo));
  silent->ClearRequests();
  auto stuck = client_->Send(silentComm, kIComm, "UpdateReadCache");
  auto after = client_->Send(silentComm, kIComm, "get_QelState");  // queued behind it
  ASSERT_TRUE(silent->WaitForRequests(1, kDeadline)) << "the exchange is under way";

  // Meanwhile: the other gateway's client, a new object, the bus thread.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(other->Comm(healthyComm, "UpdateReadCache").ok);
  EXPECT_TRUE(other->Call(otherServer, kIServer, "get_Version").ok);
  EXPECT_FALSE(other->Create(kCommClass).empty());
  EXPECT_TRUE(Pending(stuck)) << "the silent gateway's call returned early";
  EXPECT_TRUE(Pending(after));

  // In arrival order: the status query runs only after the read gave up.
  Reply second = after.get();
  EXPECT_FALSE(Pending(stuck));
  Reply first = stuck.get();
  EXPECT_EQ(first.description, "Failed Failed received response packet Rcv=0 bytes");
  EXPECT_TRUE(second.ok) << second;
  const Codes codes = silent->Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.front(), kCmdReadIo);

  // Released while the simulators still answer, so the server's Stop does not
  // wait out the long time-out after the test.
  EXPECT_TRUE(client_->Release(silentComm).ok);
  EXPECT_TRUE(other->Release(healthyComm).ok);
  EXPECT_TRUE(WaitUntil([&] { return silent->Codes().back() == kCmdStop; }, kDeadline));
}

}  // namespace
}  // namespace tembrel::test
