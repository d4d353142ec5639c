// tembrel on a private bus with 64 live connections, each to a simulator of
// its own; everything on one CPU.
//
// BM_Stats64VsInfo: one Manager.ListStatistics (64 rows of 16 counters)
// interleaved with one Image.Info on one of the gateways and, for scale, one
// Manager.ListConnections (64 rows of six fields), all answered from
// published snapshots without an exchange. stats_64_vs_info = ListStatistics
// / Info; connections_64_vs_info beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_rig.h"
#include "gateway_sim.h"
#include "pin_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConnections = 64;

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

struct Totals {
  double statsNs = 0, infoNs = 0, connectionsNs = 0;
  long rounds = 0;
} totals;

void BM_Stats64VsInfo(benchmark::State& state) {
  tembrel::bench::BenchRig rig;
  if (!rig.StartWithSim(true)) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<std::unique_ptr<tembrel::sim::GatewaySim>> sims;
  std::vector<tembrel::client::CommObject> comms;
  try {
    for (int i = 1; i < kConnections; ++i) {
      sims.push_back(tembrel::bench::StartBenchSim(64));
      if (!sims.back()) {
        state.SkipWithError("no simulator");
        return;
      }
      comms.push_back(rig.OpenComm(sims.back()->Address(), 1000));
    }
  } catch (const tembrel::client::ClientError& e) {
    state.SkipWithError(e.what());
    return;
  }
  const tembrel::client::Manager manager(rig.client, rig.server.Reference().Server());
  if (manager.ListStatistics().size() != size_t(kConnections)) {
    state.SkipWithError("not every connection is listed");
    return;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(manager.ListStatistics());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(rig.comm.Info());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(manager.ListConnections());
    const auto t3 = Clock::now();
    totals.statsNs += Ns(t1 - t0);
    totals.infoNs += Ns(t2 - t1);
    totals.connectionsNs += Ns(t3 - t2);
    ++totals.rounds;
  }
  if (totals.rounds) {
    state.counters["stats_us"] = totals.statsNs / totals.rounds / 1000;
    state.counters["info_us"] = totals.infoNs / totals.rounds / 1000;
    state.counters["connections_us"] = totals.connectionsNs / totals.rounds / 1000;
  }
}
BENCHMARK(BM_Stats64VsInfo)->Iterations(5000);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  if (totals.rounds == 0) return 1;
  std::printf("connections_64_vs_info=%.3f\n", totals.connectionsNs / totals.infoNs);
  std::printf("stats_64_vs_info=%.3f\n", totals.statsNs / totals.infoNs);
  return 0;
}
