// The bridge against a real mosquitto, with no tembrel on its bus: the will,
// the republish after a broker restart, a password and a TLS broker, answers
// to requests that cannot be written, and a bad configuration file.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge_process.h"
#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "private_bus.h"

namespace tembrel::test {
namespace {

// An upper limit for waits that end as soon as their condition holds, so a passing test seldom
// takes this long.
constexpr auto kDeadline = std::chrono::seconds(20);

class BrokerTest : public ::testing::Test {
 protected:
  // The bridge on gateway line1, which no tembrel serves; the test fails
  // unless the probe sees it online.
  BridgeProcess& StartOnline(const MosquittoBroker& broker, MqttProbe& probe, const std::string& extraMqtt = {},
                             const std::string& extraSections = {}, bool captureLog = false) {
    // The probe is ready before the bridge starts, so it can follow the bridge's messages from the
    // first. The checks here are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(probe.WaitReady());
    bridge_ = std::make_unique<BridgeProcess>(dir_, broker.Port(), bus_.Address(),
                                              std::vector<BridgeGateway>{{"line1", "127.0.0.1:9"}}, extraMqtt,
                                              extraSections);
    bridge_->Start(captureLog);
    EXPECT_TRUE(probe.WaitFor("tembrel/bridge/state", "online"));
    // The reference holds until the next StartOnline, which replaces the bridge.
    return *bridge_;
  }

  TempDir dir_{"tembrel-bridge"};
  PrivateBus bus_;
  // Declared last and so destroyed first, while the bus and the directory it uses still exist. A
  // test's own broker is gone before that, so the bridge may outlive its broker for a moment.
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(BrokerTest, WillSaysOfflineWhenTheBridgeIsKilled) {
  MosquittoBroker broker;
  MqttProbe probe(broker.Port(), {"tembrel/#"});
  BridgeProcess& bridge = StartOnline(broker, probe);
  // Without tembrel the gateway is not available.
  EXPECT_TRUE(probe.WaitFor("tembrel/line1/availability", "offline"));
  // A killed process can publish nothing more, so the offline that follows has to be the will,
  // sent by the broker when the connection breaks.
  ASSERT_TRUE(bridge.Child().Kill());
  EXPECT_TRUE(probe.WaitFor("tembrel/bridge/state", "offline", std::chrono::seconds(60)));
  // Retained: a consumer that comes later reads it too.
  MqttProbe late(broker.Port(), {"tembrel/bridge/state"});
  EXPECT_TRUE(late.WaitFor("tembrel/bridge/state", "offline"));
  // A broker sets the retained flag on messages it delivers because of a new subscription. The
  // first probe was already subscribed and would not show it.
  EXPECT_TRUE(late.On("tembrel/bridge/state").back().retained);
}

TEST_F(BrokerTest, StopSaysOfflineAndExitsZero) {
  MosquittoBroker broker;
  MqttProbe probe(broker.Port(), {"tembrel/bridge/state"});
  BridgeProcess& bridge = StartOnline(broker, probe);
  // After a proper disconnect a broker discards the will, so on this path offline has to come from
  // the bridge itself.
  ASSERT_TRUE(bridge.Child().Terminate());
  EXPECT_EQ(bridge.Child().WaitExit(kDeadline), 0);
  EXPECT_TRUE(probe.WaitFor("tembrel/bridge/state", "offline"));
}

TEST_F(BrokerTest, BrokerRestartGetsEverythingRetainedAgain) {
  MosquittoBroker broker;
  // Built directly because StartOnline configures only one gateway, and the republishing must
  // cover each of them.
  BridgeProcess bridge(dir_, broker.Port(), bus_.Address(), {{"line1", "127.0.0.1:9"}, {"line2", "127.0.0.1:9"}});
  bridge.Start();
  {
    MqttProbe probe(broker.Port(), {"tembrel/#"});
    ASSERT_TRUE(probe.WaitFor("tembrel/bridge/state", "online"));
  }
  broker.Stop();  // persistence off: the retained messages are gone
  // The bridge still dials the port in its file, so it finds the broker again only on that same
  // port.
  ASSERT_TRUE(broker.Start());
  // A new probe on an emptied broker: whatever it receives was published after the restart.
  MqttProbe probe(broker.Port(), {"tembrel/#"});
  // Leaves more time than kDeadline for the bridge to notice the loss and connect again.
  EXPECT_TRUE(probe.WaitFor("tembrel/bridge/state", "online", std::chrono::seconds(60)));
  EXPECT_TRUE(probe.WaitFor("tembrel/line1/availability", "offline"));
  EXPECT_TRUE(probe.WaitFor("tembrel/line2/availability", "offline"));
}

TEST_F(BrokerTest, PasswordBrokerTakesTheFilesPasswordWhichNeverShows) {
  MosquittoBroker broker({"plant", "pw-Zq81x", nullptr});
  const std::string passwordFile = dir_.File("mqtt.password");
  // The line end is not part of the password, so the bridge must leave it off to be let in. The
  // temporary stream closes at the end of the statement, so the file is complete before anything
  // reads it.
  std::ofstream(passwordFile) << "pw-Zq81x\n";
  MqttProbe probe(broker.Port(), {"tembrel/#"}, {"plant", "pw-Zq81x", ""});
  ASSERT_TRUE(probe.WaitReady());
  {
    // A wrong password: refused, never online.
    const std::string wrongFile = dir_.File("wrong.password");
    std::ofstream(wrongFile) << "not-it\n";
    // Writes the same bridge.ini that StartOnline writes again below, which is why this bridge is
    // ended within its own block.
    BridgeProcess wrong(dir_, broker.Port(), bus_.Address(), {{"line1", "127.0.0.1:9"}},
                        "username = plant\npassword_file = " + wrongFile + "\n");
    ChildProcess& child = wrong.Start(true);
    // Nothing should arrive, so a passing run waits the full three seconds here.
    EXPECT_FALSE(probe.WaitFor("tembrel/bridge/state", "online", std::chrono::seconds(3)));
    // Ended before its log is read, because ReadRest reads on to the end of the output.
    child.Terminate();
    const std::string log = child.ReadRest(kDeadline);
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-it"), std::string::npos) << log;
  }
  ChildProcess& child =
      StartOnline(broker, probe, "username = plant\npassword_file = " + passwordFile + "\n", {}, true).Child();
  std::ifstream cmdline("/proc/" + std::to_string(child.Pid()) + "/cmdline");
  // The arguments in cmdline are separated by NUL bytes. The stream iterators copy them as they
  // are, and find searches past them. It must be read while the process runs, so before Terminate.
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.find("pw-Zq81x"), std::string::npos);
  child.Terminate();
  const std::string log = child.ReadRest(kDeadline);
  EXPECT_NE(log.find("connected"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-Zq81x"), std::string::npos) << log;
}

TEST_F(BrokerTest, TlsListenerWithTheTestsCertificate) {
  TestCertificates certs(dir_);
  MosquittoBroker broker({"", "", &certs});
  MqttProbe probe(broker.Port(), {"tembrel/#"}, {"", "", certs.ca});
  // The checks are those in StartOnline: the bridge can say online only after a TLS handshake with
  // the certificate from its ca_file.
  StartOnline(broker, probe, {}, "[tls]\nca_file = " + certs.ca + "\n");
}

TEST_F(BrokerTest, RequestsThatCannotBeWrittenAreAnsweredOnError) {
  MosquittoBroker broker;
  MqttProbe probe(broker.Port(), {"tembrel/#"});
  StartOnline(broker, probe);
  // The gateway keeps the default outputs 32-39. In the second case 32 is therefore a configured
  // output and 40 is not, and the answer names the point at fault.
  struct Case {
    std::string topic, payload, says;
  } cases[] = {
      {"tembrel/line1/out/3/set", "1", "point 3 is not a configured output"},
      {"tembrel/line1/out/set", R"({"32":1,"40":0})", "point 40 is not a configured output"},
      {"tembrel/line1/out/32/set", "toggle", "not 0, 1, on or off"},
      {"tembrel/line1/out/set", "[1]", "not a JSON object"},
      {"tembrel/line1/out/33/set", "1", "not connected to tembrel"},  // configured, but no tembrel
  };
  for (const Case& c : cases) {
    // Forgets the previous case's error, which would otherwise end the wait below at once.
    probe.Clear();
    ASSERT_TRUE(probe.Publish(c.topic, c.payload));
    ASSERT_TRUE(WaitUntil([&] { return probe.Last("tembrel/line1/error").has_value(); }, kDeadline)) << c.topic;
    const std::string error = *probe.Last("tembrel/line1/error");
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // The topic in the answer tells a client which of its requests was refused.
    EXPECT_NE(error.find(c.topic), std::string::npos) << error;
    EXPECT_FALSE(probe.On("tembrel/line1/error").back().retained);
  }
}

TEST_F(BrokerTest, BadFileOneLineExitTwoNothingStarted) {
  MosquittoBroker broker;
  MqttProbe probe(broker.Port(), {"tembrel/#"});
  ASSERT_TRUE(probe.WaitReady());
  const std::string path = dir_.File("bad.ini");
  // The faulty inputs line is the fifth of the file, which is the 5 in the expected message.
  std::ofstream(path) << "[mqtt]\nport = " << broker.Port() << "\n[gateway.a]\naddress = x\ninputs = 7-3\n";
  ChildProcess run({kBridgeBin, "--config", path}, {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}}, {}, true);
  const std::string out = run.ReadRest(kDeadline);
  EXPECT_EQ(run.WaitExit(kDeadline), 2);
  // Compared whole and not searched, so a second line of output would fail the test.
  EXPECT_EQ(out, "tembrel-mqtt: " + path + ":5: [gateway.a] inputs: '7-3' is not a list of points and ranges within 0-511\n");
  EXPECT_FALSE(probe.Last("tembrel/bridge/state"));

  // Without arguments there is no file to name, yet the exit code is the same 2.
  ChildProcess missing({kBridgeBin}, {}, {}, true);
  missing.ReadRest(kDeadline);
  EXPECT_EQ(missing.WaitExit(kDeadline), 2);
}

}  // namespace
}  // namespace tembrel::test
