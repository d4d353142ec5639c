// The bridge between the real tembrel (activated on a private bus), the
// simulator and a real mosquitto: retained image topics, changes, batched
// writes, retained requests ignored, set topics naming no point, a failed
// scan and a silent gateway, tembrel killed under it (outputs written back)
// and the broker restarted, Home Assistant discovery, the fail-safe's
// heartbeat and broker, the link-health counters.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "bridge_process.h"
#include "loopback_sim.h"
#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "tembrel_client.h"
#include "tembrel_on_bus.h"

namespace tembrel::test {
namespace {

constexpr uint8_t kWriteIo = 0x06;
constexpr uint8_t kGetStatus = 0x14;

size_t WriteIoCount(const sim::GatewaySim& sim) {
  size_t n = 0;
  for (uint8_t c : sim.Codes()) n += c == kWriteIo;
  return n;
}

class BridgeImageTest : public ::testing::Test {
 protected:
  BridgeImageTest() {
    sim::SimConfig c;
    c.points = 64;
    c.state = 0x08;  // LoVolt; Running comes with Start
    c.inputs = {0x05, 0x10};
    sim_ = StartLoopbackSim(c);
  }

  // The bridge on the simulator as gateway line1; waits until it is online.
  ChildProcess& StartBridge(int periodMs = 50, const std::string& extraSections = {},
                            const std::string& outputs = "32-39", const std::string& extraKeys = {}) {
    BridgeGateway g;
    g.address = sim_->Address();
    g.periodMs = periodMs;
    g.outputs = outputs;
    g.extraKeys = extraKeys;
    bridge_ = std::make_unique<BridgeProcess>(dir_, broker_.Port(), server_.Address(), std::vector<BridgeGateway>{g},
                                              std::string(), extraSections);
    ChildProcess& child = bridge_->Start(true);
    EXPECT_TRUE(probe_.WaitFor("tembrel/line1/availability", "online")) << child.ReadRest(std::chrono::seconds(1));
    return child;
  }

  // Waits for a line of the bridge's log that holds text.
  bool WaitForLog(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      auto line = bridge_->Child().ReadLine(std::chrono::milliseconds(200));
      if (line && line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_{"tembrel-bridge"};
  TembrelOnBus server_;
  std::unique_ptr<sim::GatewaySim> sim_;
  MosquittoBroker broker_;
  MqttProbe probe_{broker_.Port(), {"tembrel/#", "homeassistant/#"}};
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(BridgeImageTest, RetainedImageStateAndInfoForALateSubscriber) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge();
  MqttProbe late(broker_.Port(), {"tembrel/#"});
  ASSERT_TRUE(late.WaitFor("tembrel/line1/in/12", "1"));
  EXPECT_TRUE(late.WaitFor("tembrel/line1/state", R"({"value":40,"bits":["LoVolt","Running"]})"));
  const auto inputs = nlohmann::json::parse(late.Last("tembrel/line1/inputs").value_or("{}"));
  EXPECT_EQ(inputs["image"], "0510000000000000");
  const auto info = nlohmann::json::parse(late.Last("tembrel/line1/info").value_or("{}"));
  EXPECT_EQ(info["address"], sim_->Address());
  EXPECT_EQ(info["ioCount"], 64);
  EXPECT_EQ(info["allocation"], "01");
  EXPECT_EQ(info["version"], "1.01.01");  // the number after the text's '=', as Orlenda shows it
  const std::map<std::string, std::string> points = {{"in/0", "1"}, {"in/1", "0"}, {"in/2", "1"},
                                                     {"in/7", "0"}, {"in/12", "1"}};
  for (const auto& [point, value] : points) EXPECT_EQ(late.Last("tembrel/line1/" + point), value) << point;
  EXPECT_FALSE(late.Last("tembrel/line1/in/8"));  // not configured
  for (const ProbeMessage& m : late.Messages()) EXPECT_TRUE(m.retained) << m.topic;
}

TEST_F(BridgeImageTest, AnInputChangeIsPublished) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge();
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/in/3", "0"));
  probe_.Clear();
  sim_->SetInputs({0x0D, 0x00});
  EXPECT_TRUE(probe_.WaitFor("tembrel/line1/in/3", "1"));
  EXPECT_TRUE(probe_.WaitFor("tembrel/line1/in/12", "0"));
  // Only the points that changed.
  EXPECT_FALSE(probe_.Last("tembrel/line1/in/0"));
  EXPECT_EQ(nlohmann::json::parse(probe_.Last("tembrel/line1/inputs").value_or("{}"))["image"], "0d00000000000000");
}

TEST_F(BridgeImageTest, SetsWithinOnePeriodGoOutAsOneWriteThenConfirmed) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge(1000);
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/35", "0"));  // published at the open
  probe_.Clear();
  const size_t before = WriteIoCount(*sim_);
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/32/set", "1"));
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/33/set", "on"));
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/set", R"({"34":1,"35":0,"33":1})"));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/35", "0"));
  for (const char* p : {"32", "33", "34"}) EXPECT_EQ(probe_.Last(std::string("tembrel/line1/out/") + p), "1") << p;
  EXPECT_EQ(WriteIoCount(*sim_), before + 1);
  EXPECT_EQ(sim_->Outputs().at(4), 0x07);
  EXPECT_FALSE(probe_.Last("tembrel/line1/error"));
  MqttProbe late(broker_.Port(), {"tembrel/line1/out/32"});
  ASSERT_TRUE(late.WaitFor("tembrel/line1/out/32", "1"));
  EXPECT_TRUE(late.On("tembrel/line1/out/32").back().retained);
}

TEST_F(BridgeImageTest, ARetainedSetIsIgnored) {
  ASSERT_TRUE(probe_.WaitReady());
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/32/set", "1", true));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/32/set", "1"));
  StartBridge();
  EXPECT_TRUE(WaitForLog("ignored a retained write request on tembrel/line1/out/32/set"));
  // A request that is not retained still goes through, after the ignored one.
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/33/set", "1"));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/33", "1"));
  EXPECT_EQ(probe_.Last("tembrel/line1/out/32"), "0");  // as the gateway has it
  EXPECT_EQ(sim_->Outputs().at(4), 0x02);
}

TEST_F(BridgeImageTest, SilentGatewayIsOfflineUntilItAnswersAgain) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge();
  sim_->AddFault(test::MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/availability", "offline"));
  // A write meanwhile is answered with the server's description.
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/32/set", "1"));
  ASSERT_TRUE(WaitUntil([&] { return probe_.Last("tembrel/line1/error").has_value(); }, kDeadline));
  const auto error = nlohmann::json::parse(*probe_.Last("tembrel/line1/error"));
  EXPECT_EQ(error["request"]["topic"], "tembrel/line1/out/32/set");
  EXPECT_NE(error["description"].get<std::string>().find("Failed"), std::string::npos) << error;
  EXPECT_EQ(probe_.Last("tembrel/line1/out/32"), "0");
  sim_->ClearFaults();
  EXPECT_TRUE(probe_.WaitFor("tembrel/line1/availability", "online"));
  EXPECT_EQ(probe_.Last("tembrel/bridge/state"), "online");
}

// The gateway cannot report its outputs and a new tembrel starts with an
// image of zeros: the bridge writes back what it confirmed before anything
// else, so a later write to one point switches no other off, and every
// retained out/N says what the gateway has.
TEST_F(BridgeImageTest, TembrelKilledUnderTheBridgeKeepsTheGatewaysOutputsAndTheRetainedTopicsTrue) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge(50, {}, "32-47");
  // Every configured output is published once open, as the gateway has it.
  for (int p = 32; p <= 47; ++p) ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/" + std::to_string(p), "0")) << p;
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/set", R"({"32":1,"33":1,"34":1})"));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/34", "1"));
  const pid_t first = server_.ServerPid();
  ASSERT_GT(first, 0);
  const size_t writes = WriteIoCount(*sim_);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/availability", "offline"));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/availability", "online"));
  EXPECT_NE(server_.ServerPid(), first);
  // The write-back: one WriteIo, the gateway's outputs unmoved.
  EXPECT_EQ(WriteIoCount(*sim_), writes + 1);
  EXPECT_EQ(sim_->Outputs().at(4), 0x07);
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/47/set", "1"));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/47", "1"));
  EXPECT_EQ(WriteIoCount(*sim_), writes + 2);
  EXPECT_EQ(sim_->Outputs().at(4), 0x07);
  EXPECT_EQ(sim_->Outputs().at(5), 0x80);
  MqttProbe late(broker_.Port(), {"tembrel/line1/out/+"});
  ASSERT_TRUE(late.WaitFor("tembrel/line1/out/47", "1"));
  for (int p = 32; p <= 47; ++p) {
    const bool on = (sim_->Outputs().at(size_t(p) / 8) >> (p % 8)) & 1;
    EXPECT_EQ(late.Last("tembrel/line1/out/" + std::to_string(p)), on ? "1" : "0") << p;
  }
  EXPECT_FALSE(probe_.Last("tembrel/line1/error"));
}

// A point it never set is published as the gateway has it, also when another
// client set it before the bridge came.
TEST_F(BridgeImageTest, OutputsTheBridgeNeverSetArePublishedAsTheGatewayHasThem) {
  ASSERT_TRUE(probe_.WaitReady());
  // Another holder sets point 36 and keeps the connection open.
  client::Gateway other(client::ConnectToTembrelBus(server_.Address()), {.address = sim_->Address()});
  other.Write({0, 0, 0, 0, 0x10}, {0, 0, 0, 0, 0x10});
  StartBridge(50, {}, "32-39");
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/36", "1"));
  EXPECT_EQ(probe_.Last("tembrel/line1/out/35"), "0");
  EXPECT_EQ(sim_->Outputs().at(4), 0x10);
}

// One failed scan changes no availability; a gateway that stays silent goes
// offline once its scans have failed for offline_after_ms.
TEST_F(BridgeImageTest, AvailabilityRidesThroughAFailedScanAndDropsAfterOfflineAfterMs) {
  ASSERT_TRUE(probe_.WaitReady());
  constexpr auto kOfflineAfter = std::chrono::milliseconds(5000);
  StartBridge(50, {}, "32-39", "offline_after_ms = 5000\n");
  const size_t online = probe_.On("tembrel/line1/availability").size();
  // Three GetStatus lost in a row: a scan fails even when lost exchanges are
  // repeated, and at most three scans without repeats (2.8 s at 1 s retries).
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, kGetStatus, 0, 3));
  EXPECT_TRUE(WaitForLog("line1: scan failed"));
  EXPECT_TRUE(WaitForLog("line1: scan restored"));
  EXPECT_EQ(probe_.On("tembrel/line1/availability").size(), online) << "nothing after the first online";

  sim::Fault silent = MakeFault(sim::FaultKind::kDrop, -1, 0, -1);
  const auto silentFrom = std::chrono::steady_clock::now();
  sim_->AddFault(silent);
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/availability", "offline"));
  EXPECT_GE(probe_.On("tembrel/line1/availability").back().at - silentFrom, kOfflineAfter);
  sim_->ClearFaults();
  EXPECT_TRUE(probe_.WaitFor("tembrel/line1/availability", "online"));
}

// Set topics that name no point are answered on error, as other points are.
TEST_F(BridgeImageTest, SetTopicsThatNameNoPointAreAnswered) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge();
  for (const std::string point : {"600", "0032", "x"}) {
    probe_.Clear();
    const std::string topic = "tembrel/line1/out/" + point + "/set";
    ASSERT_TRUE(probe_.Publish(topic, "1"));
    ASSERT_TRUE(WaitUntil([&] { return probe_.Last("tembrel/line1/error").has_value(); }, kDeadline)) << point;
    const auto error = nlohmann::json::parse(*probe_.Last("tembrel/line1/error"));
    EXPECT_EQ(error["request"]["topic"], topic);
    EXPECT_NE(error["description"].get<std::string>().find("'" + point + "' is not a point"), std::string::npos)
        << error;
  }
  EXPECT_EQ(sim_->Outputs().at(4), 0x00);
}

TEST_F(BridgeImageTest, BrokerRestartRepublishesTheImage) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge();
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/32/set", "1"));
  ASSERT_TRUE(probe_.WaitFor("tembrel/line1/out/32", "1"));
  broker_.Stop();
  ASSERT_TRUE(broker_.Start());
  MqttProbe fresh(broker_.Port(), {"tembrel/#"});
  EXPECT_TRUE(fresh.WaitFor("tembrel/bridge/state", "online", std::chrono::seconds(60)));
  EXPECT_TRUE(fresh.WaitFor("tembrel/line1/availability", "online"));
  EXPECT_TRUE(fresh.WaitFor("tembrel/line1/in/12", "1"));
  EXPECT_TRUE(fresh.WaitFor("tembrel/line1/out/32", "1"));
  EXPECT_TRUE(fresh.WaitFor("tembrel/line1/state", R"({"value":40,"bits":["LoVolt","Running"]})"));
  EXPECT_TRUE(fresh.Last("tembrel/line1/info").has_value());
}

// A controller's heartbeat on P/GW/heartbeat, every 50 ms while it runs.
class Heartbeat {
 public:
  Heartbeat(MqttProbe& probe, const std::string& topic) : thread_([&probe, topic, this] {
      while (!stop_) {
        probe.Publish(topic, "1");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its pace, not a wait
      }
    }) {}
  ~Heartbeat() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Tripped(const MqttProbe& probe, bool tripped) {
  const auto safety = probe.Last("tembrel/line1/safety");
  return safety && nlohmann::json::parse(*safety)["tripped"] == tripped;
}

TEST_F(BridgeImageTest, AStoppedHeartbeatPutsTheOutputsIntoTheirSafeStateUntilItComesBack) {
  ASSERT_TRUE(probe_.WaitReady());
  auto heartbeat = std::make_unique<Heartbeat>(probe_, "tembrel/line1/heartbeat");
  StartBridge(50, {}, "32-39", "safe = 32-35=0,36=1\nlease_ms = 150\nheartbeat_ms = 300\n");
  ASSERT_TRUE(WaitUntil([&] { return Tripped(probe_, false); }, kDeadline));
  const auto armed = nlohmann::json::parse(*probe_.Last("tembrel/line1/safety"));
  EXPECT_NE(armed["owner"], "");  // the bridge owns the outputs
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/set", R"({"32":1,"33":1,"34":1,"35":1,"37":1})"));
  ASSERT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0x2F; }, kDeadline));

  heartbeat->Stop();
  // Within the heartbeat's time and the lease: 32-35 off, 36 on, 37 as it was.
  ASSERT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0x30; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return Tripped(probe_, true); }, kDeadline));
  const auto tripped = nlohmann::json::parse(*probe_.Last("tembrel/line1/safety"));
  EXPECT_EQ(tripped["reason"], "lease expired");
  EXPECT_GE(tripped["trips"].get<int>(), 1);
  EXPECT_TRUE(probe_.WaitFor("tembrel/line1/out/32", "0"));
  EXPECT_TRUE(probe_.WaitFor("tembrel/line1/out/36", "1"));
  // A request without the heartbeat would renew the lease: refused.
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/37/set", "0"));
  ASSERT_TRUE(WaitUntil([&] { return probe_.Last("tembrel/line1/error").has_value(); }, kDeadline));
  EXPECT_NE(probe_.Last("tembrel/line1/error")->find("no heartbeat"), std::string::npos);
  EXPECT_EQ(sim_->Outputs().at(4), 0x30);

  heartbeat = std::make_unique<Heartbeat>(probe_, "tembrel/line1/heartbeat");
  ASSERT_TRUE(WaitUntil([&] { return Tripped(probe_, false); }, kDeadline));
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/32/set", "1"));
  EXPECT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0x31; }, kDeadline));
}

// Armed exclusively: another client's write is refused, naming the bridge.
TEST_F(BridgeImageTest, WithSafeTheBridgeAloneWritesTheOutputs) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge(50, {}, "32-39", "safe = 32-39=0\n");
  ASSERT_TRUE(WaitUntil([&] { return Tripped(probe_, false); }, kDeadline));
  const std::string owner = nlohmann::json::parse(*probe_.Last("tembrel/line1/safety"))["owner"];
  client::Gateway other(client::ConnectToTembrelBus(server_.Address()), {.address = sim_->Address()});
  try {
    other.Write({0, 0, 0, 0, 0x01}, {0, 0, 0, 0, 0x01});
    ADD_FAILURE() << "another client wrote an output the bridge owns";
  } catch (const client::ClientError& e) {
    EXPECT_EQ(e.GetKind(), client::ClientError::Kind::kFailed);
    EXPECT_NE(e.Description().find(owner), std::string::npos) << e.Description();
  }
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/32/set", "1"));
  EXPECT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0x01; }, kDeadline));
}

TEST_F(BridgeImageTest, TheBrokerKilledPutsTheOutputsIntoTheirSafeState) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge(50, {}, "32-39", "safe = 32-39=0\nlease_ms = 200\n");
  ASSERT_TRUE(WaitUntil([&] { return Tripped(probe_, false); }, kDeadline));
  ASSERT_TRUE(probe_.Publish("tembrel/line1/out/set", R"({"32":1,"39":1})"));
  ASSERT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0x81; }, kDeadline));
  ASSERT_EQ(kill(broker_.Pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0x00; }, kDeadline));
  broker_.Stop();  // reaps it
  ASSERT_TRUE(broker_.Start());
  // Back on the broker: the lease is kept again, and the safe state told.
  MqttProbe fresh(broker_.Port(), {"tembrel/#"});
  ASSERT_TRUE(fresh.WaitFor("tembrel/line1/availability", "online", std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return Tripped(fresh, false); }, kDeadline));
  const auto safety = nlohmann::json::parse(*fresh.Last("tembrel/line1/safety"));
  EXPECT_EQ(safety["reason"], "lease expired");
  EXPECT_GE(safety["trips"].get<int>(), 1);
  EXPECT_TRUE(fresh.WaitFor("tembrel/line1/out/39", "0"));
}

TEST_F(BridgeImageTest, LinkHealthCountersRetainedOnStats) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge();
  ASSERT_TRUE(WaitUntil([&] { return probe_.Last("tembrel/line1/stats").has_value(); }, kDeadline));
  const auto stats = nlohmann::json::parse(*probe_.Last("tembrel/line1/stats"));
  for (const char* key : {"requests", "timeouts", "rejected", "scans", "scan_failures", "safe_trips", "up",
                          "rtt_p99_us"})
    EXPECT_TRUE(stats.contains(key)) << key << " in " << stats.dump();
  EXPECT_GE(stats["requests"].get<uint64_t>(), 1u);
  EXPECT_LE(stats["requests"].get<uint64_t>(), sim_->Codes().size());  // no more than the gateway saw
  EXPECT_EQ(stats["up"], 1);
  MqttProbe late(broker_.Port(), {"tembrel/line1/stats"});
  ASSERT_TRUE(WaitUntil([&] { return late.Last("tembrel/line1/stats").has_value(); }, kDeadline));
  EXPECT_TRUE(late.On("tembrel/line1/stats").back().retained);
}

TEST_F(BridgeImageTest, HomeAssistantDiscoveryResentWhenItComesOnline) {
  ASSERT_TRUE(probe_.WaitReady());
  StartBridge(50, "[homeassistant]\ndiscovery = true\n");
  const std::string sensor = "homeassistant/binary_sensor/tembrel-mqtt/line1_in_12/config";
  const std::string sw = "homeassistant/switch/tembrel-mqtt/line1_out_32/config";
  ASSERT_TRUE(WaitUntil([&] { return probe_.Last(sensor) && probe_.Last(sw); }, kDeadline));
  EXPECT_EQ(nlohmann::json::parse(*probe_.Last(sw))["command_topic"], "tembrel/line1/out/32/set");
  const size_t sent = probe_.On(sensor).size();
  ASSERT_TRUE(probe_.Publish("homeassistant/status", "online"));
  EXPECT_TRUE(WaitUntil([&] { return probe_.On(sensor).size() > sent; }, kDeadline));
}

}  // namespace
}  // namespace tembrel::test
