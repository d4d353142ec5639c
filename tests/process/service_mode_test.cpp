// Service mode: registered with -Service and started as systemd starts it,
// on a private bus standing in for the system bus, reporting to a
// NOTIFY_SOCKET the test listens on.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bus_client.h"
#include "notify_listener.h"
#include "private_bus.h"
#include "tembrel_sandbox.h"
#include "wait_until.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

class ServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult r = sandbox_.Run({"-Service"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(notify_.Ok());
    PrivateBus::Options options;
    options.kind = PrivateBus::Kind::System;
    system_ = std::make_unique<PrivateBus>(options);
    client_ = std::make_unique<BusClient>(system_->Address());
  }

  std::unique_ptr<ChildProcess> StartService(const ChildProcess::Env& env) {
    ChildProcess::Env all = {{"DBUS_SYSTEM_BUS_ADDRESS", system_->Address()}};
    all.insert(all.end(), env.begin(), env.end());
    return sandbox_.Start({}, all);
  }

  Sandbox sandbox_;
  NotifyListener notify_{sandbox_.Dir().File("notify")};
  std::unique_ptr<PrivateBus> system_;
  std::unique_ptr<BusClient> client_;
};

TEST_F(ServiceMode, ReportsReadyServesAndStopsOnSigterm) {
  auto service = StartService({{"NOTIFY_SOCKET", notify_.Path()}, {"INVOCATION_ID", "0123456789abcdef"}});
  ASSERT_TRUE(notify_.WaitFor("READY=1")) << service->ReadRest(std::chrono::milliseconds(100));
  EXPECT_TRUE(client_->HasOwner(kBusName));
  EXPECT_EQ(client_->OwnerPid(kBusName), service->Pid());

  // Clients come and go without ending a service.
  EXPECT_EQ(client_->Release(client_->CreateInstance(contract::kVekIoServerPath)), 0u);
  EXPECT_TRUE(client_->HasOwner(kBusName));
  EXPECT_TRUE(service->Running());

  ASSERT_TRUE(service->Terminate());
  EXPECT_TRUE(notify_.WaitFor("STOPPING=1"));
  EXPECT_EQ(service->WaitExit(kDeadline), 0);
  EXPECT_TRUE(notify_.WaitFor("STATUS=Stopped"));
  // The journal, not standard output, gets the service's texts.
  EXPECT_EQ(service->ReadRest(kDeadline), "");
}

TEST_F(ServiceMode, AnUnknownRequestDoesNotStopIt) {
  auto service = StartService({{"NOTIFY_SOCKET", notify_.Path()}});
  ASSERT_TRUE(notify_.WaitFor("READY=1"));
  // Both wait in the signal queue, SIGHUP (the lower number) is taken first:
  // had it ended the process, the exit code would be 129.
  kill(service->Pid(), SIGHUP);
  kill(service->Pid(), SIGTERM);
  EXPECT_EQ(service->WaitExit(kDeadline), 0);
  EXPECT_TRUE(notify_.WaitFor("STOPPING=1"));
}

TEST_F(ServiceMode, InvocationIdAloneMeansStartedBySystemd) {
  auto service = StartService({{"INVOCATION_ID", "0123456789abcdef"}});
  EXPECT_TRUE(WaitUntil([&] { return client_->HasOwner(kBusName); }, kDeadline));
  ASSERT_TRUE(service->Terminate());
  EXPECT_EQ(service->WaitExit(kDeadline), 0);
  EXPECT_EQ(service->ReadRest(kDeadline), "");
}

}  // namespace
}  // namespace tembrel::test
