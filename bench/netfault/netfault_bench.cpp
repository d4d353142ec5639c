// The gateway link on a real network (root only): tembrel, its bus and the
// simulators in network namespaces, loss dropped by nftables, delay, jitter,
// reordering and duplication from wirefilter (the rig of tests/netfault).
// Counts, so they hold on any machine:
// - wrong_answers: answers from another request, over every call and scan of
//   every case here (the simulator's counter tells), goal 0
// - loss1_exchange_fail_per_10k, loss5_exchange_fail_per_10k: failed Exchange
//   calls per 10,000 at 1 % / 5 % loss each way, time-out 100 ms
// - loss1_scan_failed_per_10k: ScanFailed per 10,000 scans at 10 ms, 1 % loss
// - loss1_mqtt_offline: tembrel-mqtt's "offline" availability messages at 1 %
//   loss (period 10 ms), a real mosquitto on loopback in tembrel's namespace
// - stop_delivered_5: final releases whose Stop reached the gateway at 5 %
//   loss, of 100
// - partition_restore_ms: from the end of a 10 s partition to ScanRestored,
//   period 10 ms
// Shorter runs: --calls=N --scans=N --mqtt_seconds=N --releases=N.
// Unlike the ratio benchmarks it pins nothing unless TEMBREL_BENCH_CPU says
// where: these are counts against 100 ms time-outs, and tembrel, its bus, the
// simulators and the bench on one busy CPU would time out on their own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "net_scene.h"
#include "ns_scope.h"
#include "pin_cpu.h"
#include "sim_frame.h"
#include "wait_until.h"

namespace {

using namespace tembrel::test;
using namespace std::chrono_literals;

int calls = 10000, scans = 10000, mqttSeconds = 300, releases = 100;

std::mutex resultsLock;
std::map<std::string, double> results;  // the printed lines
int wrongAnswers = 0, checkedCases = 0;

void Report(const std::string& line, double value) {
  std::lock_guard lock(resultsLock);
  results[line] = value;
}
void AddWrong(CheckedGateway& link) {
  std::lock_guard lock(resultsLock);
  wrongAnswers += link.WrongAnswers();
  ++checkedCases;
  if (link.WrongAnswers() > 0) std::fprintf(stderr, "%s", link.Findings().c_str());
}

uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

size_t Tally(const tembrel::sim::GatewaySim& sim, uint8_t code) {
  for (const auto& [c, n] : sim.CommandTally())
    if (c == code) return n;
  return 0;
}

bool Ready(benchmark::State& state, NetScene& scene) {
  const std::string problem = scene.Problem();
  if (problem.empty()) return true;
  state.SkipWithError(problem.c_str());
  return false;
}

// Failed Exchange calls per 10,000 at this loss each way.
void ExchangeLoss(benchmark::State& state, int percent, const char* line) {
  for (auto _ : state) {
    NetScene scene(1, 100);
    if (!Ready(state, scene)) return;
    scene.Rig().SetLoss(0, percent, percent);
    CheckedGateway& link = scene.Link();
    int failed = 0;
    for (int k = 0; k < calls; ++k) failed += !link.Exchange();
    AddWrong(link);
    const double per10k = 10000.0 * failed / calls;
    state.counters["failed"] = failed;
    state.counters["per_10k"] = per10k;
    state.counters["wrong"] = link.WrongAnswers();
    Report(line, per10k);
  }
}
void BM_Loss1Exchange(benchmark::State& state) { ExchangeLoss(state, 1, "loss1_exchange_fail_per_10k"); }
void BM_Loss5Exchange(benchmark::State& state) { ExchangeLoss(state, 5, "loss5_exchange_fail_per_10k"); }
BENCHMARK(BM_Loss1Exchange)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Loss5Exchange)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Loss1Scans(benchmark::State& state) {
  for (auto _ : state) {
    NetScene scene(1, 100);
    if (!Ready(state, scene)) return;
    scene.Rig().SetLoss(0, 1, 1);
    CheckedGateway& link = scene.Link();
    link.Subscribe(10);
    WaitUntil([&] { return link.Scans() >= scans; }, std::chrono::milliseconds(int64_t(scans) * 40));
    link.Unsubscribe();
    AddWrong(link);
    const double per10k = 10000.0 * double(link.Signals("ScanFailed")) / std::max(1, link.Scans());
    state.counters["scans"] = link.Scans();
    state.counters["scan_failed"] = double(link.Signals("ScanFailed"));
    state.counters["wrong"] = link.WrongAnswers();
    Report("loss1_scan_failed_per_10k", per10k);
  }
}
BENCHMARK(BM_Loss1Scans)->Iterations(1)->Unit(benchmark::kSecond);

// tembrel-mqtt with a real mosquitto, both in tembrel's namespace.
void BM_Loss1MqttOffline(benchmark::State& state) {
  for (auto _ : state) {
    NetScene scene(1, 100);
    if (!Ready(state, scene)) return;
    NetRig& rig = scene.Rig();
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<BridgeProcess> bridge;
    std::unique_ptr<MqttProbe> probe;
    std::atomic<int> online{0}, offline{0};
    {
      NsScope inside(rig.TembrelNs());  // sockets and children made here live there
      broker = std::make_unique<MosquittoBroker>();
      probe = std::make_unique<MqttProbe>(broker->Port(), std::vector<std::string>{"tembrel/line1/availability"});
      probe->OnMessage([&](const ProbeMessage& m) {
        if (m.payload == "online") ++online;
        if (m.payload == "offline" && online > 0) ++offline;
      });
      if (!probe->WaitReady()) {
        state.SkipWithError("no broker");
        return;
      }
      BridgeGateway gateway;
      gateway.address = rig.GatewayAddress(0);
      gateway.periodMs = 10;
      bridge = std::make_unique<BridgeProcess>(rig.Dir(), broker->Port(), rig.Tembrel().Address(),
                                               std::vector<BridgeGateway>{gateway});
      bridge->Start();
    }
    if (!WaitUntil([&] { return online > 0; }, 30s)) {
      state.SkipWithError("the bridge never said online");
      return;
    }
    rig.SetLoss(0, 1, 1);
    // The run lasts that long; the count is what it saw meanwhile.
    WaitUntil([] { return false; }, std::chrono::seconds(mqttSeconds));
    rig.SetLoss(0, 0, 0);
    bridge->Child().Terminate();
    bridge->Child().WaitExit(10s);
    state.counters["offline"] = offline.load();
    state.counters["seconds"] = mqttSeconds;
    Report("loss1_mqtt_offline", offline.load());
  }
}
BENCHMARK(BM_Loss1MqttOffline)->Iterations(1)->Unit(benchmark::kSecond);

// Final releases at 5 % loss: did a Stop reach the gateway after each?
void BM_StopDelivered5(benchmark::State& state) {
  for (auto _ : state) {
    NetScene scene(1, 100);
    if (!Ready(state, scene)) return;
    scene.Rig().SetLoss(0, 5, 5);
    // The scene's own object is released first: each release below is final.
    Client& client = scene.ClientOf();
    client.Release(scene.Link().Comm());
    tembrel::sim::GatewaySim& sim = scene.Sim();
    int delivered = 0, done = 0;
    for (int r = 0; r < releases; ++r) {
      std::string comm;
      for (int attempt = 0; attempt < 20 && comm.empty(); ++attempt) {
        Reply opened = client.OpenComm(scene.ServerOf(), scene.Rig().GatewayAddress(0), "1", 100);
        if (opened.ok) comm = Client::CommOf(opened);
      }
      if (comm.empty()) continue;
      const size_t before = Tally(sim, tembrel::sim::kStop);
      client.Release(comm);
      ++done;
      delivered += WaitUntil([&] { return Tally(sim, tembrel::sim::kStop) > before; }, 3s);
    }
    state.counters["releases"] = done;
    state.counters["delivered"] = delivered;
    Report("stop_delivered_5", delivered * 100.0 / std::max(1, done));
  }
}
BENCHMARK(BM_StopDelivered5)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PartitionRestore(benchmark::State& state) {
  for (auto _ : state) {
    NetScene scene(1, 100);
    if (!Ready(state, scene)) return;
    CheckedGateway& link = scene.Link();
    link.Subscribe(10);
    WaitUntil([&] { return link.Scans() >= 50; }, 10s);
    scene.Rig().Partition(0, true);
    const auto cut = std::chrono::steady_clock::now();
    link.Log()->WaitFor("ScanFailed", {}, 5s);
    // The partition lasts 10 s.
    WaitUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        cut + 10s - std::chrono::steady_clock::now()));
    const uint64_t healed = NowNs();
    scene.Rig().Partition(0, false);
    if (!link.Log()->WaitFor("ScanRestored", {}, 10s)) {
      state.SkipWithError("no ScanRestored within 10 s");
      return;
    }
    const double ms = double(link.Log()->Of("ScanRestored").front().receivedNs - healed) / 1e6;
    link.Unsubscribe();
    AddWrong(link);
    state.counters["restore_ms"] = ms;
    Report("partition_restore_ms", ms);
  }
}
BENCHMARK(BM_PartitionRestore)->Iterations(1)->Unit(benchmark::kSecond);

// The cases that only wrong_answers judges: late answers, delay, reordering,
// duplicates, one lossy gateway among healthy ones.
void BM_LateAnswers(benchmark::State& state) {
  for (auto _ : state) {
    NetScene scene(1, 100);
    if (!Ready(state, scene)) return;
    CheckedGateway& link = scene.Link();
    tembrel::sim::GatewaySim& sim = scene.Sim();
    const int n = std::max(100, calls / 10);
    for (int k = 0; k < n; ++k) {
      if (k % 10 == 0) sim.AddFault(MakeFault(tembrel::sim::FaultKind::kDelay, tembrel::sim::kReadIo, 120));
      k % 2 ? link.Exchange() : link.UpdateReadCache();
    }
    // One answer 11 s late, and calls until well past its arrival.
    sim.ClearFaults();
    sim.AddFault(MakeFault(tembrel::sim::FaultKind::kDelay, tembrel::sim::kReadIo, 11000));
    const auto end = std::chrono::steady_clock::now() + 12s;
    for (int k = 0; std::chrono::steady_clock::now() < end || k < n; ++k) k % 2 ? link.Exchange() : link.UpdateReadCache();
    AddWrong(link);
    state.counters["calls"] = link.Calls();
    state.counters["wrong"] = link.WrongAnswers();
  }
}
BENCHMARK(BM_LateAnswers)->Iterations(1)->Unit(benchmark::kSecond);

// The period is longer than a scan under these faults: a scan slower than its
// period is a case of its own (tests/netfault).
// calls / share calls, then scans.
void Shaped(benchmark::State& state, const Shaping& shaping, int timeoutMs, int share) {
  for (auto _ : state) {
    NetScene scene(1, timeoutMs);
    if (!Ready(state, scene)) return;
    if (!scene.Rig().Shape(0, shaping)) {
      state.SkipWithError(scene.Rig().Error().c_str());
      return;
    }
    CheckedGateway& link = scene.Link();
    const int n = std::max(100, calls / share);
    for (int k = 0; k < n; ++k) k % 3 == 0 ? link.UpdateReadCache() : k % 3 == 1 ? link.Exchange() : link.Read();
    link.Subscribe(200);
    WaitUntil([&] { return link.Scans() >= n / 10; }, std::chrono::milliseconds(n * 100));
    link.Unsubscribe();
    AddWrong(link);
    state.counters["calls"] = link.Calls();
    state.counters["scans"] = link.Scans();
    state.counters["wrong"] = link.WrongAnswers();
  }
}
void Shaped(benchmark::State& state, const Shaping& shaping, int timeoutMs) { Shaped(state, shaping, timeoutMs, 20); }
void BM_Delay5(benchmark::State& state) { Shaped(state, {.delayMs = 5, .jitterMs = 2}, 100); }
void BM_Delay50(benchmark::State& state) { Shaped(state, {.delayMs = 50, .jitterMs = 20}, 500, 100); }
void BM_Reordered(benchmark::State& state) { Shaped(state, {.delayMs = 20, .jitterMs = 20, .reorder = true}, 50); }
void BM_Duplicated(benchmark::State& state) { Shaped(state, {.delayMs = 1, .jitterMs = 1, .dupPercent = 25}, 100); }
BENCHMARK(BM_Delay5)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Delay50)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Reordered)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Duplicated)->Iterations(1)->Unit(benchmark::kSecond);

// Four gateways called at once, one of them at 20 % loss each way.
void BM_FourGateways(benchmark::State& state) {
  constexpr int kGateways = 4, kLossy = 3;
  for (auto _ : state) {
    NetScene scene(kGateways, 100);
    if (!Ready(state, scene)) return;
    scene.Rig().SetLoss(kLossy, 20, 20);
    const int n = std::max(100, calls / 20);
    std::vector<std::thread> callers;
    for (int i = 0; i < kGateways; ++i)
      callers.emplace_back([&, i] {
        for (int k = 0; k < n; ++k) k % 2 ? scene.Link(i).Exchange() : scene.Link(i).UpdateReadCache();
      });
    for (auto& t : callers) t.join();
    int wrong = 0, healthyFailed = 0;
    for (int i = 0; i < kGateways; ++i) {
      AddWrong(scene.Link(i));
      wrong += scene.Link(i).WrongAnswers();
      if (i != kLossy) healthyFailed += scene.Link(i).FailedCalls();
    }
    state.counters["calls"] = kGateways * n;
    state.counters["healthy_failed"] = healthyFailed;
    state.counters["wrong"] = wrong;
  }
}
BENCHMARK(BM_FourGateways)->Iterations(1)->Unit(benchmark::kSecond);

// Takes --name=N off the command line.
void Option(int& argc, char** argv, const char* name, int& value) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    value = std::atoi(argv[i] + prefix.size());
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = NetRig::Unavailable(); !why.empty()) {
    std::printf("netfault benchmark skipped: %s\n", why.c_str());
    return 0;
  }
  Option(argc, argv, "calls", calls);
  Option(argc, argv, "scans", scans);
  Option(argc, argv, "mqtt_seconds", mqttSeconds);
  Option(argc, argv, "releases", releases);
  if (!std::getenv("TEMBREL_BENCH_CPU")) setenv("TEMBREL_BENCH_PINNED", "none", 1);
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  std::lock_guard lock(resultsLock);
  for (const auto& [line, value] : results) std::printf("%s=%g\n", line.c_str(), value);
  std::printf("wrong_answers=%d (%d cases checked)\n", wrongAnswers, checkedCases);
  return 0;
}
