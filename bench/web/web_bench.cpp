// tembrel-web between the real tembrel (on a private bus), an in-process
// simulator and server-sent event clients, everything on one CPU:
// - web_event_p50_vs_period: at period 10 ms, an input changed at a random
//   moment to its inputs event at a stream client; median latency / period.
// - web_fanout_200: 200 stream clients on one gateway with a counting input
//   (one change per scan at 10 ms): events received by the clients vs the
//   events offered (each change, to each of the 200).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "gateway_sim.h"
#include "http_client.h"
#include "bench_sim.h"
#include "input_toggle.h"
#include "pin_cpu.h"
#include "tembrel_client.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"
#include "web_process.h"

namespace {

using namespace tembrel::test;
using Clock = std::chrono::steady_clock;
constexpr int kPeriodMs = 10;

std::unique_ptr<tembrel::sim::GatewaySim> Sim(tembrel::sim::InputPattern pattern) {
  return tembrel::bench::StartBenchSim(64, pattern);
}

std::string Section(const tembrel::sim::GatewaySim& sim) {
  return "[gateway.line1]\naddress = " + sim.Address() + "\nperiod_ms = " + std::to_string(kPeriodMs) +
         "\ntimeout_ms = 200\n";
}

// One event stream: the inputs events' images as they come, split from
// the text read so far.
struct Stream {
  explicit Stream(int port) : connection(port) {
    connection.Send("GET /api/gateways/line1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
  // The images of the inputs events complete in the text read so far.
  std::vector<std::string> Take() {
    std::vector<std::string> images;
    std::string& text = connection.Received();
    for (size_t end; (end = text.find("\n\n", parsed)) != std::string::npos; parsed = end + 2) {
      const std::string event = text.substr(parsed, end - parsed);
      const auto data = event.find("\ndata: ");
      if (event.rfind("event: inputs", 0) != 0 || data == std::string::npos) continue;
      images.push_back(nlohmann::json::parse(event.substr(data + 7))["image"].get<std::string>());
    }
    text.erase(0, parsed);
    parsed = 0;
    return images;
  }
  HttpConnection connection;
  size_t parsed = 0;
};

// The counter in an image (bytes 0-3, least significant first).
uint32_t CounterOf(const std::string& image) {
  uint32_t c = 0;
  for (int i = 3; i >= 0; --i) c = (c << 8) | uint32_t(std::stoul(image.substr(size_t(i) * 2, 2), nullptr, 16));
  return c;
}

double latencyRatio = -1;
double fanoutRatio = -1, fanoutRate = 0;

void BM_WebEventLatency(benchmark::State& state) {
  TempDir dir("tembrel-bench-web");
  TembrelOnBus server;
  auto sim = Sim(tembrel::sim::InputPattern::kFixed);
  WebProcess web(dir, server.Address(), Section(*sim));
  const int port = web.Start();
  if (!port) {
    state.SkipWithError("tembrel-web did not start");
    return;
  }
  Stream stream(port);
  // The reader notes when each image arrives.
  tembrel::bench::Arrivals arrivals;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      stream.connection.ReadUntil("\n\n", std::chrono::milliseconds(50));
      const auto now = Clock::now();
      for (const std::string& image : stream.Take()) arrivals.Note(image.substr(0, 2), now);
    }
  });
  std::vector<double> ratios;
  if (!arrivals.WaitFor("00"))
    state.SkipWithError("no inputs event");
  else
    ratios = tembrel::bench::ToggleLatencies(
        state, *sim, kPeriodMs, arrivals, [](bool on) { return std::string(on ? "01" : "00"); },
        "no inputs event within 20 s");
  stop = true;
  reader.join();
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  latencyRatio = ratios[ratios.size() / 2];
  state.counters["p50_vs_period"] = latencyRatio;
  state.counters["p90_vs_period"] = ratios[ratios.size() * 9 / 10];
}
BENCHMARK(BM_WebEventLatency)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_WebFanout200(benchmark::State& state) {
  constexpr int kClients = 200;
  const auto window = std::chrono::seconds(5);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  TempDir dir("tembrel-bench-web");
  TembrelOnBus server;
  auto sim = Sim(tembrel::sim::InputPattern::kCounter);
  WebProcess web(dir, server.Address(), Section(*sim));
  const int port = web.Start();
  if (!port) {
    state.SkipWithError("tembrel-web did not start");
    return;
  }
  // tembrel's own subscriber at the same period: what tembrel offered.
  std::mutex mutex;
  std::vector<uint32_t> offeredCounters;
  tembrel::client::Gateway reference(tembrel::client::ConnectToTembrelBus(server.Address()),
                                     {.address = sim->Address()});
  reference.Bus()->enterEventLoopAsync();
  tembrel::client::SubscriptionHandlers on;
  on.inputsChanged = [&](const tembrel::client::InputsChange& c) {
    uint32_t counter = 0;
    for (int i = 3; i >= 0; --i) counter = (counter << 8) | c.inputs[size_t(i)];
    std::lock_guard lock(mutex);
    offeredCounters.push_back(counter);
  };
  auto subscription = reference.Subscribe(kPeriodMs, on);

  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kClients; ++i) streams.push_back(std::make_unique<Stream>(port));
  std::vector<std::vector<uint32_t>> got(kClients);
  // One reader for all: poll, read what is there, keep the counters.
  std::vector<pollfd> fds;
  for (const auto& s : streams) fds.push_back({s->connection.Fd(), POLLIN, 0});
  auto readFor = [&](std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!streams[i]->connection.ReadAvailable()) fds[i].fd = -1;  // closed by the server: it gets no more
        for (const std::string& image : streams[i]->Take()) got[i].push_back(CounterOf(image));
      }
    }
  };
  for (auto _ : state) {
    // Every stream flowing first.
    const auto settle = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      readFor(std::chrono::milliseconds(200));
      const bool all = std::all_of(got.begin(), got.end(), [](const auto& g) { return g.size() >= 10; });
      if (all) break;
      if (Clock::now() > settle) {
        state.SkipWithError("not every stream received events");
        return;
      }
    }
    uint32_t first = 0;
    {
      std::lock_guard lock(mutex);
      first = offeredCounters.empty() ? 0 : offeredCounters.back() + 1;
    }
    const auto start = Clock::now();
    readFor(window);
    uint32_t last = 0;
    {
      std::lock_guard lock(mutex);
      last = offeredCounters.empty() ? 0 : offeredCounters.back();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sim->SetPattern(tembrel::sim::InputPattern::kFixed);  // the counter stops
    readFor(std::chrono::milliseconds(1000));              // what is on its way
    // Offered: each change in [first, last] tembrel signalled (or a client
    // saw), to every client.
    std::set<uint32_t> offered;
    {
      std::lock_guard lock(mutex);
      for (uint32_t c : offeredCounters)
        if (c >= first && c <= last) offered.insert(c);
    }
    const size_t signalled = offered.size();
    std::set<uint32_t> anyClient;
    size_t fewest = SIZE_MAX, most = 0;
    double received = 0;
    for (const auto& g : got) {
      std::set<uint32_t> mine;
      for (uint32_t c : g)
        if (c >= first && c <= last) mine.insert(c), offered.insert(c), anyClient.insert(c);
      received += double(mine.size());
      fewest = std::min(fewest, mine.size());
      most = std::max(most, mine.size());
    }
    std::fprintf(stderr, "window %u-%u: tembrel signalled %zu, clients saw %zu (union), each %zu to %zu\n", first, last,
                 signalled, anyClient.size(), fewest, most);
    fanoutRatio = received / (double(offered.size()) * kClients);
    fanoutRate = received / seconds;
    state.counters["events_received_per_s"] = fanoutRate;
    state.counters["changes_per_s"] = double(offered.size()) / seconds;
  }
  subscription.reset();
  reference.Bus()->leaveEventLoop();
}
BENCHMARK(BM_WebFanout200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tembrel::bench::RunPinnedBenchmarks(argc, argv);
  if (latencyRatio >= 0) std::printf("web_event_p50_vs_period=%.3f\n", latencyRatio);
  if (fanoutRatio >= 0) std::printf("web_fanout_200=%.4f (%.0f events/s received)\n", fanoutRatio, fanoutRate);
  return latencyRatio >= 0 && fanoutRatio >= 0 ? 0 : 1;
}
