// 1,024 gateways scanned at 10 ms by one tembrel, each gateway subscribed
// once (no handlers; its inputs stay fixed, so no signal goes out per scan).
// tembrel, its bus and this program run on CPUs 0-4 (TEMBREL_BENCH_CPUS), the
// simulators on the other CPUs of the machine (TEMBREL_BENCH_SIM_CPUS, 5 up
// to the last): eight bench_sim_peer processes of 128 gateways each on
// loopback, each serving its 128 sockets from one thread through epoll, so
// that answering neither takes tembrel's CPUs nor is slow: the far end costs
// a few microseconds a request, as a gateway across a network would cost this
// machine nothing, and the round trips judge tembrel.
//
// BM_Scan1024: once every gateway has been scanned for a while, windows of
// 5 s read from tembrel's own counters (Manager.ListStatistics, per
// connection): scans made and scans begun more than half a period late.
//   scan1024_keeps_period = 1 - overruns / scans over all windows
//   scan1024_scans_per_gateway_s = scans / 1,024 / window time (100 when
//                                  every scan is made at its period)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rig.h"
#include "child_process.h"
#include "pin_cpu.h"
#include "process_cpu.h"
#include "tembrel_names.h"

namespace {

using tembrel::bench::ProcessCpuNs;

using Clock = std::chrono::steady_clock;
using tembrel::client::CommObject;
using tembrel::test::ChildProcess;

constexpr int kPeers = 8, kPerPeer = 128, kGateways = kPeers * kPerPeer;
constexpr uint32_t kPeriodMs = 10;
constexpr auto kWindow = std::chrono::seconds(5);

std::string tembrelCpus, simCpus;

// Totals over the windows.
double scans = 0, overruns = 0, failures = 0, windowSeconds = 0, slowestRate = 1e9;
double tembrelCpuNs = 0, simCpuNs = 0, cpuSeconds = 0;  // the CPU times over the sleeps alone
std::vector<double> rttP50Us;  // each connection's median round trip at the end of each window

struct Counts {
  uint64_t scans = 0, overruns = 0, failures = 0, rttP50Us = 0;
};

// Each connection's scan counters by address.
std::map<std::string, Counts> ReadCounts(const tembrel::client::Manager& manager) {
  std::map<std::string, Counts> out;
  for (const auto& row : manager.ListStatistics()) {
    Counts& counts = out[row.address];
    for (const auto& [name, value] : row.values) {
      if (name == "scans") counts.scans = value;
      if (name == "scan_overruns") counts.overruns = value;
      if (name == "scan_failures") counts.failures = value;
      if (name == "rtt_p50_us") counts.rttP50Us = value;
    }
  }
  return out;
}

// The simulators: bench_sim_peer processes on the simulators' CPUs.
struct SimPeers {
  std::vector<std::unique_ptr<ChildProcess>> peers;
  std::vector<std::string> addresses;
  std::string error;

  SimPeers() {
    for (int p = 0; p < kPeers && error.empty(); ++p) {
      peers.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{"taskset", "-c", simCpus, SIM_PEER_BIN, std::to_string(kPerPeer)}));
      if (!peers.back()->Started()) error = peers.back()->Error();
    }
    for (auto& peer : peers)
      for (int i = 0; i < kPerPeer && error.empty(); ++i) {
        const auto port = peer->ReadLine(std::chrono::seconds(20));
        if (!port || port->empty())
          error = "a simulator peer did not start";
        else
          addresses.push_back("127.0.0.1:" + *port);
      }
  }
  ~SimPeers() {
    for (auto& peer : peers) {
      peer->Terminate();
      peer->WaitExit(std::chrono::seconds(10));
    }
  }
};

void BM_Scan1024(benchmark::State& state) {
  SimPeers sims;
  if (!sims.error.empty()) {
    state.SkipWithError(sims.error.c_str());
    return;
  }
  tembrel::bench::BenchRig rig;
  if (!rig.Start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  // A caller holds at most 256 objects: a client connection and its server
  // object for each peer's 128 gateways.
  std::vector<std::shared_ptr<sdbus::IConnection>> clients;
  std::vector<tembrel::client::ServerObject> servers;
  std::vector<CommObject> comms;
  try {
    for (int p = 0; p < kPeers; ++p) {
      clients.push_back(tembrel::client::ConnectToTembrelBus(rig.Address()));
      servers.push_back(tembrel::client::ServerObject::Create(clients.back()));
      for (int i = 0; i < kPerPeer; ++i)
        comms.push_back(servers.back().OpenComm(sims.addresses[size_t(p * kPerPeer + i)], "1", 1000));
    }
    for (auto& c : comms) c.SubscribeOnly(kPeriodMs);
  } catch (const tembrel::client::ClientError& e) {
    state.SkipWithError((std::string("open or subscribe: ") + e.what()).c_str());
    return;
  }
  const pid_t pid = rig.ServicePid();
  const tembrel::client::Manager manager(rig.client, tembrel::contract::kBusName);

  // Settled: every gateway scanned for at least 20 periods.
  const auto settleBy = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto counts = ReadCounts(manager);
    const bool all = counts.size() == size_t(kGateways) &&
                     std::all_of(counts.begin(), counts.end(), [](const auto& c) { return c.second.scans >= 20; });
    if (all) break;
    if (Clock::now() > settleBy) {
      state.SkipWithError("the scans did not start on every gateway");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const auto simsCpuNs = [&] {
    double ns = 0;
    for (auto& peer : sims.peers) ns += ProcessCpuNs(peer->Pid());
    return ns;
  };
  for (auto _ : state) {
    // A busy tembrel takes a while to list 1,024 connections: the window runs
    // from the middle of one listing to the middle of the next.
    const auto t0 = Clock::now();
    const auto before = ReadCounts(manager);
    const auto t1 = Clock::now();
    const double cpu0 = ProcessCpuNs(pid), simCpu0 = simsCpuNs();
    std::this_thread::sleep_for(kWindow);
    const double cpu1 = ProcessCpuNs(pid), simCpu1 = simsCpuNs();
    const auto t2 = Clock::now();
    const auto after = ReadCounts(manager);
    const auto t3 = Clock::now();
    const double seconds = std::chrono::duration<double>((t2 - t0) + (t3 - t1)).count() / 2;
    tembrelCpuNs += cpu1 - cpu0;
    simCpuNs += simCpu1 - simCpu0;
    cpuSeconds += std::chrono::duration<double>(t2 - t1).count();
    windowSeconds += seconds;
    for (const auto& [address, end] : after) {
      const auto start = before.find(address);
      if (start == before.end()) continue;
      const double made = double(end.scans - start->second.scans);
      scans += made;
      overruns += double(end.overruns - start->second.overruns);
      failures += double(end.failures - start->second.failures);
      slowestRate = std::min(slowestRate, made / seconds);
      rttP50Us.push_back(double(end.rttP50Us));
    }
  }
  state.counters["scans_per_gateway_s"] = scans / kGateways / windowSeconds;
  state.counters["slowest_gateway_scans_s"] = slowestRate;
  state.counters["overruns"] = overruns;
  state.counters["failures"] = failures;
  state.counters["tembrel_cpu_pct"] = tembrelCpuNs / (cpuSeconds * 1e9) * 100;
  // The simulators' share of their CPUs and the round trips tembrel saw: a
  // figure judges tembrel only while the simulators keep up.
  state.counters["sims_cpu_pct"] = simCpuNs / (cpuSeconds * 1e9) * 100;
  // Their CPU per scan answered, all of its exchanges together.
  state.counters["sims_cpu_us_per_scan"] = simCpuNs / 1e3 / (scans * cpuSeconds / windowSeconds);
  std::sort(rttP50Us.begin(), rttP50Us.end());
  if (!rttP50Us.empty()) state.counters["rtt_p50_us"] = rttP50Us[rttP50Us.size() / 2];
}
BENCHMARK(BM_Scan1024)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The CPUs of this machine from first to last as a list.
std::string CpuRange(long first, long last) { return std::to_string(first) + "-" + std::to_string(last); }

}  // namespace

int main(int argc, char** argv) {
  // tembrel holds a socket for each gateway; it and its bus inherit the limit.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const long split = cpus >= 7 ? 5 : std::max(1L, cpus / 2);
  const char* own = std::getenv("TEMBREL_BENCH_CPUS");
  const char* theirs = std::getenv("TEMBREL_BENCH_SIM_CPUS");
  tembrelCpus = own ? own : CpuRange(0, split - 1);
  simCpus = theirs ? theirs : CpuRange(split, std::max(split, cpus - 1));
  // Before any thread exists, so that tembrel and its bus start on these too.
  if (!tembrel::bench::PinToCpus(tembrelCpus)) {
    std::fprintf(stderr, "cannot pin onto CPUs %s\n", tembrelCpus.c_str());
    return 2;
  }
  std::printf("tembrel and its bus on CPUs %s, simulators on CPUs %s\n", tembrelCpus.c_str(), simCpus.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (scans <= 0) return 1;
  std::printf("scan1024_scans_per_gateway_s=%.2f\n", scans / kGateways / windowSeconds);
  std::printf("scan1024_keeps_period=%.4f\n", 1 - overruns / scans);
  return 0;
}
