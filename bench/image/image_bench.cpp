// The image interface through tembrel on a private bus against in-process
// simulators; every process on one CPU.
//
// BM_Exchange: one Exchange of a 512-point image (64-byte values and mask),
// interleaved with its floor (a bare bus call to a trivial method plus the
// three bare UDP exchanges it makes: GetStatus, ReadIo, WriteIo) and with
// libmodbus reading and writing 512 bits against a libmodbus server. The
// floor's peer, its UDP socket and the Modbus server are in a process of
// their own (bench_floor_peer), as tembrel and a device are; the floor with
// both in this process is printed too.
//   exchange_vs_floor = Exchange / (bus call + 3 UDP exchanges)
//   exchange_vs_in_process_floor = the same, the floor in this process
//   cycle512_exchange_vs_modbus = Exchange / (read_bits(512) + write_bits(512))
//
// BM_Notify: a subscriber at 10 ms; the simulator's inputs change at a random
// moment, and the time until InputsChanged with the new inputs arrives is
// taken. notify_p50_vs_period = median / 10 ms.
//
// BM_ScanCpu: 64 gateways, each scanned at 10 ms for one subscriber, in
// blocks alternating with bare exchanges: tembrel's CPU time per scan (from
// /proc) against the CPU time of the two bare UDP exchanges a scan makes
// (GetStatus, ReadIo), made by bench_floor_peer, a process of its own as
// tembrel is, and by a thread of this one, beside the simulators.
//   scan_cpu_vs_raw = per scan / per bare pair in the peer
//   scan_cpu_vs_in_process_raw = per scan / per bare pair in this process
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_commands.h"
#include "gateway_sim.h"
#include "modbus_server.h"
#include "pin_cpu.h"
#include "process_cpu.h"
#include "bench_rig.h"
#include "tembrel_names.h"

namespace {

using tembrel::bench::ProcessCpuNs;
using tembrel::bench::ThreadCpuNs;

using Clock = std::chrono::steady_clock;
using tembrel::bench::BarePeer;
using tembrel::bench::BareUdp;
using Rig = tembrel::bench::BenchRig;
using tembrel::client::CommObject;
using tembrel::sim::GatewaySim;
using Bytes = std::vector<uint8_t>;

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// ---------------------------------------------------------------------------

struct ExchangeTotals {
  double exchangeNs = 0, busNs = 0, udpNs = 0, localBusNs = 0, localUdpNs = 0, modbusNs = 0, infoNs = 0;
  long rounds = 0;
} exchangeTotals;

void BM_Exchange(benchmark::State& state) {
  Rig rig;
  if (!rig.StartWithSim(true)) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto& sim = rig.sim;
  const CommObject& comm = rig.comm;
  tembrel::bench::ProcessPeer peer(FLOOR_PEER_BIN, rig.Address(), sim->Port(), *rig.client);
  BarePeer localPeer(rig.Address(), *rig.client);
  BareUdp udp(sim->Port());
  if (!peer.Ready()) {
    state.SkipWithError("no floor peer");
    return;
  }
  tembrel::bench::ModbusPair modbus(peer.ModbusPort());
  if (!modbus.Ready()) {
    state.SkipWithError("no Modbus server");
    return;
  }
  // The frames Exchange sends for 512 points.
  uint8_t startCount[4 + 64] = {0, 0, 0, 64};
  const auto getStatus = BareUdp::Make(tembrel::kCmdGetStatus, nullptr, 0);
  const auto readIo = BareUdp::Make(tembrel::kCmdReadIo, startCount, 4);
  const auto writeIo = BareUdp::Make(tembrel::kCmdWriteIo, startCount, 4 + 64);
  const Bytes values(64, 0x5A), mask(64, 0xFF);
  Bytes inputs;

  for (auto _ : state) {
    const auto t0 = Clock::now();
    inputs = comm.Exchange(values, mask).inputs;
    const auto t1 = Clock::now();
    peer.Call();
    const auto t2 = Clock::now();
    const uint64_t udpNs = peer.Udp3Ns();
    const auto t3 = Clock::now();
    localPeer.Call();
    const auto t4 = Clock::now();
    const bool answered = udpNs != 0 && udp.Exchange(getStatus) && udp.Exchange(readIo) && udp.Exchange(writeIo);
    const auto t5 = Clock::now();
    const bool exchanged = modbus.Exchange();
    const auto t6 = Clock::now();
    // Info: an image member with no gateway exchange, for the bus side's share.
    comm.Info();
    const auto t7 = Clock::now();
    if (!answered || !exchanged || inputs.size() != 64) {
      state.SkipWithError(!answered ? "a bare exchange failed" : !exchanged ? "Modbus failed" : "short inputs");
      break;
    }
    exchangeTotals.exchangeNs += Ns(t1 - t0);
    exchangeTotals.busNs += Ns(t2 - t1);
    exchangeTotals.udpNs += double(udpNs);
    exchangeTotals.localBusNs += Ns(t4 - t3);
    exchangeTotals.localUdpNs += Ns(t5 - t4);
    exchangeTotals.modbusNs += Ns(t6 - t5);
    exchangeTotals.infoNs += Ns(t7 - t6);
    ++exchangeTotals.rounds;
  }
  if (exchangeTotals.rounds) {
    const double n = double(exchangeTotals.rounds) * 1000;
    state.counters["exchange_us"] = exchangeTotals.exchangeNs / n;
    state.counters["bus_us"] = exchangeTotals.busNs / n;
    state.counters["udp3_us"] = exchangeTotals.udpNs / n;
    state.counters["local_bus_us"] = exchangeTotals.localBusNs / n;
    state.counters["local_udp3_us"] = exchangeTotals.localUdpNs / n;
    state.counters["modbus_us"] = exchangeTotals.modbusNs / n;
    state.counters["info_us"] = exchangeTotals.infoNs / n;
  }
}
BENCHMARK(BM_Exchange)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------

std::vector<double> notifyNs;
constexpr int kPeriodMs = 10;

void BM_Notify(benchmark::State& state) {
  Rig rig;
  if (!rig.StartWithSim(false)) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto& sim = rig.sim;
  // The subscriber: a connection of its own whose event loop takes the signals.
  const auto connection = tembrel::client::ConnectToTembrelBus(rig.Address());
  const auto server = tembrel::client::ServerObject::Create(connection);
  const CommObject comm = server.OpenComm(sim->Address(), "1", 1000);
  std::mutex mutex;
  std::condition_variable arrived;
  uint8_t latest = 0;
  Clock::time_point when;
  tembrel::client::SubscriptionHandlers handlers;
  handlers.inputsChanged = [&](const tembrel::client::InputsChange& c) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    latest = c.inputs.empty() ? 0 : c.inputs[0];
    when = now;
    arrived.notify_all();
  };
  const auto subscription = comm.Subscribe(uint32_t(kPeriodMs), std::move(handlers));
  connection->enterEventLoopAsync();

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase(0, kPeriodMs * 1000 - 1);
  uint8_t value = 0;
  for (auto _ : state) {
    // A random moment within the scan period, then a new input value.
    std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
    value = uint8_t(value == 255 ? 1 : value + 1);
    const auto t0 = Clock::now();
    sim->SetInputs({value});
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(2), [&] { return latest == value; })) {
      state.SkipWithError("no InputsChanged");
      break;
    }
    notifyNs.push_back(Ns(when - t0));
  }
  connection->leaveEventLoop();
  state.counters["p50_ms"] = Percentile(notifyNs, 0.5) / 1e6;
  state.counters["p99_ms"] = Percentile(notifyNs, 0.99) / 1e6;
}
BENCHMARK(BM_Notify)->Iterations(400)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------

double scanCpuNs = 0, scans = 0, rawCpuNs = 0, localRawCpuNs = 0, rawPairs = 0;

void BM_ScanCpu(benchmark::State& state) {
  constexpr int kGateways = 64;
  Rig rig;
  std::vector<std::unique_ptr<GatewaySim>> sims;
  for (int i = 0; i < kGateways; ++i) sims.push_back(tembrel::bench::StartBenchSim());
  for (auto& s : sims)
    if (!s) {
      state.SkipWithError("no simulator");
      return;
    }
  if (!rig.Start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<CommObject> comms;
  for (auto& s : sims) comms.push_back(rig.OpenComm(s->Address(), 1000));
  const pid_t pid = rig.ServicePid();
  auto requests = [&] {
    size_t n = 0;
    for (auto& s : sims)
      for (auto& [code, count] : s->CommandTally())
        if (code == tembrel::kCmdReadIo) n += count;
    return double(n);
  };
  tembrel::bench::ProcessPeer peer(FLOOR_PEER_BIN, rig.Address(), sims[0]->Port(), *rig.client);
  if (!peer.Ready()) {
    state.SkipWithError("no floor peer");
    return;
  }
  BareUdp udp(sims[0]->Port());
  const uint8_t startCount[4] = {0, 0, 0, 64};
  const auto getStatus = BareUdp::Make(tembrel::kCmdGetStatus, nullptr, 0);
  const auto readIo = BareUdp::Make(tembrel::kCmdReadIo, startCount, 4);

  for (auto _ : state) {
    // Scanning: every gateway subscribed at 10 ms; the first scans (and
    // their signals) go by before the block starts.
    for (auto& c : comms) c.SubscribeOnly(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = ProcessCpuNs(pid), scans0 = requests();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    scanCpuNs += ProcessCpuNs(pid) - cpu0;
    scans += requests() - scans0;
    for (auto& c : comms) c.Unsubscribe();
    // Bare: as many pairs as the block scanned, none of tembrel's traffic.
    const double t0 = ThreadCpuNs();
    for (int i = 0; i < kGateways * 200; ++i)
      if (!udp.Exchange(getStatus) || !udp.Exchange(readIo)) {
        state.SkipWithError("bare exchange failed");
        return;
      }
    localRawCpuNs += ThreadCpuNs() - t0;
    const uint64_t peerNs = peer.PairsCpuNs(kGateways * 200);
    if (peerNs == 0) {
      state.SkipWithError("bare exchange in the peer failed");
      return;
    }
    rawCpuNs += double(peerNs);
    rawPairs += kGateways * 200;
  }
  state.counters["scans_per_s"] = scans / (2.0 * double(state.iterations()));
  state.counters["scan_cpu_us"] = scanCpuNs / scans / 1000;
  state.counters["raw_pair_cpu_us"] = rawCpuNs / rawPairs / 1000;
  state.counters["local_raw_pair_cpu_us"] = localRawCpuNs / rawPairs / 1000;
}
BENCHMARK(BM_ScanCpu)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  int missing = 0;
  if (exchangeTotals.rounds > 0) {
    std::printf("exchange_vs_floor=%.3f\n",
                exchangeTotals.exchangeNs / (exchangeTotals.busNs + exchangeTotals.udpNs));
    // For comparison: the floor with its peer and UDP socket in this process.
    std::printf("exchange_vs_in_process_floor=%.3f\n",
                exchangeTotals.exchangeNs / (exchangeTotals.localBusNs + exchangeTotals.localUdpNs));
    std::printf("cycle512_exchange_vs_modbus=%.3f\n", exchangeTotals.exchangeNs / exchangeTotals.modbusNs);
  } else {
    missing += 2;
  }
  if (!notifyNs.empty())
    std::printf("notify_p50_vs_period=%.3f\n", Percentile(notifyNs, 0.5) / (kPeriodMs * 1e6));
  else
    ++missing;
  if (scans > 0 && rawPairs > 0) {
    std::printf("scan_cpu_vs_in_process_raw=%.3f\n", (scanCpuNs / scans) / (localRawCpuNs / rawPairs));
    std::printf("scan_cpu_vs_raw=%.3f\n", (scanCpuNs / scans) / (rawCpuNs / rawPairs));
  } else {
    ++missing;
  }
  return missing ? 1 : 0;
}
