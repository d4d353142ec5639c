// The configuration file: the example as given, defaults, and every
// kind of bad file reported on its line.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge_config.h"
#include "temp_dir.h"

namespace tembrel {
namespace {

using test::TempDir;

// The stream is a temporary, so the file is flushed and closed when its statement ends, before a
// test passes the returned path to the loader. Opening it truncates, so a test that reuses a name,
// as the loop over bad files does with bad.ini, starts from an empty file each time.
std::string Write(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.File(name);
  std::ofstream(path) << text;
  return path;
}

TEST(BridgeConfig, ReadsEverySectionAndKey) {
  TempDir dir;
  // Only the first line may end up in the password, without its line break, so the second line is
  // there to be dropped.
  const std::string password = Write(dir, "mqtt.password", "s3cret\nsecond line\n");
  // The content is no certificate, yet the load below succeeds: loading does not check what the CA
  // file holds.
  const std::string ca = Write(dir, "ca.pem", "x");
  // The text packs several parsing rules together: a comment after a value is cut off along with
  // the spaces before it, and gateway names keep their case, digits, underscore and hyphen.
  // Line_2-b gives nothing but an address, so whatever else is checked on it is a default.
  const std::string path = Write(dir, "bridge.ini",
                                 "[mqtt]\n"
                                 "host = broker.plant            ; broker\n"
                                 "client_id = bridge-7\n"
                                 "topic_prefix = plant/io\n"
                                 "username = plant\n"
                                 "password_file = " + password + "   ; its first line\n"
                                 "\n"
                                 "[tls]\n"
                                 "ca_file = " + ca + "\n"
                                 "\n"
                                 "[homeassistant]\n"
                                 "discovery = true\n"
                                 "prefix = ha\n"
                                 "\n"
                                 "[gateway.line1]\n"
                                 "address = 192.168.0.10:10001\n"
                                 "allocation = 0100000000000000\n"
                                 "timeout_ms = 500\n"
                                 "period_ms = 50\n"
                                 "inputs = 0-7,12, 3\n"
                                 "outputs = 32-39\n"
                                 "[gateway.Line_2-b]\n"
                                 "address = 127.0.0.1\n");
  const BridgeConfig c = LoadBridgeConfig(path);
  EXPECT_EQ(c.mqtt.host, "broker.plant");
  EXPECT_EQ(c.mqtt.port, 8883);  // the TLS default
  EXPECT_EQ(c.mqtt.clientId, "bridge-7");
  EXPECT_EQ(c.mqtt.topicPrefix, "plant/io");
  EXPECT_EQ(c.mqtt.username, "plant");
  EXPECT_EQ(c.mqtt.password, "s3cret");
  // ASSERT rather than EXPECT, because the next line dereferences the optional section. The same
  // goes for the gateway count before the list is indexed.
  ASSERT_TRUE(c.tls);
  EXPECT_EQ(c.tls->caFile, ca);
  EXPECT_TRUE(c.homeAssistant.discovery);
  EXPECT_EQ(c.homeAssistant.prefix, "ha");
  ASSERT_EQ(c.gateways.size(), 2u);
  const GatewaySettings& g = c.gateways[0];
  EXPECT_EQ(g.name, "line1");
  EXPECT_EQ(g.address, "192.168.0.10:10001");
  // The list 0-7,12, 3 names point 3 twice, and the result holds it once, in ascending order. The
  // parentheses around the vector keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_EQ(g.inputs, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 12}));
  EXPECT_EQ(g.outputs, (std::vector<int>{32, 33, 34, 35, 36, 37, 38, 39}));
  const GatewaySettings& d = c.gateways[1];
  EXPECT_EQ(d.name, "Line_2-b");
  EXPECT_EQ(d.allocation, "0100000000000000");
  EXPECT_EQ(d.timeoutMs, 500);
  EXPECT_EQ(d.periodMs, 50u);
  EXPECT_TRUE(d.inputs.empty());
}

// One gateway section with an address is the smallest file that loads. With no [tls] section the
// port falls back to 1883 instead of 8883, and the password is unset.
TEST(BridgeConfig, DefaultsWithoutTls) {
  TempDir dir;
  const BridgeConfig c = LoadBridgeConfig(Write(dir, "b.ini", "[gateway.a]\naddress = 127.0.0.1\n"));
  EXPECT_EQ(c.mqtt.host, "127.0.0.1");
  EXPECT_EQ(c.mqtt.port, 1883);
  EXPECT_EQ(c.mqtt.clientId, "tembrel-mqtt");
  EXPECT_EQ(c.mqtt.topicPrefix, "tembrel");
  EXPECT_FALSE(c.mqtt.password);
  EXPECT_FALSE(c.tls);
  EXPECT_FALSE(c.homeAssistant.discovery);
  EXPECT_EQ(c.homeAssistant.prefix, "homeassistant");
}

// One file that must be refused, with the place and the words of the refusal.
struct BadFile {
  const char* text;
  // Counted from 1. A bad key or value is reported on its own line, a missing address on the
  // header of its section, and a repeated section on the second header. A file with no gateway at
  // all is reported on its last line.
  int line;
  // A part of the message, not the whole of it, so the wording around it may change without
  // touching the table.
  const char* problem;
};

TEST(BridgeConfig, BadFilesNameTheLineAndTheProblem) {
  const BadFile cases[] = {
      {"[gateway.a]\naddress = x\n[mqtt]\nhots = 1\n", 4, "unknown key 'hots' in [mqtt]"},
      {"[gateway.a]\naddress = x\n[mqttt]\nhost = 1\n", 3, "unknown section [mqttt]"},
      {"[gateway.a]\nallocation = 01\n[gateway.b]\naddress = x\n", 1, "[gateway.a] has no address"},
      {"[gateway.a]\naddress = x\n[gateway.b]\n", 3, "[gateway.b] has no address"},
      {"[gateway.a]\naddress = x\ninputs = 0-7,9-3\n", 3, "is not a list of points"},
      {"[gateway.a]\naddress = x\noutputs = 510-512\n", 3, "is not a list of points"},
      {"[gateway.a]\naddress = x\ninputs = 1,,2\n", 3, "is not a list of points"},
      {"[gateway.a]\naddress = x\ninputs = one\n", 3, "is not a list of points"},
      {"[gateway.a]\naddress = x\n[gateway.a]\naddress = y\n", 3, "duplicate gateway name 'a'"},
      {"[gateway.a]\naddress = x\n[mqtt]\npassword_file = /nonexistent/pw\nusername = u\n", 4,
       "cannot read the password file"},
      {"[gateway.a]\naddress = x\n[homeassistant]\ndiscovery = yes\n", 4, "'yes' is not true or false"},
      {"[gateway.a b]\naddress = x\n", 1, "is not [a-zA-Z0-9_-]+"},
      {"[gateway.bridge]\naddress = x\n", 1, "taken by the bridge's own topics"},
      {"[gateway.a]\naddress = x\naddress = y\n", 3, "duplicate key 'address'"},
      {"host = x\n[gateway.a]\naddress = x\n", 1, "outside a section"},
      {"[gateway.a]\naddress = x\njust words\n", 3, "expected 'key = value'"},
      {"[gateway.a]\naddress = x\n  period_ms = 5\n", 3, "indented line"},
      {"[gateway.a]\naddress = x\nperiod_ms = 0\n", 3, "is not 1 to 60000"},
      {"[gateway.a]\naddress = x\nallocation = 0102\n", 3, "is not 1 to 16 characters"},
      {"[mqtt]\nport = 70000\n[gateway.a]\naddress = x\n", 2, "is not a port"},
      {"[mqtt]\ntopic_prefix = a/#\n[gateway.a]\naddress = x\n", 2, "is not a topic prefix"},
      {"[gateway.a]\naddress = x\n[tls]\ncert_file = /nonexistent.pem\n", 4, "cannot read '/nonexistent.pem'"},
      {"[mqtt]\nhost = x\n", 2, "no [gateway.NAME] section"},
      {"[gateway.a]\naddress = x\n[mqtt]\nhost = x\n[mqtt]\nport = 1\n", 5, "duplicate section [mqtt]"},
      {"[gateway.a]\naddress = x\noffline_after_ms = -1\n", 3, "is not 0 to 3600000"},
      {"[gateway.a]\naddress = x\noffline_after_ms = 3600001\n", 3, "is not 0 to 3600000"},
      {"[gateway.a]\naddress = x\nsafe = 32-39\n", 3, "is not POINTS=0 or POINTS=1 items"},
      {"[gateway.a]\naddress = x\nsafe = 32-39=0,39=1\n", 3, "each point once"},
      {"[gateway.a]\naddress = x\nsafe = 32=2\n", 3, "is not POINTS=0 or POINTS=1 items"},
      {"[gateway.a]\naddress = x\nsafe = 32=0\nlease_ms = 9\n", 4, "is not 10 to 60000"},
      {"[gateway.a]\naddress = x\nsafe = 32=0\nheartbeat_ms = 0\n", 4, "is not 1 to 3600000"},
      {"[gateway.a]\naddress = x\nlease_ms = 500\n", 3, "[gateway.a] lease_ms: needs safe"},
      {"[gateway.a]\nheartbeat_ms = 500\naddress = x\n", 2, "[gateway.a] heartbeat_ms: needs safe"},
  };
  TempDir dir;
  for (const BadFile& c : cases) {
    const std::string path = Write(dir, "bad.ini", c.text);
    try {
      LoadBridgeConfig(path);
      // This records a failure without leaving the loop, so the remaining cases still run. The
      // text is printed because the table entries have no names.
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with test: the message must begin with the path, then for example ':4: '.
      EXPECT_EQ(message.rfind(path + ":" + std::to_string(c.line) + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
      // The message must fit on one line, whatever the file contained.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// A NUL would end the value where the parser sees it: the line is refused.
TEST(BridgeConfig, AnEmbeddedNulIsRefusedOnItsLine) {
  TempDir dir;
  // The lengths are given because a string built from a bare literal would stop at the first NUL
  // and lose what is being tested. In the first, 13 characters come before the NUL and 2 after it,
  // 16 in all. The three lines put the NUL in a value, a key and a comment; the first would read
  // as a valid period of 5 if cut short there.
  for (const std::string& line : {std::string("period_ms = 5\0 0", 16), std::string("address\0 = y", 12),
                                  std::string("; a comment\0", 12)}) {
    const std::string path = Write(dir, "nul.ini", "[gateway.a]\naddress = x\n" + line + "\n");
    try {
      LoadBridgeConfig(path);
      ADD_FAILURE() << "accepted a NUL";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), path + ":3: a NUL character in the line") << e.what();
    }
  }
}

TEST(BridgeConfig, OfflineAfterIsThreeTimeOutsAndAtLeastOneSecondUnlessGiven) {
  TempDir dir;
  // The derived value is the larger of three time-outs and 1000 ms: 3 x 200 = 600 is raised to
  // 1000, while 3 x 2000 = 6000 stands. A given value is taken as it is, so e keeps 700 although
  // that is below the minimum, and d keeps 0.
  const BridgeConfig c = LoadBridgeConfig(Write(dir, "b.ini",
                                                "[gateway.a]\naddress = x\n"
                                                "[gateway.b]\naddress = x\ntimeout_ms = 200\n"
                                                "[gateway.c]\naddress = x\ntimeout_ms = 2000\n"
                                                "[gateway.d]\naddress = x\ntimeout_ms = 2000\noffline_after_ms = 0\n"
                                                "[gateway.e]\noffline_after_ms = 700\naddress = x\n"));
  ASSERT_EQ(c.gateways.size(), 5u);
  EXPECT_EQ(c.gateways[0].offlineAfterMs, 1500u);  // 3 x the default 500
  EXPECT_EQ(c.gateways[1].offlineAfterMs, 1000u);  // at least a second
  EXPECT_EQ(c.gateways[2].offlineAfterMs, 6000u);
  EXPECT_EQ(c.gateways[3].offlineAfterMs, 0u);     // given: at the first failed scan
  EXPECT_EQ(c.gateways[4].offlineAfterMs, 700u);
}

TEST(BridgeConfig, FirstProblemInFileOrderWinsAndTooLongLinesAreOne) {
  TempDir dir;
  const std::string path =
      Write(dir, "b.ini", "[gateway.a]\naddress = x\ncomment = " + std::string(300, 'x') + "\nbad key = 1\n");
  try {
    LoadBridgeConfig(path);
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(":3: line longer than"), std::string::npos) << e.what();
  }
  // A file that cannot be opened raises the same exception type as a bad one, so a caller needs a
  // single handler.
  EXPECT_THROW(LoadBridgeConfig(dir.File("missing.ini")), ConfigError);
}

TEST(BridgeConfig, FailSafeKeys) {
  TempDir dir;
  // Gateway b shows a range and a single point in one list, expanded to one map entry per point:
  // 32-34=0 gives 32, 33 and 34 off. It also shows that safe alone brings a lease of 1000 ms but
  // no heartbeat.
  const BridgeConfig c = LoadBridgeConfig(Write(dir, "b.ini",
                                                "[gateway.a]\naddress = x\n"
                                                "[gateway.b]\naddress = x\nsafe = 32-34=0, 40=1\n"
                                                "[gateway.c]\naddress = x\nsafe = 0=1\nlease_ms = 50\nheartbeat_ms = 300\n"));
  EXPECT_TRUE(c.gateways[0].safe.empty());
  EXPECT_FALSE(c.gateways[0].heartbeatMs);
  EXPECT_EQ(c.gateways[1].safe, (std::map<int, bool>{{32, false}, {33, false}, {34, false}, {40, true}}));
  EXPECT_EQ(c.gateways[1].leaseMs, 1000u);
  EXPECT_FALSE(c.gateways[1].heartbeatMs);
  EXPECT_EQ(c.gateways[2].safe, (std::map<int, bool>{{0, true}}));
  EXPECT_EQ(c.gateways[2].leaseMs, 50u);
  EXPECT_EQ(c.gateways[2].heartbeatMs, 300u);
  // Points run from 0 to 511, so 512 is refused. One malformed item refuses the whole list: 1=0,
  // fails because of its trailing comma.
  for (const char* bad : {"", "=0", "1=", "1=0,", "512=0", "1=0=1", "1=on"}) EXPECT_FALSE(ParseSafeList(bad)) << bad;
}

TEST(BridgeConfig, PointLists) {
  EXPECT_EQ(ParsePointList(""), std::vector<int>{});
  EXPECT_EQ(ParsePointList("511"), std::vector<int>{511});
  // Spaces around numbers and dashes are allowed, and the result is sorted: 1 comes first although
  // it was written last.
  EXPECT_EQ(ParsePointList(" 3 - 5 ,1"), (std::vector<int>{1, 3, 4, 5}));
  // A range must ascend, so 5-4 is refused rather than swapped, and numbers are plain decimal.
  for (const char* bad : {"-1", "512", "5-4", "1,", ",1", "1-", "a", "1-2-3", "0x10"})
    EXPECT_FALSE(ParsePointList(bad)) << bad;
}

}  // namespace
}  // namespace tembrel
