// Topics, payloads and Home Assistant discovery as consumers read them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discovery.h"
#include "payloads.h"
#include "topic_map.h"

namespace tembrel {
namespace {

using nlohmann::json;

TEST(Payloads, StateNamesItsBits) {
  // 40 is 0x28, bits 3 and 5, and the names come lowest bit first.
  EXPECT_EQ(payload::State(40), R"({"value":40,"bits":["LoVolt","Running"]})");
  // With no bit set the list must still be there and be empty. A missing key would read as null
  // here and fail the comparison.
  EXPECT_EQ(json::parse(payload::State(0))["bits"], json::array());
  // 0xBF sets every bit except bit 6, hence seven names, with OnErr for bit 7.
  EXPECT_EQ(json::parse(payload::State(0xBF))["bits"],
            json({"DGShort", "LineBreak", "DPShort", "LoVolt", "Sizing", "Running", "OnErr"}));
}

TEST(Payloads, InputsAndInfoAndError) {
  // Each byte becomes two lowercase hex digits in image order, so leading zeros are kept.
  EXPECT_EQ(payload::Inputs(7, {0x00, 0xA5, 0xFF}), R"({"sequence":7,"image":"00a5ff"})");
  const json info = json::parse(payload::Info("127.0.0.1:10001", "0100", 64, "1.01.01"));
  EXPECT_EQ(info, json({{"address", "127.0.0.1:10001"}, {"allocation", "0100"}, {"ioCount", 64}, {"version", "1.01.01"}}));
  // The byte 0xFF is not valid UTF-8, which the JSON library refuses to serialize by default. A
  // client can send any bytes, so the error answer must still come out as JSON that parses.
  const json error = json::parse(payload::Error("t/a/out/3/set", "\xff", "point 3 is not a configured output"));
  EXPECT_EQ(error["request"]["topic"], "t/a/out/3/set");
  EXPECT_EQ(error["description"], "point 3 is not a configured output");
}

TEST(Payloads, PointsOfAnImage) {
  // Point p is bit p % 8 of byte p / 8, lowest bit first: point 15 is bit 7 of byte 1, which 0x80
  // sets.
  const std::vector<uint8_t> image = {0x01, 0x80};
  EXPECT_TRUE(payload::PointOf(image, 0));
  EXPECT_FALSE(payload::PointOf(image, 1));
  EXPECT_TRUE(payload::PointOf(image, 15));
  EXPECT_FALSE(payload::PointOf(image, 16));  // beyond the image
}

TEST(Payloads, SetRequests) {
  for (const char* on : {"1", "on", "ON"}) EXPECT_EQ(payload::ParseSetValue(on), true) << on;
  // The result is optional, so off and refused stay apart: comparing with false passes only if a
  // value is held.
  for (const char* off : {"0", "off", "Off"}) EXPECT_EQ(payload::ParseSetValue(off), false) << off;
  for (const char* bad : {"", "2", "true", " 1", "toggle"}) EXPECT_FALSE(payload::ParseSetValue(bad)) << bad;

  EXPECT_EQ(payload::ParseSetObject(R"({"32":1,"33":0,"34":"on","35":false})"),
            (std::map<int, bool>{{32, true}, {33, false}, {34, true}, {35, false}}));
  // Keys must be plain decimal points, so 032 and 512 are refused, and an object that sets nothing
  // is refused too.
  for (const char* bad : {"", "[]", "{}", R"({"32":2})", R"({"x":1})", R"({"512":1})", R"({"032":1})", "{\"1\":1"})
    EXPECT_FALSE(payload::ParseSetObject(bad)) << bad;
}

TEST(TopicMap, TopicsAndSetRequests) {
  // The prefix itself contains a slash, so it has to be matched as a whole.
  const TopicMap t("plant/io");
  EXPECT_EQ(t.BridgeState(), "plant/io/bridge/state");
  EXPECT_EQ(t.In("line1", 12), "plant/io/line1/in/12");
  EXPECT_EQ(t.OutSet("line1", 32), "plant/io/line1/out/32/set");
  EXPECT_EQ(t.OutSetAll("line1"), "plant/io/line1/out/set");

  auto one = t.ParseSet("plant/io/line1/out/32/set");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->gateway, "line1");
  EXPECT_EQ(one->point, 32);
  auto all = t.ParseSet("plant/io/line1/out/set");
  ASSERT_TRUE(all);
  // -1 stands for the topic that sets several points through its payload.
  EXPECT_EQ(all->point, -1);
  EXPECT_FALSE(one->badPoint);
  // A set topic whose level names no point is still a set request, to answer.
  for (const char* bad : {"032", "512", "600", "x", "-1", "1e2"}) {
    auto set = t.ParseSet(std::string("plant/io/line1/out/") + bad + "/set");
    ASSERT_TRUE(set) << bad;
    EXPECT_EQ(set->gateway, "line1");
    // The level is kept as written, so the answer on the error topic can quote it.
    EXPECT_EQ(set->badPoint, bad);
  }
  // These are not set requests at all: no final set, another prefix, an input, an empty level or
  // one level too many.
  for (const char* other : {"plant/io/line1/out/32", "plant/line1/out/3/set", "plant/io/line1/in/3/set",
                            "plant/io//out/3/set", "plant/io/line1/out//set", "plant/io/line1/out/3/4/set"})
    EXPECT_FALSE(t.ParseSet(other)) << other;
}

TEST(Discovery, SensorsForInputsSwitchesForOutputs) {
  GatewaySettings g;
  g.name = "line1";
  g.address = "127.0.0.1:10001";
  g.inputs = {0, 12};
  g.outputs = {32};
  HomeAssistantSettings ha;
  ha.discovery = true;
  // The space in the client name becomes an underscore in the topics. Inputs come before outputs,
  // which the indexes below rely on.
  const auto messages = DiscoveryMessages(ha, "tembrel mqtt", TopicMap("tembrel"), g);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].topic, "homeassistant/binary_sensor/tembrel_mqtt/line1_in_0/config");
  EXPECT_EQ(messages[2].topic, "homeassistant/switch/tembrel_mqtt/line1_out_32/config");
  std::set<std::string> ids;
  for (const MqttMessage& m : messages) {
    EXPECT_TRUE(m.retained);
    const json c = json::parse(m.payload);
    ids.insert(c["unique_id"]);
    // Mode all needs both topics online, so an entity is unavailable when either the bridge or its
    // gateway is.
    EXPECT_EQ(c["availability"], json::parse(R"([{"topic":"tembrel/bridge/state"},{"topic":"tembrel/line1/availability"}])"));
    EXPECT_EQ(c["availability_mode"], "all");
  }
  EXPECT_EQ(ids.size(), 3u);
  const json sensor = json::parse(messages[1].payload);
  EXPECT_EQ(sensor["state_topic"], "tembrel/line1/in/12");
  const json sw = json::parse(messages[2].payload);
  EXPECT_EQ(sw["command_topic"], "tembrel/line1/out/32/set");
  EXPECT_EQ(sw["state_topic"], "tembrel/line1/out/32");
  EXPECT_EQ(sw["retain"], false);  // its commands must never be retained
}

}  // namespace
}  // namespace tembrel
