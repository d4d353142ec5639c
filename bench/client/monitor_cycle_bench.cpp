// One Orlenda monitor cycle through the binding (state read, refresh, the
// run copied point by point and in fields of 32, write-back) against the real
// tembrel on a private bus and the in-process simulator, with a run of 32 and
// of 512 points. Interleaved with the Modbus/TCP pair a user would pick
// instead: libmodbus reading 512 bits and writing 512 bits against a libmodbus
// server in this process, on 127.0.0.1. Every process runs on one CPU.
// Last lines: cycle32_vs_modbus=R and cycle512_vs_modbus=R.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gateway_sim.h"
#include "io_comm_client.h"
#include "io_server_client.h"
#include "modbus_server.h"
#include "pin_cpu.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// tembrel registered into a temporary folder and activated by a private bus,
// the simulator, a connected IoCommClient and a connected Modbus client.
struct World {
  World() {
    using tembrel::test::ChildProcess;
    const std::string data = dir.File("data");
    const std::string noBus = "unix:path=" + dir.File("no-bus");
    ChildProcess::Env env = {{"XDG_DATA_HOME", data}, {"INVOCATION_ID", ""}, {"NOTIFY_SOCKET", ""},
                             {"DBUS_SYSTEM_BUS_ADDRESS", noBus}};
    ChildProcess::Env regEnv = env;
    regEnv.emplace_back("DBUS_SESSION_BUS_ADDRESS", noBus);
    ChildProcess reg({TEMBREL_BIN, "-RegServer"}, regEnv);
    reg.ReadRest(std::chrono::seconds(20));
    if (reg.WaitExit(std::chrono::seconds(20)) != 0) return;
    tembrel::test::PrivateBus::Options options;
    options.serviceDir = data + "/dbus-1/services";
    options.environment = env;
    bus = std::make_unique<tembrel::test::PrivateBus>(options);

    tembrel::sim::SimConfig config;
    config.port = 0;
    config.running = true;
    config.pattern = tembrel::sim::InputPattern::kCounter;
    config.recordLimit = 64;
    sim = std::make_unique<tembrel::sim::GatewaySim>(config);
    if (!sim->Start()) return;

    serverClient = std::make_unique<orlenda::IoServerClient>(bus->Address());
    if (serverClient->Create() != 0) return;
    comm = std::make_unique<orlenda::IoCommClient>(*serverClient);
    if (comm->Connect(sim->Address(), "0100000000000000", 1000) != 0) return;

    modbus = std::make_unique<tembrel::bench::ModbusPair>();
    ready = modbus->Ready();
  }
  ~World() {
    modbus.reset();
    comm.reset();
    serverClient.reset();
  }

  // One monitor cycle as the dialog runs it, from input 0 to output 0.
  bool Cycle(int points) {
    comm->GetQelState();
    if (comm->UpdateReadCache() != 0) return false;
    comm->CopyPoint(0, 0);
    comm->CopyPoints(1, 1, points - 1);
    return comm->UpdateWriteCache() == 0;
  }

  bool ModbusPair() { return modbus->Exchange(); }

  tembrel::test::TempDir dir{"orlenda-bench"};
  std::unique_ptr<tembrel::test::PrivateBus> bus;
  std::unique_ptr<tembrel::sim::GatewaySim> sim;
  std::unique_ptr<orlenda::IoServerClient> serverClient;
  std::unique_ptr<orlenda::IoCommClient> comm;
  std::unique_ptr<tembrel::bench::ModbusPair> modbus;
  bool ready = false;
};

World* world = nullptr;

struct Totals {
  double cycleNs = 0;
  double modbusNs = 0;
  long pairs = 0;
} totals32, totals512;

void CycleVsModbus(benchmark::State& state, int points, Totals& totals) {
  if (!world->ready) {
    state.SkipWithError("no tembrel, simulator or Modbus server");
    return;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool cycled = world->Cycle(points);
    const auto t1 = Clock::now();
    const bool exchanged = world->ModbusPair();
    const auto t2 = Clock::now();
    if (!cycled || !exchanged) {
      state.SkipWithError(cycled ? "Modbus exchange failed" : "monitor cycle failed");
      break;
    }
    totals.cycleNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    totals.modbusNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++totals.pairs;
  }
  if (totals.pairs) {
    state.counters["cycle_us"] = totals.cycleNs / double(totals.pairs) / 1000;
    state.counters["modbus_us"] = totals.modbusNs / double(totals.pairs) / 1000;
  }
}

void BM_Cycle32VsModbus(benchmark::State& state) { CycleVsModbus(state, 32, totals32); }
void BM_Cycle512VsModbus(benchmark::State& state) { CycleVsModbus(state, 512, totals512); }
BENCHMARK(BM_Cycle32VsModbus)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cycle512VsModbus)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::PinToOneCpu(argc, argv);
  benchmark::Initialize(&argc, argv);
  World w;
  world = &w;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (totals32.pairs == 0 || totals512.pairs == 0) return 1;
  std::printf("cycle32_vs_modbus=%.3f\n", totals32.cycleNs / totals32.modbusNs);
  std::printf("cycle512_vs_modbus=%.3f\n", totals512.cycleNs / totals512.modbusNs);
  return 0;
}
