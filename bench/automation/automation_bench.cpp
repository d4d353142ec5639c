// tembrel on a private bus, registered into a temporary folder and activated
// by the bus, against the in-process simulator; everything on one CPU.
//
// BM_CallVsRaw: UpdateReadCache from this client through tembrel to the
// simulator, interleaved with its two bare hops: an sdbus-c++ call to a
// trivial method served on the same bus, and a bare UDP exchange of the same
// ReadIo frame with the simulator. call_vs_raw = call / (bus + udp).
//
// BM_Isolation: UpdateReadCache on a healthy gateway, in alternating blocks:
// with no other gateway silent, and while another gateway of the same server
// is silent (a call on it waiting out its 2000 ms time-out).
// isolation_p99_ratio = p99 with the silent gateway / p99 without (medians
// of the blocks' p99s).
//
// The judged ratio comes last: call_vs_raw.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "child_process.h"
#include "gateway_commands.h"
#include "gateway_frame.h"
#include "gateway_sim.h"
#include "pin_cpu.h"
#include "bench_rig.h"
#include "make_fault.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using tembrel::sim::GatewaySim;
using tembrel::sim::SimConfig;


double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

using Rig = tembrel::bench::BenchRig;
using tembrel::client::CommObject;

void UpdateReadCache(const CommObject& comm) { comm.UpdateReadCache(); }

// ---------------------------------------------------------------------------

struct CallTotals {
  double callNs = 0, busNs = 0, udpNs = 0;
  long rounds = 0;
} callTotals;

void BM_CallVsRaw(benchmark::State& state) {
  Rig rig;
  if (!rig.StartWithSim(true)) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto& sim = rig.sim;
  const CommObject& comm = rig.comm;

  tembrel::bench::BarePeer peer(rig.Address(), *rig.client);
  tembrel::bench::BareUdp udp(sim->Port());
  const uint8_t payload[4] = {0, 0, 0, 64};  // the ReadIo frame UpdateReadCache sends
  const auto readIo = tembrel::bench::BareUdp::Make(tembrel::kCmdReadIo, payload, 4);

  for (auto _ : state) {
    const auto t0 = Clock::now();
    UpdateReadCache(comm);
    const auto t1 = Clock::now();
    peer.Call();
    const auto t2 = Clock::now();
    const bool answered = udp.Exchange(readIo);
    const auto t3 = Clock::now();
    if (!answered) {
      state.SkipWithError("bare exchange failed");
      break;
    }
    callTotals.callNs += Ns(t1 - t0);
    callTotals.busNs += Ns(t2 - t1);
    callTotals.udpNs += Ns(t3 - t2);
    ++callTotals.rounds;
  }
  if (callTotals.rounds) {
    state.counters["call_us"] = callTotals.callNs / callTotals.rounds / 1000;
    state.counters["bus_us"] = callTotals.busNs / callTotals.rounds / 1000;
    state.counters["udp_us"] = callTotals.udpNs / callTotals.rounds / 1000;
  }
}
BENCHMARK(BM_CallVsRaw)->Iterations(20000);

// ---------------------------------------------------------------------------

// p99 of each block; the ratio compares the medians of the blocks' p99s, so
// that one block disturbed by another process on the CPU does not decide it.
std::vector<double> quietP99, silentP99;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

void BM_Isolation(benchmark::State& state) {
  Rig rig;
  auto healthy = tembrel::bench::StartBenchSim(), silent = tembrel::bench::StartBenchSim();
  if (!healthy || !silent || !rig.Start()) {
    state.SkipWithError(rig.error.empty() ? "no simulator" : rig.error.c_str());
    return;
  }
  const CommObject healthyComm = rig.OpenComm(healthy->Address(), 2000);
  // The silent gateway's client: a connection and a thread of its own.
  const auto other = tembrel::client::ConnectToTembrelBus(rig.Address());
  const auto otherServer = tembrel::client::ServerObject::Create(other);
  const CommObject silentComm = otherServer.OpenComm(silent->Address(), "1", 2000);
  silent->AddFault(tembrel::test::MakeFault(tembrel::sim::FaultKind::kDrop, -1, 0, -1));

  const int perBlock = int(state.range(0));
  // Unmeasured calls before each block, so that neither block starts cold
  // after the idle wait for the silent call's time-out.
  auto warmUp = [&] {
    for (int i = 0; i < 200; ++i) UpdateReadCache(healthyComm);
  };
  for (auto _ : state) {
    // No gateway silent.
    warmUp();
    std::vector<double> block;
    for (int i = 0; i < perBlock; ++i) {
      const auto t0 = Clock::now();
      UpdateReadCache(healthyComm);
      block.push_back(Ns(Clock::now() - t0));
    }
    quietP99.push_back(Percentile(block, 0.99));
    block.clear();
    // A call waits on the silent gateway for its whole time-out meanwhile.
    const size_t before = silent->RequestCount();
    auto waiting = std::async(std::launch::async, [&] {
      try {
        UpdateReadCache(silentComm);
      } catch (const tembrel::client::ClientError&) {
      }
    });
    tembrel::test::WaitUntil([&] { return silent->RequestCount() > before; }, std::chrono::seconds(5));
    warmUp();
    for (int i = 0; i < perBlock; ++i) {
      const auto t0 = Clock::now();
      UpdateReadCache(healthyComm);
      block.push_back(Ns(Clock::now() - t0));
    }
    silentP99.push_back(Percentile(block, 0.99));
    if (waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      state.SkipWithError("the silent call ended before the block did");
      break;
    }
    waiting.get();  // its time-out passes, unmeasured
  }
  state.counters["quiet_p99_us"] = Percentile(quietP99, 0.5) / 1000;
  state.counters["silent_p99_us"] = Percentile(silentP99, 0.5) / 1000;
}
BENCHMARK(BM_Isolation)->Arg(1500)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  int missing = 0;
  if (!quietP99.empty() && !silentP99.empty())
    std::printf("isolation_p99_ratio=%.3f\n", Percentile(silentP99, 0.5) / Percentile(quietP99, 0.5));
  else
    ++missing;
  if (callTotals.rounds > 0)
    std::printf("call_vs_raw=%.3f\n", callTotals.callNs / (callTotals.busNs + callTotals.udpNs));
  else
    ++missing;
  return missing ? 1 : 0;
}
