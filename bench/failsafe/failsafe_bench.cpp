// The fail-safe's trips against the real tembrel (on a private bus) and the
// in-process simulator, everything on one CPU, 50 interleaved rounds of:
// - one Write of point 0 by the bench's own client, timed;
// - safe_trip_kill_vs_write: an owner process (failsafe_owner) armed with
//   point 0 safe at 0 and a lease of a minute is sent SIGKILL; timed until
//   the simulator has point 0 at 0 written. p99 of that vs the p99 of the
//   Writes (the medians' ratio printed beside it). The owner's own exit
//   (from SIGKILL until its pidfd is readable: its bus socket is closed by
//   then) is timed in the same trials and printed beside it.
// - safe_trip_hang_vs_lease: an owner with a lease of 200 ms, kicking every
//   66 ms, is sent SIGSTOP right after a Kick returned (the longest wait a
//   hang can give); timed until the simulator has point 0 at 0. p99 of that
//   vs the lease.
// Between rounds the bench's client clears the safe state and writes point 0
// at 1 again.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_rig.h"
#include "pin_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 50;
constexpr uint32_t kHangLeaseMs = 200;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

double killRatio = 0, hangRatio = 0;
double exitP50Us = 0;
double writeP50Us = 0, writeP99Us = 0, killP50Us = 0, killP99Us = 0, hangP50Ms = 0, hangP99Ms = 0;

// Microseconds from start until the simulator was written point 0 at 0;
// negative when that did not come within 5 s. Only the safe write goes to
// the gateway meanwhile: nobody subscribes.
double UntilSafe(tembrel::sim::GatewaySim& sim, Clock::time_point start) {
  const auto end = start + std::chrono::seconds(5);
  for (size_t n = 1; Clock::now() < end; ++n) {
    if (!sim.WaitForRequests(n, std::chrono::milliseconds(5000))) break;
    // The record and the outputs are set apart: a moment for the outputs.
    for (int i = 0; i < 1000; ++i) {
      if ((sim.Outputs()[0] & 1) == 0)
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      std::this_thread::yield();
    }
  }
  return -1;
}

void BM_SafeTrips(benchmark::State& state) {
  tembrel::bench::BenchRig rig;
  if (!rig.StartWithSim(true)) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<double> writeUs, killUs, exitUs, hangMs;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      rig.comm.Clear();
      auto t0 = Clock::now();
      rig.comm.Write({0x01}, {0x01});
      writeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

      {
        tembrel::test::ChildProcess owner({FAILSAFE_OWNER_BIN, rig.Address(), rig.sim->Address(), "60000", "20000"});
        if (owner.ReadLine(std::chrono::seconds(10)).value_or("") != "armed") {
          state.SkipWithError("the owner did not arm");
          return;
        }
        const int pidfd = int(syscall(SYS_pidfd_open, owner.Pid(), 0));
        Clock::time_point exited{};
        std::thread watcher([&] {
          pollfd p{pidfd, POLLIN, 0};
          if (pidfd >= 0 && poll(&p, 1, 10000) == 1) exited = Clock::now();
        });
        rig.sim->ClearRequests();
        t0 = Clock::now();
        owner.Kill();
        const double us = UntilSafe(*rig.sim, t0);
        watcher.join();
        if (pidfd >= 0) close(pidfd);
        if (exited != Clock::time_point{})
          exitUs.push_back(std::chrono::duration<double, std::micro>(exited - t0).count());
        if (us < 0) {
          state.SkipWithError("no safe write after SIGKILL");
          return;
        }
        killUs.push_back(us);
      }

      rig.comm.Clear();
      tembrel::test::ChildProcess owner({FAILSAFE_OWNER_BIN, rig.Address(), rig.sim->Address(),
                                         std::to_string(kHangLeaseMs), std::to_string(kHangLeaseMs / 3),
                                         "--say-kicks"});
      if (owner.ReadLine(std::chrono::seconds(10)).value_or("") != "armed" ||
          owner.ReadLine(std::chrono::seconds(10)).value_or("") != "kicked") {
        state.SkipWithError("the owner did not arm and kick");
        return;
      }
      rig.sim->ClearRequests();
      t0 = Clock::now();
      kill(owner.Pid(), SIGSTOP);
      const double us = UntilSafe(*rig.sim, t0);
      owner.Kill();
      if (us < 0) {
        state.SkipWithError("no safe write after SIGSTOP");
        return;
      }
      hangMs.push_back(us / 1000);
    }
  }
  writeP50Us = Percentile(writeUs, 0.5);
  writeP99Us = Percentile(writeUs, 0.99);
  killP50Us = Percentile(killUs, 0.5);
  killP99Us = Percentile(killUs, 0.99);
  exitP50Us = Percentile(exitUs, 0.5);
  hangP50Ms = Percentile(hangMs, 0.5);
  hangP99Ms = Percentile(hangMs, 0.99);
  killRatio = killP99Us / writeP99Us;
  hangRatio = hangP99Ms / kHangLeaseMs;
  state.counters["kill_p99_us"] = killP99Us;
  state.counters["hang_p99_ms"] = hangP99Ms;
}
BENCHMARK(BM_SafeTrips)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  std::printf("Write: p50 %.0f us, p99 %.0f us\n", writeP50Us, writeP99Us);
  std::printf("SIGKILL of the owner to the safe values: p50 %.0f us, p99 %.0f us (medians' ratio %.3f)\n", killP50Us,
              killP99Us, writeP50Us > 0 ? killP50Us / writeP50Us : 0);
  std::printf("of which the owner's exit (SIGKILL to its pidfd readable): p50 %.0f us\n", exitP50Us);
  std::printf("SIGSTOP of the owner to the safe values (lease %u ms): p50 %.1f ms, p99 %.1f ms\n", kHangLeaseMs,
              hangP50Ms, hangP99Ms);
  std::printf("safe_trip_kill_vs_write=%.3f\n", killRatio);
  std::printf("safe_trip_hang_vs_lease=%.3f\n", hangRatio);
  return 0;
}
