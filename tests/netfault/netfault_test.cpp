// The gateway link on a real network: tembrel and its bus in one namespace,
// simulators in others, faults on the wire between them. Every answer is
// checked against the simulator's counter: another request's data is a fault
// whatever else a case allows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "net_scene.h"
#include "run_tool.h"
#include "sim_frame.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

using namespace std::chrono_literals;

class NetFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NetRig::Unavailable(); !why.empty()) GTEST_SKIP() << "netfault: " << why;
  }
};

// Calls of each kind, then scans for a while; the failures of the whole-image
// calls and the scans' ScanFailed counted.
struct Outcome {
  int exchangeFailed = 0, readFailed = 0, originalFailed = 0;
  size_t scanFailed = 0;
  int scans = 0;
};
Outcome Drive(CheckedGateway& link, int exchanges, int reads, int originals, uint32_t periodMs,
          std::chrono::milliseconds scanning) {
  Outcome run;
  for (int k = 0; k < exchanges; ++k) run.exchangeFailed += !link.Exchange();
  for (int k = 0; k < reads; ++k) run.readFailed += !link.Read();
  for (int k = 0; k < originals; ++k) run.originalFailed += !link.UpdateReadCache();
  if (scanning.count() > 0) {
    EXPECT_TRUE(link.Subscribe(periodMs));
    // Scanning for that long is the case; nothing is awaited here.
    const int wanted = int(scanning.count() / periodMs);
    WaitUntil([&] { return link.Scans() >= wanted; }, scanning);
    EXPECT_TRUE(link.Unsubscribe()) << link.LastError();
    run.scans = link.Scans();
    run.scanFailed = link.Signals("ScanFailed");
  }
  return run;
}

// --- loss per direction ------------------------------------------------------

struct LossCase {
  int percent;
  int maxImageFailures;  // of the Exchange and Read calls; -1: not bounded
  int exchanges, reads, originals;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.percent << " % each way"; }

class Loss : public NetFault, public ::testing::WithParamInterface<LossCase> {};

TEST_P(Loss, RidesThroughAndNeverTakesAnotherRequestsAnswer) {
  const LossCase c = GetParam();
  NetScene scene(1, 100);
  ASSERT_EQ(scene.Problem(), "");
  ASSERT_TRUE(scene.Rig().SetLoss(0, c.percent, c.percent)) << scene.Rig().Error();
  CheckedGateway& link = scene.Link();
  const Outcome run = Drive(link, c.exchanges, c.reads, c.originals, 20, 3s);

  EXPECT_EQ(link.WrongAnswers(), 0) << link.Findings();
  if (c.maxImageFailures >= 0) {
    EXPECT_LE(run.exchangeFailed + run.readFailed, c.maxImageFailures) << link.LastError();
    EXPECT_LE(run.scanFailed, size_t(c.maxImageFailures)) << run.scans << " scans";
  }
  EXPECT_GT(run.scans, 0);
}

// With two repeats an exchange fails at p^3 (p = 1-(1-loss)^2): at 1 % about
// 1 in 125,000, at 5 % 1 in 1,100; the bounds leave room for chance.
INSTANTIATE_TEST_SUITE_P(EachWay, Loss,
                         ::testing::Values(LossCase{1, 1, 150, 50, 100}, LossCase{5, 4, 150, 50, 100},
                                           LossCase{20, -1, 40, 20, 40}),
                         [](const auto& info) { return "percent" + std::to_string(info.param.percent); });

// --- delay and jitter ----------------------------------------------------------

struct DelayCase {
  int delayMs, jitterMs, timeoutMs, exchanges, originals;
  uint32_t periodMs;  // longer than a scan's two round trips
};

void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << c.delayMs << " +- " << c.jitterMs << " ms each way, time-out " << c.timeoutMs << " ms";
}

class Delay : public NetFault, public ::testing::WithParamInterface<DelayCase> {};

// Round trips well inside the time-out: nothing fails, nothing is mixed up.
TEST_P(Delay, WithinTheTimeOutNothingFails) {
  const DelayCase c = GetParam();
  NetScene scene(1, c.timeoutMs);
  ASSERT_EQ(scene.Problem(), "");
  ASSERT_TRUE(scene.Rig().Shape(0, {.delayMs = c.delayMs, .jitterMs = c.jitterMs})) << scene.Rig().Error();
  CheckedGateway& link = scene.Link();
  const Outcome run = Drive(link, c.exchanges, 10, c.originals, c.periodMs, 3s);

  EXPECT_EQ(link.WrongAnswers(), 0) << link.Findings();
  EXPECT_EQ(run.exchangeFailed + run.readFailed + run.originalFailed, 0) << link.LastError();
  EXPECT_EQ(run.scanFailed, 0u);
  EXPECT_GT(run.scans, 0);
}

INSTANTIATE_TEST_SUITE_P(EachWay, Delay,
                         ::testing::Values(DelayCase{5, 2, 100, 100, 50, 50}, DelayCase{50, 20, 500, 20, 10, 300}),
                         [](const auto& info) { return "ms" + std::to_string(info.param.delayMs); });

// Scans slower than their period (two round trips of 100 ms against 20 ms)
// run back to back, yet a call on the same object still gets its turn.
TEST_F(NetFault, CallsGetThroughWhileScansTakeLongerThanTheirPeriod) {
  NetScene scene(1, 500);
  ASSERT_EQ(scene.Problem(), "");
  ASSERT_TRUE(scene.Rig().Shape(0, {.delayMs = 50})) << scene.Rig().Error();
  CheckedGateway& link = scene.Link();
  link.SetCallDeadline(5s);
  ASSERT_TRUE(link.Subscribe(20)) << link.LastError();
  ASSERT_TRUE(WaitUntil([&] { return link.Scans() >= 5; }, 10s));
  EXPECT_TRUE(link.Exchange()) << link.LastError();
  EXPECT_TRUE(link.Unsubscribe()) << link.LastError();
  EXPECT_EQ(link.Signals("ScanFailed"), 0u);
}

// --- late answers --------------------------------------------------------------

// Every tenth ReadIo answered a little after the time-out: the whole-image
// calls and the scans repeat it from a fresh port and succeed; the original
// members fail that call alone; nobody takes the late answer.
TEST_F(NetFault, AnswersJustPastTheTimeOutAreNeverTaken) {
  NetScene scene(1, 100);
  ASSERT_EQ(scene.Problem(), "");
  CheckedGateway& link = scene.Link();
  sim::GatewaySim& sim = scene.Sim();
  const auto late = [&] { sim.AddFault(MakeFault(sim::FaultKind::kDelay, sim::kReadIo, 120)); };
  int imageFailed = 0, originalFailed = 0;
  for (int k = 0; k < 60; ++k) {
    if (k % 10 == 0) late();
    imageFailed += !(k % 2 ? link.Exchange() : link.Read());
  }
  sim.ClearFaults();
  for (int k = 0; k < 40; ++k) {
    if (k % 10 == 0) late();
    originalFailed += !link.UpdateReadCache();
  }
  sim.ClearFaults();
  ASSERT_TRUE(link.Subscribe(20));
  for (int k = 1; k <= 5; ++k) {
    late();
    ASSERT_TRUE(WaitUntil([&] { return link.Scans() >= 10 * k; }, 10s));
  }
  EXPECT_TRUE(link.Unsubscribe());

  EXPECT_EQ(link.WrongAnswers(), 0) << link.Findings();
  EXPECT_EQ(imageFailed, 0) << link.LastError();
  EXPECT_LE(originalFailed, 4);
  EXPECT_EQ(link.Signals("ScanFailed"), 0u);
}

// One answer 11 s late: long after the call gave up, and after any window in
// which the endpoint might still look for it, it must not shift later calls.
TEST_F(NetFault, AnAnswerElevenSecondsLateShiftsNothing) {
  NetScene scene(1, 100);
  ASSERT_EQ(scene.Problem(), "");
  CheckedGateway& link = scene.Link();
  sim::GatewaySim& sim = scene.Sim();
  ASSERT_TRUE(link.UpdateReadCache());
  sim.AddFault(MakeFault(sim::FaultKind::kDelay, sim::kReadIo, 11000));
  EXPECT_FALSE(link.UpdateReadCache());
  // Calls all along the 11 s and past them, when the answer arrives.
  const auto end = std::chrono::steady_clock::now() + 12s;
  int failed = 0, k = 0;
  while (std::chrono::steady_clock::now() < end) {
    failed += !(k % 2 ? link.UpdateReadCache() : link.Exchange());
    ++k;
    WaitUntil([] { return false; }, 20ms);  // a call every 20 ms or so
  }
  EXPECT_EQ(link.WrongAnswers(), 0) << link.Findings();
  EXPECT_EQ(failed, 0) << link.LastError();
}

// --- reordering and duplication -----------------------------------------------

// Jitter as large as the delay with no FIFO: retries overtake the requests
// they repeat, answers arrive in any order and many after the time-out.
TEST_F(NetFault, ReorderedDatagramsGiveNoWrongData) {
  NetScene scene(1, 50);
  ASSERT_EQ(scene.Problem(), "");
  ASSERT_TRUE(scene.Rig().Shape(0, {.delayMs = 20, .jitterMs = 20, .reorder = true})) << scene.Rig().Error();
  CheckedGateway& link = scene.Link();
  Drive(link, 50, 20, 40, 200, 3s);  // scans take longer than 20 ms here
  EXPECT_EQ(link.WrongAnswers(), 0) << link.Findings();
}

// A quarter of the datagrams arrive twice, each way.
TEST_F(NetFault, DuplicatedDatagramsGiveNoWrongData) {
  NetScene scene(1, 100);
  ASSERT_EQ(scene.Problem(), "");
  ASSERT_TRUE(scene.Rig().Shape(0, {.delayMs = 1, .jitterMs = 1, .dupPercent = 25})) << scene.Rig().Error();
  CheckedGateway& link = scene.Link();
  Drive(link, 150, 50, 100, 10, 3s);
  EXPECT_EQ(link.WrongAnswers(), 0) << link.Findings();
}

// --- partition -------------------------------------------------------------------

TEST_F(NetFault, ATenSecondPartitionIsOneScanFailedAndOneScanRestored) {
  NetScene scene(1, 100);
  ASSERT_EQ(scene.Problem(), "");
  CheckedGateway& link = scene.Link();
  ASSERT_TRUE(link.Subscribe(20));
  ASSERT_TRUE(WaitUntil([&] { return link.Scans() >= 20; }, 10s));
  ASSERT_TRUE(scene.Rig().Partition(0, true)) << scene.Rig().Error();
  ASSERT_TRUE(link.Log()->WaitFor("ScanFailed", {}, 5s));
  // The partition lasts 10 s: no restoration in that time.
  EXPECT_FALSE(link.Log()->WaitFor("ScanRestored", {}, 10s));
  ASSERT_TRUE(scene.Rig().Partition(0, false)) << scene.Rig().Error();
  ASSERT_TRUE(link.Log()->WaitFor("ScanRestored", {}, 5s));
  const int before = link.Scans();
  ASSERT_TRUE(WaitUntil([&] { return link.Scans() >= before + 20; }, 10s));
  EXPECT_TRUE(link.Unsubscribe());

  EXPECT_EQ(link.Signals("ScanFailed"), 1u);
  EXPECT_EQ(link.Signals("ScanRestored"), 1u);
  EXPECT_EQ(link.WrongAnswers(), 0) << link.Findings();
  EXPECT_TRUE(link.Exchange()) << link.LastError();
}

// --- one bad gateway among healthy ones ----------------------------------------

TEST_F(NetFault, OneGatewayAtTwentyPercentLossLeavesTheOthersAlone) {
  constexpr int kGateways = 4, kLossy = 3;
  NetScene scene(kGateways, 100);
  ASSERT_EQ(scene.Problem(), "");
  ASSERT_TRUE(scene.Rig().SetLoss(kLossy, 20, 20)) << scene.Rig().Error();

  // All four called at once; the healthy ones for as long as the lossy one.
  std::vector<int> failed(kGateways, 0);
  std::atomic<bool> lossyDone{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kGateways; ++i)
    callers.emplace_back([&, i] {
      CheckedGateway& link = scene.Link(i);
      for (int k = 0; i == kLossy ? k < 40 : (k < 100 || (!lossyDone && k < 5000)); ++k)
        failed[size_t(i)] += !(k % 2 ? link.Exchange() : link.UpdateReadCache());
      if (i == kLossy) lossyDone = true;
    });
  for (auto& t : callers) t.join();
  // Then all four scanned at once.
  for (int i = 0; i < kGateways; ++i) ASSERT_TRUE(scene.Link(i).Subscribe(20));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < kGateways; ++i)
          if (scene.Link(i).Scans() < (i == kLossy ? 20 : 200)) return false;
        return true;
      },
      20s));
  for (int i = 0; i < kGateways; ++i) EXPECT_TRUE(scene.Link(i).Unsubscribe());

  for (int i = 0; i < kGateways; ++i) {
    CheckedGateway& link = scene.Link(i);
    EXPECT_EQ(link.WrongAnswers(), 0) << "gateway " << i << "\n" << link.Findings();
    if (i == kLossy) continue;
    EXPECT_EQ(failed[size_t(i)], 0) << "gateway " << i << ": " << link.LastError();
    EXPECT_EQ(link.Signals("ScanFailed"), 0u) << "gateway " << i;
  }
}

// --- the rig itself --------------------------------------------------------------

// Everything a rig made goes with it: namespaces, the shaping daemons.
TEST_F(NetFault, TheRigLeavesNothingBehind) {
  std::string prefix = "tnf" + std::to_string(getpid()) + "-";
  std::string dir;
  {
    NetRig rig(2);
    ASSERT_TRUE(rig.Ok()) << rig.Error();
    ASSERT_TRUE(rig.Shape(1, {.delayMs = 2, .jitterMs = 1})) << rig.Error();
    ASSERT_TRUE(rig.SetLoss(0, 5, 5)) << rig.Error();
    dir = rig.Dir().Path();
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec))
    EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// What a run that died left behind goes when the next rig is made; another
// live run's namespaces stay.
TEST_F(NetFault, ARigRemovesTheLeftoversOfRunsThatDied) {
  const pid_t dead = fork();  // a process id that has just ended
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string leftover = "tnf" + std::to_string(dead) + "-br";
  const std::string live = "tnf" + std::to_string(getppid()) + "-x";
  ASSERT_TRUE(RunTool({"ip", "netns", "add", leftover}));
  ASSERT_TRUE(RunTool({"ip", "netns", "add", live}));
  { NetRig rig(1); }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + leftover));
  EXPECT_TRUE(std::filesystem::exists("/run/netns/" + live));
  RunTool({"ip", "netns", "del", live});
  RunTool({"ip", "netns", "del", leftover});
}

}  // namespace
}  // namespace tembrel::test
