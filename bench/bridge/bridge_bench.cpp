// tembrel-mqtt between the real tembrel (on a private bus), in-process
// simulators and a real mosquitto, everything on one CPU:
// - mqtt_latency_p50_vs_period: at period 10 ms, an input changed at a random
//   moment to its in/N message at a subscriber; median latency / period.
// - mqtt_fanout: 16 gateways x 64 published points, counting inputs, period
//   20 ms: messages received vs the messages the scans offered; the bridge's
//   CPU time per message is printed beside it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "gateway_sim.h"
#include "tembrel_on_bus.h"
#include "bridge_process.h"
#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "bench_sim.h"
#include "input_toggle.h"
#include "pin_cpu.h"
#include "process_cpu.h"

namespace {

using namespace tembrel::test;
using Clock = std::chrono::steady_clock;

std::unique_ptr<tembrel::sim::GatewaySim> Sim(tembrel::sim::InputPattern pattern) {
  return tembrel::bench::StartBenchSim(64, pattern);
}

double latencyRatio = -1;
double fanoutRatio = -1, fanoutRate = 0, fanoutCpuUs = 0;

void BM_MqttLatency(benchmark::State& state) {
  constexpr int kPeriodMs = 10;
  TempDir dir("tembrel-bench-mqtt");
  TembrelOnBus server;
  auto sim = Sim(tembrel::sim::InputPattern::kFixed);
  MosquittoBroker broker;
  MqttProbe probe(broker.Port(), {"tembrel/line1/in/0"});
  tembrel::bench::Arrivals arrivals;
  probe.OnMessage([&](const ProbeMessage& m) { arrivals.Note(m.payload, m.at); });
  BridgeGateway g;
  g.address = sim->Address();
  g.inputs = "0";
  g.outputs = "";
  g.periodMs = kPeriodMs;
  BridgeProcess bridge(dir, broker.Port(), server.Address(), {g});
  bridge.Start();
  if (!probe.WaitReady() || !arrivals.WaitFor("0")) {
    state.SkipWithError("the bridge did not publish in/0");
    return;
  }
  auto ratios = tembrel::bench::ToggleLatencies(
      state, *sim, kPeriodMs, arrivals, [](bool on) { return std::string(on ? "1" : "0"); },
      "no in/0 message within 20 s");
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  latencyRatio = ratios[ratios.size() / 2];
  state.counters["p50_vs_period"] = latencyRatio;
  state.counters["p90_vs_period"] = ratios[ratios.size() * 9 / 10];
}
BENCHMARK(BM_MqttLatency)->Iterations(300)->Unit(benchmark::kMillisecond);

// The counter in an inputs message's image (bytes 0-3, least significant first).
uint32_t CounterOf(const std::string& inputsJson) {
  const auto image = nlohmann::json::parse(inputsJson)["image"].get<std::string>();
  uint32_t c = 0;
  for (int i = 3; i >= 0; --i) c = (c << 8) | uint32_t(std::stoul(image.substr(size_t(i) * 2, 2), nullptr, 16));
  return c;
}

void BM_MqttFanout(benchmark::State& state) {
  constexpr int kGateways = 16;
  constexpr int kPeriodMs = 20;
  const auto window = std::chrono::seconds(5);
  TempDir dir("tembrel-bench-mqtt");
  TembrelOnBus server;
  std::vector<std::unique_ptr<tembrel::sim::GatewaySim>> sims;
  std::vector<BridgeGateway> gateways;
  for (int i = 0; i < kGateways; ++i) {
    sims.push_back(Sim(tembrel::sim::InputPattern::kCounter));
    BridgeGateway g;
    g.name = "gw" + std::to_string(i);
    g.address = sims.back()->Address();
    g.inputs = "0-63";
    g.outputs = "";
    g.periodMs = kPeriodMs;
    gateways.push_back(g);
  }
  MosquittoBroker broker;
  MqttProbe probe(broker.Port(), {"tembrel/+/inputs", "tembrel/+/in/+"});
  BridgeProcess bridge(dir, broker.Port(), server.Address(), gateways);
  ChildProcess& child = bridge.Start();
  const bool flowing = probe.WaitReady() && WaitUntil([&] {
    for (const BridgeGateway& g : gateways)
      if (probe.On("tembrel/" + g.name + "/inputs").size() < 10) return false;
    return true;
  }, std::chrono::seconds(30));
  if (!flowing) {
    state.SkipWithError("the bridge did not publish every gateway");
    return;
  }
  for (auto _ : state) {
    probe.Clear();
    const double cpu0 = tembrel::bench::ProcessCpuNs(child.Pid()) / 1e9;
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double cpu1 = tembrel::bench::ProcessCpuNs(child.Pid()) / 1e9;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& s : sims) s->SetPattern(tembrel::sim::InputPattern::kFixed);  // the counters stop
    // Drained: nothing new for half a second.
    size_t count = 0;
    WaitUntil([&] {
      const size_t now = probe.Messages().size();
      if (now != count) {
        count = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return false;
      }
      return true;
    }, std::chrono::seconds(60));

    // Per gateway, each inputs message opens a group with the in/N messages
    // after it; a scan from counter c-1 to c offers 1 + the bits that changed.
    const auto messages = probe.Messages();
    double offered = 0, received = 0;
    for (const BridgeGateway& g : gateways) {
      const std::string inputs = "tembrel/" + g.name + "/inputs", in = "tembrel/" + g.name + "/in/";
      std::vector<std::pair<uint32_t, size_t>> groups;  // counter, messages
      for (const ProbeMessage& m : messages) {
        if (m.topic == inputs) groups.push_back({CounterOf(m.payload), 1});
        else if (m.topic.rfind(in, 0) == 0 && !groups.empty()) ++groups.back().second;
      }
      // The first group may have lost in/N messages to Clear, the last is the
      // stop (inputs all 0).
      if (groups.size() < 3) continue;
      const uint32_t first = groups.front().first, last = groups[groups.size() - 2].first;
      for (uint32_t c = first + 1; c <= last; ++c) offered += 1 + std::popcount(c ^ (c - 1));
      for (size_t i = 1; i + 1 < groups.size(); ++i) received += double(groups[i].second);
    }
    fanoutRatio = received / offered;
    fanoutRate = received / seconds;
    fanoutCpuUs = (cpu1 - cpu0) * 1e6 / received;
    state.counters["received_per_s"] = fanoutRate;
    state.counters["offered_per_s"] = offered / seconds;
    state.counters["bridge_cpu_us_per_msg"] = fanoutCpuUs;
  }
}
BENCHMARK(BM_MqttFanout)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  if (fanoutRatio >= 0)
    std::printf("mqtt_fanout=%.4f (%.0f messages/s, bridge %.1f us CPU per message)\n", fanoutRatio, fanoutRate,
                fanoutCpuUs);
  if (latencyRatio >= 0) std::printf("mqtt_latency_p50_vs_period=%.3f\n", latencyRatio);
  return latencyRatio >= 0 && fanoutRatio >= 0 ? 0 : 1;
}
