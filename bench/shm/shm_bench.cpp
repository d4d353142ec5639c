// The image in shared memory through libtembrel-image, against libmodbus and
// against the bus. tembrel, its bus and the simulator (in this process) run
// on CPU 0 (TEMBREL_BENCH_CPU); BM_Wake's client thread alone moves to CPU 1
// (TEMBREL_BENCH_CPU2), since the server goes on with its scan while the
// client wakes. Everything else stays on CPU 0.
//
// BM_Read512: a consistent read of the 512-point image (scanned at 10 ms)
// interleaved with libmodbus read_bits(512) against a libmodbus server.
//   shm_read512_vs_modbus = read / read_bits(512)
// BM_Cycle512: the client side of a cycle, a read and 512 outputs set in its
// region, interleaved with read_bits(512) + write_bits(512).
//   shm_cycle512_vs_modbus = (read + set) / (read_bits + write_bits)
// BM_Wake: scans at 2 ms with inputs that change at each; from the scan's
// update (its time stamp) to the client's wake-up, in alternating blocks: on
// the image's futex, on the InputsChanged signal, and the floor: a bare
// futex wake-up between the same two CPUs (a thread on CPU 0 stamps the time
// and FUTEX_WAKEs a word the client thread waits on with FUTEX_WAIT, every
// 2 ms as the scans come), as many samples of each.
//   shm_wake_vs_signal = median futex wake-up / median signal arrival
//   shm_wake_vs_futex_floor = median futex wake-up / median bare wake-up
// BM_Ack: at period 1 ms, from setting an output and pushing it (the
// region's doorbell: written at once, no scan waited for) to its
// acknowledgement, interleaved with a Write call of the same output.
//   shm_ack_vs_write = median acknowledgement / median Write
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim.h"
#include "modbus_server.h"
#include "pin_cpu.h"
#include "tembrel_image.h"
#include "bench_rig.h"
#include "tembrel_names.h"

namespace {

using Clock = std::chrono::steady_clock;
using Rig = tembrel::bench::BenchRig;

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint64_t WallNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// tembrel on its bus, a 512-point simulator whose inputs count up at each
// ReadIo, and an image opened through the library at the period.
struct ShmRig {
  explicit ShmRig(uint32_t periodMs) {
    tembrel::sim::SimConfig config;
    config.port = 0;
    config.running = true;
    config.points = 512;
    config.recordLimit = 64;
    config.pattern = tembrel::sim::InputPattern::kCounter;
    sim = std::make_unique<tembrel::sim::GatewaySim>(config);
    if (!sim->Start()) {
      error = "no simulator";
      return;
    }
    if (!rig.Start()) {
      error = rig.error;
      return;
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = tembrel_image_connect(rig.Address().c_str(), sim->Address().c_str(), "1", 1000, periodMs,
                                        &image, &e);
    if (r < 0) error = std::string("tembrel_image_connect: ") + (e.message ? e.message : "failed");
    sd_bus_error_free(&e);
    // The first good scan.
    tembrel_image_snapshot s{};
    while (error.empty() && tembrel_image_read(image, &s) == 0 && !(s.flags & TEMBREL_IMAGE_VALID))
      tembrel_image_wait(image, s.seq, 1000);
  }
  ~ShmRig() { tembrel_image_close(image); }

  std::unique_ptr<tembrel::sim::GatewaySim> sim;
  Rig rig;
  tembrel_image* image = nullptr;
  std::string error;
};

// ---------------------------------------------------------------------------

struct PairTotals {
  double shmNs = 0, shmCount = 0, modbusNs = 0, modbusCount = 0;
  double Ratio() const { return (shmNs / shmCount) / (modbusNs / modbusCount); }
};
PairTotals readTotals, cycleTotals;

void ReadOrCycle(benchmark::State& state, bool cycle, PairTotals* totals) {
  ShmRig shm(10);
  if (!shm.error.empty()) {
    state.SkipWithError(shm.error.c_str());
    return;
  }
  tembrel::bench::ModbusServer server;
  modbus_t* modbus = modbus_new_tcp("127.0.0.1", server.Port());
  if (modbus_connect(modbus) != 0) {
    state.SkipWithError("no Modbus connection");
    modbus_free(modbus);
    return;
  }
  uint8_t bits[512] = {};
  uint8_t values[64] = {}, mask[64];
  std::fill(std::begin(mask), std::end(mask), 0xFF);
  tembrel_image_snapshot s{};
  constexpr int kShm = 2000, kModbus = 20;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kShm; ++i) {
      benchmark::DoNotOptimize(tembrel_image_read(shm.image, &s));
      if (cycle) {
        values[0] = s.inputs[0];
        tembrel_image_set_outputs(shm.image, values, mask, sizeof values, nullptr);
      }
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kModbus; ++i) {
      if (modbus_read_bits(modbus, 0, 512, bits) != 512 || (cycle && modbus_write_bits(modbus, 0, 512, bits) != 512)) {
        state.SkipWithError("Modbus failed");
        break;
      }
    }
    const auto t2 = Clock::now();
    totals->shmNs += Ns(t1 - t0);
    totals->shmCount += kShm;
    totals->modbusNs += Ns(t2 - t1);
    totals->modbusCount += kModbus;
  }
  state.counters["shm_ns"] = totals->shmNs / totals->shmCount;
  state.counters["modbus_us"] = totals->modbusNs / totals->modbusCount / 1000;
  modbus_close(modbus);
  modbus_free(modbus);
}

void BM_Read512(benchmark::State& state) { ReadOrCycle(state, false, &readTotals); }
BENCHMARK(BM_Read512)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_Cycle512(benchmark::State& state) { ReadOrCycle(state, true, &cycleTotals); }
BENCHMARK(BM_Cycle512)->Iterations(200)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------

std::vector<double> futexWakeNs, signalWakeNs, floorWakeNs;

void PinThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The floor of a wake-up on another CPU: a thread on wakerCpu stamps the
// wall clock (as the scan does) and FUTEX_WAKEs a word every 2 ms; the
// calling thread waits on it with FUTEX_WAIT and takes its wake-up time.
// False when a wake-up did not come within 2 s.
bool BareFutexWakes(int wakerCpu, size_t count, std::vector<double>* out) {
  std::atomic<uint32_t> word{0};
  std::atomic<uint64_t> stamp{0};
  std::thread waker([&] {
    PinThread(wakerCpu);
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    for (uint32_t i = 1; i <= count; ++i) {
      at.tv_nsec += 2000000;
      if (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        ++at.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      stamp.store(WallNs(), std::memory_order_relaxed);
      word.store(i, std::memory_order_release);
      syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
  });
  bool ok = true;
  for (uint32_t i = 1; i <= count && ok; ++i) {
    uint32_t seen = 0;
    while (ok && (seen = word.load(std::memory_order_acquire)) < i) {
      const timespec limit = {2, 0};
      if (syscall(SYS_futex, &word, FUTEX_WAIT, seen, &limit, nullptr, 0) != 0 && errno == ETIMEDOUT) ok = false;
    }
    const uint64_t woke = WallNs();
    // A wake-up this thread was late for (it was not waiting) is no sample.
    if (ok && seen == i) out->push_back(double(woke - stamp.load(std::memory_order_relaxed)));
  }
  waker.join();
  return ok;
}

int OnInputsChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint64_t sequence = 0, timestamp = 0;
  if (sd_bus_message_read(m, "tt", &sequence, &timestamp) >= 0 && userdata)
    static_cast<std::vector<double>*>(userdata)->push_back(double(WallNs() - timestamp));
  return 0;
}

void BM_Wake(benchmark::State& state) {
  ShmRig shm(2);
  if (!shm.error.empty()) {
    state.SkipWithError(shm.error.c_str());
    return;
  }
  const char* first = std::getenv("TEMBREL_BENCH_CPU");
  const char* second = std::getenv("TEMBREL_BENCH_CPU2");
  const int serverCpu = first ? std::atoi(first) : 0;
  const int cpu = second ? std::atoi(second) : 1;
  sd_bus* bus = tembrel_image_bus(shm.image);
  sd_bus_slot* slot = nullptr;
  std::vector<double> signals;
  std::string failure;
  // The client: a thread of its own on the second CPU.
  std::thread client([&] {
    PinThread(cpu);
    sd_bus_match_signal(bus, &slot, tembrel::contract::kBusName, tembrel_image_comm_path(shm.image), tembrel::iface::kImage,
                        "InputsChanged", OnInputsChanged, &signals);
    constexpr size_t kBlock = 30;
    for (auto _ : state) {
      // On the futex; the signals meanwhile are read and dropped after.
      tembrel_image_snapshot s{};
      for (size_t n = 0; n < kBlock; ++n) {
        tembrel_image_read(shm.image, &s);
        if (tembrel_image_wait(shm.image, s.seq, 2000) != 0) {
          failure = "no scan";
          return;
        }
        const uint64_t woke = WallNs();
        tembrel_image_read(shm.image, &s);
        futexWakeNs.push_back(double(woke - s.scan_time_ns));
      }
      tembrel_image_process(shm.image);
      // On the signal.
      signals.clear();
      while (signals.size() < kBlock) {
        pollfd p{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0};
        if (poll(&p, 1, 2000) <= 0) {
          failure = "no signal";
          return;
        }
        while (sd_bus_process(bus, nullptr) > 0) {
        }
      }
      signalWakeNs.insert(signalWakeNs.end(), signals.begin(), signals.end());
      // The floor, from the server's CPU to this one.
      const size_t before = floorWakeNs.size();
      while (floorWakeNs.size() < before + kBlock)
        if (!BareFutexWakes(serverCpu, before + kBlock - floorWakeNs.size(), &floorWakeNs)) {
          failure = "no bare futex wake-up";
          return;
        }
    }
  });
  client.join();
  sd_bus_slot_unref(slot);
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.counters["futex_p50_us"] = Median(futexWakeNs) / 1000;
  state.counters["signal_p50_us"] = Median(signalWakeNs) / 1000;
  state.counters["floor_p50_us"] = Median(floorWakeNs) / 1000;
}
BENCHMARK(BM_Wake)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------

std::vector<double> ackNs, writeNs;

void BM_Ack(benchmark::State& state) {
  ShmRig shm(1);
  if (!shm.error.empty()) {
    state.SkipWithError(shm.error.c_str());
    return;
  }
  sd_bus* bus = tembrel_image_bus(shm.image);
  const char* comm = tembrel_image_comm_path(shm.image);
  uint8_t value = 0;
  const uint8_t mask = 0x01;
  constexpr int kBlock = 20;
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) {
      value ^= 1;
      uint64_t request = 0;
      const auto t0 = Clock::now();
      tembrel_image_set_outputs(shm.image, &value, &mask, 1, &request);
      if (tembrel_image_push_outputs(shm.image) != 0) {
        state.SkipWithError("the server writes no pushed outputs");
        return;
      }
      if (tembrel_image_wait_ack(shm.image, request, 2000) != 0) {
        state.SkipWithError("no acknowledgement");
        return;
      }
      ackNs.push_back(Ns(Clock::now() - t0));
    }
    tembrel_image_process(shm.image);
    for (int i = 0; i < kBlock; ++i) {
      // The region's own bit stays as it is; another bit by Write.
      const uint8_t v[2] = {0, uint8_t(i & 1)}, m[2] = {0, 0x01};
      sd_bus_message *call = nullptr, *reply = nullptr;
      sd_bus_message_new_method_call(bus, &call, tembrel::contract::kBusName, comm, tembrel::iface::kImage, "Write");
      sd_bus_message_append_array(call, 'y', v, 2);
      sd_bus_message_append_array(call, 'y', m, 2);
      const auto t0 = Clock::now();
      const int r = sd_bus_call(bus, call, 0, nullptr, &reply);
      writeNs.push_back(Ns(Clock::now() - t0));
      sd_bus_message_unref(call);
      sd_bus_message_unref(reply);
      if (r < 0) {
        state.SkipWithError("Write failed");
        return;
      }
    }
  }
  state.counters["ack_p50_us"] = Median(ackNs) / 1000;
  state.counters["write_p50_us"] = Median(writeNs) / 1000;
}
BENCHMARK(BM_Ack)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  int missing = 0;
  const auto print = [&](const char* name, bool have, double value) {
    if (have)
      std::printf("%s=%.4f\n", name, value);
    else
      ++missing;
  };
  print("shm_read512_vs_modbus", readTotals.shmCount > 0, readTotals.Ratio());
  print("shm_cycle512_vs_modbus", cycleTotals.shmCount > 0, cycleTotals.Ratio());
  print("shm_wake_vs_signal", !futexWakeNs.empty() && !signalWakeNs.empty(),
        Median(futexWakeNs) / Median(signalWakeNs));
  print("shm_wake_vs_futex_floor", !futexWakeNs.empty() && !floorWakeNs.empty(),
        Median(futexWakeNs) / Median(floorWakeNs));
  print("shm_ack_vs_write", !ackNs.empty() && !writeNs.empty(), Median(ackNs) / Median(writeNs));
  return missing ? 1 : 0;
}
