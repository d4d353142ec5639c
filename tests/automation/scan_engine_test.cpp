// The scan engine's timing and waiting: a slot's time comes once and is
// replaced by a later Arm; a socket's datagram ends its Wait early, its
// deadline ends it otherwise; a slot whose owner went is passed over; Stop
// ends what still waits. Real UDP sockets on loopback.
#include "scan_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace tembrel {
namespace {

using Clock = ScanEngine::Clock;
using std::chrono::milliseconds;

struct Recorder : ScanEngine::Handler {
  std::mutex m;
  std::vector<char> calls;  // 't' OnTime, 'r' OnReadable
  std::vector<std::thread::id> threads;
  std::function<void(char)> then;  // what the call does next, as a scanner would
  void Note(char c) {
    std::function<void(char)> next;
    {
      std::lock_guard lock(m);
      calls.push_back(c);
      threads.push_back(std::this_thread::get_id());
      next = then;
    }
    if (next) next(c);
  }
  void Then(std::function<void(char)> f) {
    std::lock_guard lock(m);
    then = std::move(f);
  }
  void OnTime() override { Note('t'); }
  void OnReadable() override { Note('r'); }
  std::vector<char> Calls() {
    std::lock_guard lock(m);
    return calls;
  }
};

// A bound UDP socket on loopback and its port.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Udp() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Udp() { close(fd); }
  void SendTo(const Udp& other) const {
    sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&other.address), sizeof other.address);
  }
};

TEST(ScanEngine, ATimeComesOnceOnTheEngineAndALaterArmOrCancelReplacesIt) {
  ScanEngine engine(2);
  auto owner = std::make_shared<int>(0);
  Recorder a, b;
  auto slotA = engine.Add(&a, owner);
  auto slotB = engine.Add(&b, owner);
  slotA->Arm(Clock::now() + std::chrono::hours(1));
  slotA->Arm(Clock::now() + milliseconds(5));  // replaces the hour
  slotB->Arm(Clock::now() + milliseconds(1));
  ASSERT_TRUE(test::WaitUntil([&] { return a.Calls().size() == 1 && b.Calls().size() == 1; }, milliseconds(5000)));
  {
    std::lock_guard lock(a.m), lockB(b.m);
    EXPECT_NE(a.threads[0], std::this_thread::get_id());
    EXPECT_EQ(a.threads[0], b.threads[0]) << "a thread takes 64 slots before the next is given any";
  }

  // Re-armed from its own call, as a scanner schedules its next scan.
  int left = 3;
  a.Then([&](char) {
    if (--left > 0) slotA->Arm(Clock::now() + milliseconds(1));
  });
  slotA->Arm(Clock::now());
  ASSERT_TRUE(test::WaitUntil([&] { return a.Calls().size() == 4; }, milliseconds(5000)));

  slotB->Arm(Clock::now() + milliseconds(20));
  slotB->Cancel();
  slotA->Arm(Clock::now() + milliseconds(40));  // a later time that comes: B's would have come first
  ASSERT_TRUE(test::WaitUntil([&] { return a.Calls().size() == 5; }, milliseconds(5000)));
  EXPECT_EQ(b.Calls().size(), 1u);
}

TEST(ScanEngine, ADatagramEndsAWaitEarlyAndItsDeadlineOtherwise) {
  ScanEngine engine(1);
  auto owner = std::make_shared<int>(0);
  Recorder r;
  auto slot = engine.Add(&r, owner);
  Udp gateway, mine;
  std::atomic<bool> waited{false};
  // Waits from its own thread, as the scanner does once it sent a request.
  r.Then([&](char c) {
    if (c == 't' && !waited.exchange(true)) slot->Wait(mine.fd, 1, Clock::now() + std::chrono::hours(1));
  });
  slot->Arm(Clock::now());
  ASSERT_TRUE(test::WaitUntil([&] { return waited.load(); }, milliseconds(5000)));
  gateway.SendTo(mine);
  ASSERT_TRUE(test::WaitUntil([&] { return r.Calls().size() == 2; }, milliseconds(5000)));
  EXPECT_EQ(r.Calls()[1], 'r');

  // Registered already: the next datagram wakes it too; none that comes
  // while it does not wait gives a call.
  r.Then([&](char c) {
    if (c == 't' && r.Calls().size() == 3) slot->Wait(mine.fd, 1, Clock::now() + milliseconds(30));
  });
  gateway.SendTo(mine);  // not waited for
  slot->Arm(Clock::now());
  ASSERT_TRUE(test::WaitUntil([&] { return r.Calls().size() == 4; }, milliseconds(5000)));
  EXPECT_EQ(r.Calls()[3], 't') << "the deadline, not the stray datagram";
}

TEST(ScanEngine, ASlotWhoseOwnerWentIsPassedOverAndStopEndsAWait) {
  Recorder gone, waits;
  Udp mine;
  {
    ScanEngine engine(1);
    auto owner = std::make_shared<int>(0);
    auto slotGone = engine.Add(&gone, std::make_shared<int>(0));  // its owner goes at once
    slotGone->Arm(Clock::now());
    auto slot = engine.Add(&waits, owner);
    std::atomic<bool> waited{false};
    waits.Then([&](char c) {
      if (c == 't' && !waited.exchange(true)) slot->Wait(mine.fd, 1, Clock::now() + std::chrono::hours(1));
    });
    slot->Arm(Clock::now());
    ASSERT_TRUE(test::WaitUntil([&] { return waited.load(); }, milliseconds(5000)));
    engine.Stop();
    EXPECT_EQ(waits.Calls(), (std::vector<char>{'t', 't'})) << "Stop gives the wait its time";
    slot->Arm(Clock::now());  // stopped: nothing
    slot->Remove();
  }
  EXPECT_TRUE(gone.Calls().empty());
  EXPECT_EQ(waits.Calls().size(), 2u);
}

}  // namespace
}  // namespace tembrel
