// tembrel-modbus between real Modbus clients, the real tembrel (on a private
// bus) and the in-process simulator, everything on one CPU:
// - modbus_read512_vs_libmodbus: function code 2 reading 512 inputs through
//   the face vs the same request against a bare libmodbus server in a process
//   of its own (bench_floor_peer); interleaved rounds, ratio of the medians.
// - modbus_write_p50_vs_period: function code 15 writing 32 coils until its
//   reply, median vs the scan period (10 ms).
// - modbus_p99_busy_vs_alone: one client's p99 (function code 2, 512 inputs,
//   back to back) while 63 others poll every 100 ms (an HMI's or a SCADA
//   system's poll period) and 10 hang in the middle of a frame, vs the same
//   client alone; interleaved rounds. The same with the 63 polling every
//   10 ms is printed beside it: on one CPU their work then takes a fifth of
//   it, and the client's requests queue behind theirs.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "bench_rig.h"
#include "gateway_sim.h"
#include "modbus_face.h"
#include "pin_cpu.h"
#include "tembrel_on_bus.h"

namespace {

using namespace tembrel::test;
using Clock = std::chrono::steady_clock;
constexpr int kPeriodMs = 10;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// The face on a 512-point simulator; every point writable.
struct FaceRig {
  FaceRig() {
    tembrel::sim::SimConfig c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.points = 512;
    c.running = true;
    c.recordLimit = 64;
    c.inputs = std::vector<uint8_t>(64, 0xA5);
    sim = std::make_unique<tembrel::sim::GatewaySim>(c);
    if (!sim->Start()) return;
    face = std::make_unique<ModbusFace>(dir, server.Address(),
                                        std::vector<FaceUnit>{{.address = sim->Address(), .writable = "0-511",
                                                               .periodMs = kPeriodMs, .timeoutMs = 500}},
                                        "max_clients = 128\n");
    if (!face->Start()) return;
    modbus_t* probe = Connect(face->Port());
    uint8_t bits[512];
    ready = probe && WaitUntil([&] { return modbus_read_input_bits(probe, 0, 512, bits) == 512; }, kFaceDeadline);
    Disconnect(probe);
  }
  static modbus_t* Connect(int port) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
      modbus_free(ctx);
      return nullptr;
    }
    return ctx;
  }
  static void Disconnect(modbus_t* ctx) {
    if (!ctx) return;
    modbus_close(ctx);
    modbus_free(ctx);
  }

  TempDir dir{"tembrel-bench-modbus"};
  TembrelOnBus server;
  std::unique_ptr<tembrel::sim::GatewaySim> sim;
  std::unique_ptr<ModbusFace> face;
  bool ready = false;
};

double read512Ratio = -1, read512FaceUs = 0, read512BareUs = 0;

void BM_Read512(benchmark::State& state) {
  FaceRig rig;
  if (!rig.ready) {
    state.SkipWithError("the face did not serve");
    return;
  }
  auto bus = sdbus::createSessionBusConnectionWithAddress(rig.server.Address());
  tembrel::bench::ProcessPeer peer(FLOOR_PEER_BIN, rig.server.Address(), rig.sim->Port(), *bus);
  modbus_t* face = FaceRig::Connect(rig.face->Port());
  modbus_t* bare = peer.Ready() ? FaceRig::Connect(peer.ModbusPort()) : nullptr;
  if (!face || !bare) {
    state.SkipWithError("no client connection");
    return;
  }
  uint8_t bits[512];
  std::vector<double> faceNs, bareNs;
  for (auto _ : state) {
    // A round: 100 through the face, then 100 against the bare server.
    for (auto [ctx, times] : {std::pair{face, &faceNs}, std::pair{bare, &bareNs}})
      for (int i = 0; i < 100; ++i) {
        const auto t0 = Clock::now();
        if (modbus_read_input_bits(ctx, 0, 512, bits) != 512) {
          state.SkipWithError("a read failed");
          return;
        }
        times->push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      }
  }
  read512FaceUs = Percentile(faceNs, 0.5) / 1000;
  read512BareUs = Percentile(bareNs, 0.5) / 1000;
  read512Ratio = read512FaceUs / read512BareUs;
  state.counters["face_us"] = read512FaceUs;
  state.counters["libmodbus_us"] = read512BareUs;
  state.counters["ratio"] = read512Ratio;
  FaceRig::Disconnect(face);
  FaceRig::Disconnect(bare);
}
BENCHMARK(BM_Read512)->Iterations(50)->Unit(benchmark::kMillisecond);

double writeRatio = -1, writeP50Us = 0, writeP99Us = 0;

void BM_Write32(benchmark::State& state) {
  FaceRig rig;
  modbus_t* ctx = rig.ready ? FaceRig::Connect(rig.face->Port()) : nullptr;
  if (!ctx) {
    state.SkipWithError("the face did not serve");
    return;
  }
  uint8_t coils[32];
  std::vector<double> ms;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    std::fill(std::begin(coils), std::end(coils), uint8_t(on));
    const auto t0 = Clock::now();
    if (modbus_write_bits(ctx, 32, 32, coils) != 32) {
      state.SkipWithError("a write failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  writeP50Us = Percentile(ms, 0.5) * 1000;
  writeP99Us = Percentile(ms, 0.99) * 1000;
  writeRatio = Percentile(ms, 0.5) / kPeriodMs;
  state.counters["p50_vs_period"] = writeRatio;
  state.counters["p99_us"] = writeP99Us;
  FaceRig::Disconnect(ctx);
}
BENCHMARK(BM_Write32)->Iterations(1000)->Unit(benchmark::kMillisecond);

struct BusyFigures {
  double ratio = -1, busyP99Us = 0, aloneP99Us = 0;
};
std::map<int, BusyFigures> busyFigures;  // by the pollers' period, ms

void BM_BusyVsAlone(benchmark::State& state) {
  const int pollMs = int(state.range(0));
  FaceRig rig;
  modbus_t* ctx = rig.ready ? FaceRig::Connect(rig.face->Port()) : nullptr;
  if (!ctx) {
    state.SkipWithError("the face did not serve");
    return;
  }
  // Ten connections stuck in the middle of a frame, for the whole run.
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 10; ++i) {
    stuck.push_back(std::make_unique<RawClient>(rig.face->Port()));
    stuck.back()->Send({0, 1, 0, 0, 0, 6, 1});
  }
  // 63 pollers on one thread of their own: each sends a read every pollMs and
  // takes its reply; they run only in the busy half of each round.
  std::vector<std::unique_ptr<RawClient>> pollers;
  for (int i = 0; i < 63; ++i) pollers.push_back(std::make_unique<RawClient>(rig.face->Port()));
  std::atomic<bool> busy{false}, done{false};
  std::atomic<long> polled{0};
  std::thread polling([&] {
    const auto request = Adu(1, 1, ReadPdu(2, 0, 512));
    auto next = Clock::now();
    while (!done) {
      if (!busy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        next = Clock::now();
        continue;
      }
      // Spread over the period, as independent pollers would be.
      for (size_t i = 0; i < pollers.size() && busy; ++i) {
        std::this_thread::sleep_until(next + std::chrono::microseconds(pollMs * 1000L * long(i) / 63));
        if (pollers[i]->Send(request) && pollers[i]->ReceiveAdu().size() == 7 + 66) ++polled;
      }
      next += std::chrono::milliseconds(pollMs);
    }
  });
  uint8_t bits[512];
  std::vector<double> aloneUs, busyUs;
  for (auto _ : state) {
    for (bool loaded : {false, true}) {
      busy = loaded;
      if (loaded) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pollers under way
      const auto end = Clock::now() + std::chrono::milliseconds(std::max(100, 2 * pollMs));
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (modbus_read_input_bits(ctx, 0, 512, bits) != 512) {
          static std::string why;
          why = std::string("a read failed: ") + modbus_strerror(errno);
          state.SkipWithError(why.c_str());
          done = true;
          polling.join();
          return;
        }
        (loaded ? busyUs : aloneUs).push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    busy = false;
  }
  done = true;
  polling.join();
  BusyFigures& f = busyFigures[pollMs];
  f.busyP99Us = Percentile(busyUs, 0.99);
  f.aloneP99Us = Percentile(aloneUs, 0.99);
  f.ratio = f.busyP99Us / f.aloneP99Us;
  state.counters["alone_p99_us"] = f.aloneP99Us;
  state.counters["busy_p99_us"] = f.busyP99Us;
  state.counters["ratio"] = f.ratio;
  state.counters["polls"] = double(polled);
  FaceRig::Disconnect(ctx);
}
BENCHMARK(BM_BusyVsAlone)->Arg(10)->Arg(100)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  std::printf("read 512 inputs: face %.1f us, bare libmodbus server %.1f us\n", read512FaceUs, read512BareUs);
  std::printf("write 32 coils: p50 %.0f us, p99 %.0f us (period %d ms)\n", writeP50Us, writeP99Us, kPeriodMs);
  for (const auto& [pollMs, f] : busyFigures)
    std::printf("one client's p99, 63 others polling every %d ms: alone %.1f us, busy %.1f us, ratio %.3f\n", pollMs,
                f.aloneP99Us, f.busyP99Us, f.ratio);
  std::printf("modbus_read512_vs_libmodbus=%.3f\n", read512Ratio);
  std::printf("modbus_write_p50_vs_period=%.3f\n", writeRatio);
  std::printf("modbus_p99_busy_vs_alone=%.3f\n", busyFigures[100].ratio);
  return 0;
}
