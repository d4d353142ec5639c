/*
 * Checks an MQTT bridge by comparing two independent views of the same outputs: the last payloads
 * the probe saw and the output bytes the simulator holds. Run starts the bridge, waits until both
 * views agree and takes that moment as the baseline for descriptors and threads. From then on one
 * loop either kills the server or publishes a single request, each carried through to its checks
 * before the next begins, so no request is in flight when a kill comes. Findings are collected as
 * text instead of ending the run at once, and the caller reads them afterwards.
 */
#pragma once
// The bridge under tembrel restarts, beside the soak's own server: a tembrel
// of its own on a bus of its own, a simulator, mosquitto and tembrel-mqtt;
// set requests one after another, and tembrel killed every few seconds. It
// holds when every confirmed out/N and every retained out/N is what the
// gateway has, the gateway's outputs do not move across a restart, each
// restart ends with the gateway online again, and the bridge's descriptors
// and threads come back to where they were after its first open.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "loopback_sim.h"
#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::test {

class SoakBridge {
 public:
  using Clock = std::chrono::steady_clock;
  // Both ends are included: 16 outputs, which fill bytes 4 and 5 of the simulator's output image.
  static constexpr int kFirst = 32, kLast = 47;

  explicit SoakBridge(unsigned seed) : random_(seed) {
    sim::SimConfig c;
    c.points = 64;
    c.state = 0x08;
    sim_ = StartLoopbackSim(c);
  }

  // Until end; its findings are in Faults() and Summary() afterwards.
  void Run(Clock::time_point end) {
    BridgeGateway g;
    g.address = sim_->Address();
    g.outputs = std::to_string(kFirst) + "-" + std::to_string(kLast);
    g.periodMs = 20;
    BridgeProcess bridge(dir_, broker_.Port(), server_.Address(), {g});
    if (!probe_.WaitReady()) return Fault("the probe did not connect to mosquitto");
    ChildProcess& child = bridge.Start(true);
    child_ = &child;
    if (!WaitUntil([&] { return Drain(), Online(); }, kDeadline)) return Fault("the bridge never came online");
    if (!Settled()) return Fault("the bridge's outputs are not the gateway's after its first open");
    // Counted only once the outputs have settled, so that what the first open itself creates is
    // part of the baseline.
    const std::size_t fds0 = Entries(child.Pid(), "fd"), threads0 = Entries(child.Pid(), "task");
    // The next kill comes 4000 to 9999 ms from now; the interval is drawn again after each restart
    // has finished, so recovery time does not eat into it.
    auto nextKill = Clock::now() + std::chrono::milliseconds(4000 + random_() % 6000);
    // Ten findings end the loop early, since a bridge that is broken for good would otherwise
    // spend a full deadline on every further request.
    while (Clock::now() < end && faults_.size() < 10) {
      Drain();
      if (Clock::now() >= nextKill) {
        Restart();
        nextKill = Clock::now() + std::chrono::milliseconds(4000 + random_() % 6000);
      } else {
        Request();
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 50));  // pacing
      }
    }
    // No leak per reopen: what the bridge holds after its first open.
    const bool back = WaitUntil(
        [&] {
          Drain();
          return Entries(child.Pid(), "fd") == fds0 && Entries(child.Pid(), "task") == threads0;
        },
        std::chrono::seconds(10));
    if (!back)
      Fault("the bridge holds " + std::to_string(Entries(child.Pid(), "fd")) + " descriptors and " +
            std::to_string(Entries(child.Pid(), "task")) + " threads, after its first open " + std::to_string(fds0) +
            " and " + std::to_string(threads0));
    child.Terminate();
    if (child.WaitExit(kDeadline) != 0) Fault("tembrel-mqtt did not end cleanly on SIGTERM");
    child_ = nullptr;
  }

  std::vector<std::string> Faults() {
    // Returns a copy made under the lock, so the caller's list is unaffected by later findings.
    std::lock_guard lock(mutex_);
    return faults_;
  }
  std::string Summary() const {
    char line[200];
    std::snprintf(line, sizeof line,
                  "soak: bridge: %d set requests confirmed and checked at the gateway, %d tembrel kills, each reopened "
                  "with the outputs kept",
                  confirmed_, restarts_);
    return line;
  }

 private:
  std::string Topic(const std::string& rest) const { return "tembrel/line1/" + rest; }
  std::string Out(int p) const { return Topic("out/" + std::to_string(p)); }
  // Eight points to a byte, lowest bit first: point 37 is bit 5 of byte 4. at() throws if the
  // image is too short for the point.
  bool GatewayBit(int p) const { return (sim_->Outputs().at(std::size_t(p) / 8) >> (p % 8)) & 1; }
  bool Online() const { return probe_.Last(Topic("availability")) == "online"; }

  // Every retained out/N as the gateway has it.
  bool Settled() {
    return WaitUntil(
        [&] {
          for (int p = kFirst; p <= kLast; ++p)
            if (probe_.Last(Out(p)) != (GatewayBit(p) ? "1" : "0")) return false;
          return true;
        },
        kDeadline);
  }

  void Request() {
    std::map<int, bool> points;
    const int n = 1 + int(random_() % 3);
    // Points are drawn with repetition and the map keeps the last value for each: draws of 34, 34
    // and 40 leave two points, and two equal draws leave one, which then takes the single-point
    // topic.
    for (int i = 0; i < n; ++i) points[kFirst + int(random_() % (kLast - kFirst + 1))] = random_() % 2;
    std::string topic, payload;
    if (points.size() == 1) {
      topic = Out(points.begin()->first) + "/set";
      payload = points.begin()->second ? "on" : "0";
    } else {
      topic = Topic("out/set");
      payload = "{";
      // A size above 1 means something follows the brace, so a comma is due: 34 on and 40 off give
      // {"34":1,"40":0}.
      for (const auto& [p, on] : points) payload += (payload.size() > 1 ? "," : "") + ("\"" + std::to_string(p) + "\":") + (on ? "1" : "0");
      payload += "}";
    }
    // Counted before publishing, so that only an error that arrives after this request is quoted
    // as its answer.
    const std::size_t errors = probe_.On(Topic("error")).size();
    if (!probe_.Publish(topic, payload)) return Fault("the probe could not publish " + topic);
    const bool confirmed = WaitUntil(
        [&] {
          for (const auto& [p, on] : points)
            if (probe_.Last(Out(p)) != (on ? "1" : "0")) return false;
          return true;
        },
        kDeadline);
    if (!confirmed) {
      const auto answers = probe_.On(Topic("error"));
      return Fault("set " + payload + " was not confirmed" +
                   (answers.size() > errors ? ": " + answers.back().payload : std::string()));
    }
    // Read once, without waiting: a confirmation has to mean that the gateway already has the
    // value.
    for (const auto& [p, on] : points)
      if (GatewayBit(p) != on) return Fault("out/" + std::to_string(p) + " confirmed, the gateway has it otherwise");
    if (!Settled()) return Fault("after set " + payload + " a retained out/N is not what the gateway has");
    ++confirmed_;
  }

  void Restart() {
    const pid_t pid = server_.ServerPid();
    // kill() with 0 or a negative pid would signal whole groups of processes, so such a pid must
    // not reach it.
    if (pid <= 0) return Fault("the bridge's tembrel is not running");
    const std::vector<uint8_t> before = sim_->Outputs();
    // Marks where the messages after the kill begin; without it an "offline" from an earlier
    // restart would count for this one.
    const std::size_t seen = probe_.On(Topic("availability")).size();
    if (kill(pid, SIGKILL) != 0) return Fault("tembrel could not be killed");
    const bool again = WaitUntil(
        [&] {
          Drain();
          const auto a = probe_.On(Topic("availability"));
          bool offline = false;
          for (std::size_t i = seen; i < a.size(); ++i) offline = offline || a[i].payload == "offline";
          // Needs both, an "offline" since the kill and "online" as the newest message, because
          // the "online" from before the kill is still the last one at first. The test of offline
          // also keeps back() from an empty list.
          return offline && a.back().payload == "online";
        },
        std::chrono::seconds(30));
    if (!again) return Fault("the bridge did not come online again after tembrel was killed");
    ++restarts_;
    if (sim_->Outputs() != before) Fault("the gateway's outputs moved across a tembrel restart");
    if (!Settled()) Fault("after a tembrel restart a retained out/N is not what the gateway has");
  }

  // The bridge's log, read so that its pipe never fills.
  void Drain() {
    if (!child_) return;
    // A zero timeout takes just the lines already waiting, so this can be called inside polling
    // conditions without holding them up.
    while (child_->ReadLine(std::chrono::milliseconds(0))) {
    }
  }

  static std::size_t Entries(pid_t pid, const char* what) {
    std::error_code ec;
    std::size_t n = 0;
    // Errors go to ec instead of being thrown: if the process is gone the count is 0, which then
    // shows up as a mismatch with the baseline.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), e; !ec && it != e;
         it.increment(ec))
      ++n;
    return n;
  }

  void Fault(const std::string& text) {
    std::lock_guard lock(mutex_);
    faults_.push_back("bridge: " + text);
  }

  std::mt19937 random_;
  TempDir dir_{"tembrel-soak-bridge"};
  TembrelOnBus server_;
  std::unique_ptr<sim::GatewaySim> sim_;
  MosquittoBroker broker_;
  // Must stay declared after broker_, whose port its initializer reads.
  MqttProbe probe_{broker_.Port(), {"tembrel/#"}};
  ChildProcess* child_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> faults_;
  int confirmed_ = 0, restarts_ = 0;
};

}  // namespace tembrel::test
