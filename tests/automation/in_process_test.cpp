// AutomationServer in this process on a private bus: the lock count, when
// onLockCountZero is called and on which thread, the cap with a small limit,
// and what destruction releases.
#include "automation_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "automation_fixture.h"
#include "gateway_commands.h"

namespace tembrel::test {
namespace {

class InProcess : public ::testing::Test {
 protected:
  InProcess() {
    AutomationOptions options;
    options.onLockCountZero = [this] {
      zeroThread_ = std::this_thread::get_id();
      ++zeros_;
    };
    options.isRegistered = [] { return true; };
    options.maxObjectsPerCaller = 3;
    server_ = std::make_unique<AutomationServer>(*connection_, std::move(options));
    connection_->requestName(kBusName);
    connection_->enterEventLoopAsync();
  }
  ~InProcess() override { Stop(); }
  // Leaves the loop, then destroys the server outside its callbacks.
  void Stop() {
    if (!server_) return;
    connection_->leaveEventLoop();
    server_.reset();
  }

  PrivateBus bus_;
  std::unique_ptr<sdbus::IConnection> connection_ = sdbus::createSessionBusConnectionWithAddress(bus_.Address());
  std::atomic<int> zeros_{0};
  std::atomic<std::thread::id> zeroThread_{};
  std::unique_ptr<AutomationServer> server_;
  std::unique_ptr<Client> client_ = std::make_unique<Client>(bus_.Address());
};

Args Lock(bool on) {
  return [on](sdbus::MethodCall& c) { c << on; };
}

TEST_F(InProcess, LockCountIsLiveObjectsPlusLocks) {
  EXPECT_EQ(server_->LockCount(), 0);
  const std::string server = client_->Create(kServerClass);
  const std::string comm = client_->Create(kCommClass);
  EXPECT_EQ(server_->LockCount(), 2);
  ASSERT_TRUE(client_->Call(kCommClass, kFactory, "LockServer", Lock(true)).ok);
  EXPECT_EQ(server_->LockCount(), 3);

  auto other = std::make_unique<Client>(bus_.Address());
  ASSERT_TRUE(other->Call(kServerClass, kFactory, "LockServer", Lock(false)).ok);
  EXPECT_EQ(server_->LockCount(), 3) << "a caller unlocks only its own locks";

  ASSERT_TRUE(client_->Call(kServerClass, kFactory, "LockServer", Lock(false)).ok);
  ASSERT_TRUE(client_->Release(comm).ok);
  EXPECT_EQ(server_->LockCount(), 1);
  EXPECT_EQ(zeros_, 0);
  ASSERT_TRUE(client_->Release(server).ok);
  EXPECT_EQ(server_->LockCount(), 0);
  EXPECT_TRUE(WaitUntil([&] { return zeros_ == 1; }, kDeadline));
  EXPECT_NE(zeroThread_.load(), std::this_thread::get_id());
}

TEST_F(InProcess, ACallerThatLeavesTakesItsReferencesAndLocksAlong) {
  client_->Create(kServerClass);
  client_->Create(kCommClass);
  ASSERT_TRUE(client_->Call(kServerClass, kFactory, "LockServer", Lock(true)).ok);
  EXPECT_EQ(server_->LockCount(), 3);
  client_.reset();
  EXPECT_TRUE(WaitUntil([&] { return server_->LockCount() == 0; }, kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return zeros_ == 1; }, kDeadline));
}

TEST_F(InProcess, AnOpenWhoseCallerLeftIsReleasedAndTheZeroComesOnTheBusThread) {
  // The bus thread, as the release of an object shows it.
  client_->Release(client_->Create(kServerClass));
  ASSERT_TRUE(WaitUntil([&] { return zeros_ == 1; }, kDeadline));
  const std::thread::id busThread = zeroThread_;

  auto sim = StartLoopbackSim();
  sim->AddFault(MakeFault(sim::FaultKind::kDelay, kCmdGetStatus, 300));
  const std::string server = client_->Create(kServerClass);
  auto pending = client_->SendOpenComm(server, sim->Address(), "1", 1000);
  ASSERT_TRUE(sim->WaitForRequests(1, kDeadline));
  client_.reset();  // leaves while its open runs

  // The open ends on the object's worker; nobody takes the object, so it is
  // released there (Stop), and the count falls to zero off the bus thread.
  ASSERT_TRUE(WaitUntil([&] { return zeros_ == 2; }, kDeadline));
  EXPECT_EQ(zeroThread_.load(), busThread);
  EXPECT_EQ(server_->LockCount(), 0);
  // The count fell when the final release began; its Stop may come just after.
  EXPECT_TRUE(WaitUntil([&] { return sim->Codes().back() == kCmdStop; }, kDeadline)) << int(sim->Codes().back());
}

TEST_F(InProcess, TheCapCountsObjectsNotReferences) {
  auto sim = StartLoopbackSim();
  const std::string server = client_->Create(kServerClass);
  client_->Create(kServerClass);
  Reply open = client_->OpenComm(server, sim->Address(), "1");
  ASSERT_TRUE(open.ok) << open;
  Reply refused = client_->Call(kCommClass, kFactory, "CreateInstance");
  EXPECT_EQ(refused.errorName, kException);
  EXPECT_EQ(refused.description, "Failed Too many objects for one caller: at most 3.");
  EXPECT_EQ(refused.source, "Tembrel.VekIoComm.1");
  EXPECT_TRUE(client_->OpenComm(server, sim->Address(), "1").ok) << "an object it holds already";
  EXPECT_EQ(client_->OpenComm(server, sim->Address() + ":x", "1").description,
            "Failed Too many objects for one caller: at most 3.");
  EXPECT_TRUE(client_->Call(Client::CommOf(open), kIUnknown, "AddRef").ok);
}

TEST_F(InProcess, DestructionStopsEveryOpenGateway) {
  auto a = StartLoopbackSim(), b = StartLoopbackSim();
  const std::string server = client_->Create(kServerClass);
  ASSERT_TRUE(client_->OpenComm(server, a->Address(), "1").ok);
  const std::string direct = client_->Create(kCommClass);
  ASSERT_TRUE(client_->Comm(direct, "Open", [&](sdbus::MethodCall& c) { c << b->Address() << "1" << 500; }).ok);
  a->ClearRequests();
  b->ClearRequests();
  Stop();
  EXPECT_EQ(a->Codes(), Codes{kCmdStop});
  EXPECT_EQ(b->Codes(), Codes{kCmdStop});
  EXPECT_EQ(zeros_, 0) << "destruction is no lock count falling";
}

}  // namespace
}  // namespace tembrel::test
