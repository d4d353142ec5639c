// The soak: the real tembrel on a private bus, several simulators (one slow
// to answer GetStatus, some with faults injected all along), several client
// processes on their own bus connections making random calls, clients killed
// at random, during OpenComm too. Every other client uses the image members:
// Read, Write, Exchange, subscriptions at random periods and their signals,
// OpenImage and outputs set through the shared memory (soak_image_client).
// Beside it the MQTT bridge runs on a tembrel of its own, killed every few
// seconds (soak_bridge.h). It holds when no call failed where no fault was
// injected, every call was answered within its time-out, every confirmed
// write (by UpdateWriteCache, Write, Exchange or the shared outputs) reached
// its gateway, every signal's inputs were the gateway's with no gap that
// `changed` does not explain, the server's descriptors and threads came back
// to where they started once the clients were gone, its RSS showed no trend,
// the local server ended at the end, and the bridge's checks held. It prints
// calls per second and latency percentiles.
//
// soak_test [--seconds N] [--clients N] [--seed N] [GoogleTest options]
// (60 s by default; TEMBREL_SOAK_SECONDS as well).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "child_process.h"
#include "gateway_commands.h"
#include "loopback_sim.h"
#include "soak_bridge.h"
#include "soak_stats.h"
#include "tembrel_client.h"
#include "tembrel_names.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SoakOptions {
  int seconds = 60;
  int clients = 8;
  int cleanGateways = 2;
  int faultyGateways = 2;
  unsigned seed = 0;
};
SoakOptions g_options;

constexpr const char* kException = error_name::kException;
constexpr auto kMonitorTimeout = std::chrono::seconds(5);

// /proc/PID/...: entries of a folder, a field of status.
std::size_t Entries(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
std::size_t Descriptors(pid_t pid) { return Entries("/proc/" + std::to_string(pid) + "/fd"); }
std::size_t Threads(pid_t pid) { return Entries("/proc/" + std::to_string(pid) + "/task"); }
double RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0;
}
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  if (!(stat >> pidText >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

class Soak {
 public:
  Soak() : random_(g_options.seed) {
    for (int i = 0; i < g_options.cleanGateways + g_options.faultyGateways; ++i) {
      sim::SimConfig config;
      config.recordLimit = 0;  // taken every second, nothing dropped
      config.pattern = sim::InputPattern::kCounter;
      config.ids = {1, 2, 3, 40, 41};
      config.abnormal = {41};
      sims_.push_back(StartLoopbackSim(config));
      faulty_.push_back(i >= g_options.cleanGateways);
      // The first gateway answers GetStatus late, but in time: its opens take
      // long enough for other callers to come and wait for them, and leave.
      if (i == 0) sims_.back()->AddFault(MakeFault(sim::FaultKind::kDelay, kCmdGetStatus, 100, -1));
      seen_.emplace_back();
    }
  }

  void Run() {
    // The monitor holds the server for the whole run, so that descriptors and
    // threads are compared within one process, and warms it up (name lookups,
    // the first worker) before taking the baseline.
    const auto monitorBus = client::ConnectToTembrelBus(server_.Address());
    client::ServerObject held = client::ServerObject::Create(monitorBus);
    pid_ = server_.ServerPid();
    ASSERT_GT(pid_, 0);
    {
      client::CommObject comm = held.OpenComm(sims_[0]->Address(), "1", 1000);
      ASSERT_EQ(comm.Reference().Release(), 0u);
    }
    // OpenComm raised the call time-out for the gateway's exchanges; the
    // monitor's own calls get kMonitorTimeout.
    monitorBus->setMethodCallTimeout(uint64_t(std::chrono::microseconds(kMonitorTimeout).count()));
    // Four of its own and up to eight of the scan engine.
    ASSERT_TRUE(WaitUntil([&] { return Threads(pid_) <= 12; }, kDeadline)) << "the warm-up's worker stays";
    const std::size_t fds0 = Descriptors(pid_), threads0 = Threads(pid_);
    const double rss0 = RssKb(pid_);

    SoakBridge bridge(g_options.seed);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(g_options.seconds);
    std::thread bridgeRun([&bridge, end] { bridge.Run(end); });
    std::vector<std::thread> slots;
    for (int slot = 0; slot < g_options.clients; ++slot) slots.emplace_back([this, slot, end] { RunSlot(slot, end); });
    std::thread injector([this, end] { InjectFaults(end); });
    std::vector<double> rss;
    while (Clock::now() < end && !stopped_) {
      std::this_thread::sleep_for(1s);  // pacing the samples, not waiting for anything
      rss.push_back(RssKb(pid_));
      TakeWrites();
      const auto asked = Clock::now();
      try {
        held.Version();
      } catch (const client::ClientError& e) {
        Fault("the server stopped answering: get_Version " + e.Name() + " " + e.Description());
        stopped_ = true;  // the clients end too
      }
      monitorWorst_ = std::max(monitorWorst_, Clock::now() - asked);
    }
    for (std::thread& t : slots) t.join();
    injector.join();
    bridgeRun.join();
    for (const std::string& f : bridge.Faults()) Fault(f);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& s : sims_) s->ClearFaults();

    // The clients are gone: what they held is reclaimed.
    const bool settled =
        !stopped_ && WaitUntil([&] { return Descriptors(pid_) == fds0 && Threads(pid_) == threads0; }, std::chrono::seconds(30));
    EXPECT_TRUE(settled) << "descriptors " << fds0 << " -> " << Descriptors(pid_) << ", threads " << threads0 << " -> "
                         << Threads(pid_);
    TakeWrites();
    CheckWrites();

    try {
      held.Reference().Release();
    } catch (const client::ClientError& e) {
      Fault("the monitor's Release: " + e.Name() + " " + e.Description());
    }
    if (!WaitUntil([&] { return ProcessGone(pid_); }, kDeadline)) {
      Fault("the local server stays after the last release");
      kill(pid_, SIGKILL);  // a hung server would hold the test's output open
    }

    std::lock_guard lock(mutex_);
    for (const std::string& f : faults_) ADD_FAILURE() << f;
    // RSS without a trend: over the samples after the first quarter, the
    // fitted growth stays under 25 % of the mean and 16 MiB.
    const std::vector<double> late(rss.begin() + long(rss.size() / 4), rss.end());
    double mean = 0;
    for (double v : late) mean += v;
    mean = late.empty() ? 0 : mean / double(late.size());
    const double growthKb = soak::Slope(late) * double(late.size());
    EXPECT_FALSE(growthKb > 16384 && growthKb > 0.25 * mean) << "RSS grows by " << growthKb << " kB over the run";
    Summary(seconds, rss0, rss.empty() ? rss0 : rss.back(), growthKb, fds0, threads0);
    std::printf("%s\n", bridge.Summary().c_str());
    std::fflush(stdout);
  }

 private:
  // One client after another in this slot until the end.
  void RunSlot(int slot, Clock::time_point end) {
    std::mt19937 random(g_options.seed * 7919u + unsigned(slot));
    while (Clock::now() < end && !stopped_) {
      int serial;
      {
        std::lock_guard lock(mutex_);
        serial = ++spawned_;
      }
      const int lifetimeMs = 300 + int(random() % 5000);
      const char* program = serial % 2 == 0 ? SOAK_IMAGE_CLIENT_BIN : SOAK_CLIENT_BIN;
      std::vector<std::string> argv = {program, server_.Address(), std::to_string(random()),
                                       std::to_string(slot), std::to_string(lifetimeMs)};
      for (std::size_t g = 0; g < sims_.size(); ++g)
        argv.push_back((faulty_[g] ? "f:" : g == 0 ? "s:" : "c:") + sims_[g]->Address());
      ChildProcess child(argv);
      if (!child.Started()) {
        Fault("client not started: " + child.Error());
        return;
      }
      // Its fate: its own end, a kill at a time, or a kill as it opens.
      const int fate = int(random() % 10);
      const auto killAt = Clock::now() + std::chrono::milliseconds(random() % unsigned(lifetimeMs));
      int openingsLeft = 1 + int(random() % 3);
      bool killed = false;
      for (;;) {
        if (auto line = child.ReadLine(20ms)) {
          Handle(serial, *line);
          if (fate >= 7 && line->rfind("opening", 0) == 0 && --openingsLeft == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));  // somewhere in the call
            killed = child.Kill();
            std::lock_guard lock(mutex_);
            ++killedOpening_;
          }
          if (!killed) continue;
        }
        if (!killed && ((fate >= 4 && fate < 7 && Clock::now() >= killAt) || Clock::now() >= end + 10s || stopped_))
          killed = child.Kill();
        if (killed || child.WaitExit(0ms)) break;
      }
      const auto code = child.WaitExit(kDeadline);
      while (auto line = child.ReadLine(0ms)) Handle(serial, *line);
      std::lock_guard lock(mutex_);
      if (killed) {
        ++killed_;
      } else if (code != 0) {
        faults_.push_back("client " + std::to_string(serial) + " ended with " +
                          (code ? std::to_string(*code) : std::string("(still running)")));
      }
    }
  }

  void Handle(int serial, const std::string& line) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    std::lock_guard lock(mutex_);
    if (tag == "h") {
      soak::Histogram h;
      if (soak::Histogram::Parse(line, &h)) latest_[serial] = h;
    } else if (tag == "write") {
      int g = 0, adr = 0, value = 0;
      std::string how = "UpdateWriteCache";
      if (in >> g >> adr >> value) {
        in >> how;
        writes_.push_back({g, adr, value, how});
      }
    } else if (tag == "s") {
      uint64_t n = 0;
      if (in >> n) signals_[serial] = n;
    } else if (tag == "bad") {
      faults_.push_back("client " + std::to_string(serial) + ": " + line);
    } else if (tag == "err") {
      std::string gateway, member, name;
      in >> gateway >> member >> name;
      const bool faultyGateway = gateway != "-" && faulty_[std::size_t(std::atoi(gateway.c_str()))];
      if (faultyGateway && name == kException)
        ++toleratedErrors_;
      else
        faults_.push_back("client " + std::to_string(serial) + ": " + line);
    }
  }

  void Fault(const std::string& text) {
    std::lock_guard lock(mutex_);
    faults_.push_back(text);
  }

  void InjectFaults(Clock::time_point end) {
    if (g_options.faultyGateways == 0) return;
    std::mt19937 random(g_options.seed * 31u + 1u);
    const sim::FaultKind kinds[] = {sim::FaultKind::kDrop,      sim::FaultKind::kDelay,
                                    sim::FaultKind::kWrongBcc,  sim::FaultKind::kWrongEcho,
                                    sim::FaultKind::kShort,     sim::FaultKind::kOversize,
                                    sim::FaultKind::kLyingLength, sim::FaultKind::kZeroLength,
                                    sim::FaultKind::kForeignSenderFirst};
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));  // pacing
      sim::Fault f = MakeFault(kinds[random() % std::size(kinds)], -1, int(10 + random() % 300), int(1 + random() % 3));
      sims_[std::size_t(g_options.cleanGateways) + random() % unsigned(g_options.faultyGateways)]->AddFault(f);
      std::lock_guard lock(mutex_);
      ++injected_;
    }
  }

  // Every output image a gateway received, by the 16-point field of each slot.
  void TakeWrites() {
    for (std::size_t g = 0; g < sims_.size(); ++g) {
      for (const sim::RecordedRequest& r : sims_[g]->TakeRequests()) {
        if (r.code != kCmdWriteIo || r.payload.size() < 4) continue;
        const std::size_t start = std::size_t(r.payload[0] << 8 | r.payload[1]);
        const uint8_t* data = r.payload.data() + 4;
        const std::size_t bytes = r.payload.size() - 4;
        for (std::size_t adr = 0; adr < 512; adr += 16) {
          const std::size_t byte = adr / 8;
          if (byte < start || byte - start + 1 >= bytes) continue;
          const int value = data[byte - start] | data[byte - start + 1] << 8;
          std::lock_guard lock(mutex_);
          seen_[g].insert(uint32_t(adr) << 16 | uint32_t(value));
        }
      }
    }
  }

  void CheckWrites() {
    std::lock_guard lock(mutex_);
    int missing = 0;
    for (const Write& w : writes_) {
      if (seen_[std::size_t(w.gateway)].count(uint32_t(w.adr) << 16 | uint32_t(w.value)) != 0) continue;
      if (++missing <= 10)
        faults_.push_back("confirmed write never reached gateway " + std::to_string(w.gateway) + ": point " +
                          std::to_string(w.adr) + " value " + std::to_string(w.value) + " by " + w.how);
    }
    if (missing > 10) faults_.push_back(std::to_string(missing) + " confirmed writes missing in all");
  }

  void Summary(double seconds, double rss0, double rss1, double growthKb, std::size_t fds0, std::size_t threads0) {
    soak::Histogram all;
    for (const auto& [serial, h] : latest_) all.Merge(h);
    std::printf(
        "soak: %.0f s, %d client slots, %zu gateways (%d with faults), seed %u\n"
        "soak: %llu calls, %.0f calls/s; latency p50 %llu us, p90 %llu us, p99 %llu us, p99.9 %llu us, max %llu us\n"
        "soak: %d clients, %d killed (%d as they opened); %d faults injected, %llu errors where they were\n"
        "soak: %zu confirmed writes checked, %llu image signals checked; monitor's slowest answer %.1f ms\n"
        "soak: server RSS %.1f -> %.1f MB (fitted growth %.0f kB), descriptors %zu, threads %zu at start and end\n",
        seconds, g_options.clients, sims_.size(), g_options.faultyGateways, g_options.seed,
        (unsigned long long)all.Calls(), double(all.Calls()) / seconds, (unsigned long long)all.Percentile(0.5),
        (unsigned long long)all.Percentile(0.9), (unsigned long long)all.Percentile(0.99),
        (unsigned long long)all.Percentile(0.999), (unsigned long long)all.Percentile(1.0), spawned_, killed_,
        killedOpening_, injected_, (unsigned long long)toleratedErrors_, writes_.size(), (unsigned long long)Signals(),
        std::chrono::duration<double, std::milli>(monitorWorst_).count(), rss0 / 1024, rss1 / 1024, growthKb, fds0,
        threads0);
    std::fflush(stdout);
  }

  uint64_t Signals() const {
    uint64_t n = 0;
    for (const auto& [serial, count] : signals_) n += count;
    return n;
  }

  struct Write {
    int gateway, adr, value;
    std::string how;
  };

  std::mt19937 random_;
  std::vector<std::unique_ptr<sim::GatewaySim>> sims_;
  std::vector<bool> faulty_;
  TembrelOnBus server_;
  pid_t pid_ = -1;
  std::atomic<bool> stopped_{false};  // the server stopped answering: end early

  std::mutex mutex_;  // everything below
  std::vector<std::string> faults_;
  std::map<int, soak::Histogram> latest_;
  std::map<int, uint64_t> signals_;  // image signals each client checked
  std::vector<Write> writes_;
  std::vector<std::unordered_set<uint32_t>> seen_;
  int spawned_ = 0, killed_ = 0, killedOpening_ = 0, injected_ = 0;
  uint64_t toleratedErrors_ = 0;
  Clock::duration monitorWorst_{};
};

TEST(Soak, ClientsComeGoAndDieWhileGatewaysFailAndTheServerHolds) {
  Soak soak;
  soak.Run();
}

}  // namespace
}  // namespace tembrel::test

int main(int argc, char** argv) {
  using tembrel::test::g_options;
  if (const char* s = std::getenv("TEMBREL_SOAK_SECONDS")) g_options.seconds = std::atoi(s);
  g_options.seed = std::random_device()();
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (value && std::strcmp(argv[i], "--seconds") == 0) {
      g_options.seconds = std::atoi(argv[++i]);
    } else if (value && std::strcmp(argv[i], "--clients") == 0) {
      g_options.clients = std::atoi(argv[++i]);
    } else if (value && std::strcmp(argv[i], "--seed") == 0) {
      g_options.seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = int(rest.size());
  ::testing::InitGoogleTest(&count, rest.data());
  return RUN_ALL_TESTS();
}
