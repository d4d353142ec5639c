// One Transact against the in-process simulator, interleaved with a bare
// sendto/recvfrom of the same request and answer bytes against the same
// simulator. Also counts heap allocations made by the calling thread per
// Transact. Last line: transact_vs_raw_udp=R.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "gateway_commands.h"
#include "gateway_sim.h"
#include "pin_cpu.h"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC would see free() meet a new-expression and warn of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  double transactNs = 0;
  double rawNs = 0;
  long pairs = 0;
  long allocations = 0;
} totals;

void BM_TransactVsRawUdp(benchmark::State& state) {
  tembrel::sim::SimConfig config;
  config.port = 0;
  config.running = true;
  tembrel::sim::GatewaySim sim(config);
  if (!sim.Start()) {
    state.SkipWithError(sim.Error().c_str());
    return;
  }
  tembrel::UdpComm comm;
  comm.Open(sim.Address().c_str(), 1000);
  tembrel::FrameAreas areas{};
  tembrel::ErrorText pending;
  tembrel::LinkContext link{comm, areas, pending};

  // The raw side: its own socket, the same request bytes.
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = comm.Destination();
  char request[tembrel::kFrameChars];
  const int length = tembrel::EncodeRequest(tembrel::kCmdGetStatus, nullptr, 0, request);
  char answer[tembrel::kFrameChars];

  long n = 0;
  for (auto _ : state) {
    uint16_t status = 0;
    auto t0 = Clock::now();
    counting = true;
    int result = tembrel::cmd::GetStatus(link, &status);
    counting = false;
    auto t1 = Clock::now();
    sendto(raw, request, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ssize_t got = recv(raw, answer, sizeof answer, 0);
    auto t2 = Clock::now();
    if (result != 0 || got < 15) {
      state.SkipWithError("exchange failed");
      break;
    }
    totals.transactNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    totals.rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++totals.pairs;
    if (++n % 4096 == 0) sim.ClearRequests();
  }
  totals.allocations += allocations;
  allocations = 0;
  close(raw);
  state.counters["transact_ns"] = totals.pairs ? totals.transactNs / double(totals.pairs) : 0;
  state.counters["raw_ns"] = totals.pairs ? totals.rawNs / double(totals.pairs) : 0;
}
BENCHMARK(BM_TransactVsRawUdp)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  if (totals.pairs == 0) return 1;
  std::printf("allocations_per_transact=%.3f\n", double(totals.allocations) / double(totals.pairs));
  std::printf("transact_vs_raw_udp=%.3f\n", totals.transactNs / totals.rawNs);
  return 0;
}
