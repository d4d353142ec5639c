/*
 * Builds the retained configuration messages that make one gateway's points appear in Home
 * Assistant. The client id, cleaned by IdText, becomes the node that starts every id, and a shared
 * set of fields is extended per point: inputs become binary sensors, outputs switches. The topics
 * come from TopicMap, so they match those the bridge itself uses.
 */
#include "discovery.h"

#include <nlohmann/json.hpp>

namespace tembrel {
namespace {

// Discovery node and object ids take [a-zA-Z0-9_-] only.
std::string IdText(const std::string& s) {
  // "my bridge.1" becomes "my_bridge_1". Client ids that differ just in replaced characters end up
  // with the same ids.
  std::string out;
  for (unsigned char c : s)
    out += (std::isalnum(c) || c == '_' || c == '-') ? char(c) : '_';
  return out;
}

}  // namespace

std::vector<MqttMessage> DiscoveryMessages(const HomeAssistantSettings& settings, const std::string& clientId,
                                           const TopicMap& topics, const GatewaySettings& gateway) {
  const std::string node = IdText(clientId);
  const nlohmann::ordered_json device = {{"identifiers", {node + "_" + gateway.name}},
                                 {"name", gateway.name},
                                 {"model", "Qel-IO LAN gateway " + gateway.address},
                                 {"manufacturer", "tembrel-mqtt"}};
  // The doubled braces make each element an object with a topic key. With the mode "all" below, an
  // entity is available while both topics say online.
  const nlohmann::ordered_json availability = nlohmann::ordered_json::array(
      {{{"topic", topics.BridgeState()}}, {{"topic", topics.Availability(gateway.name)}}});
  // The object id already carries the gateway's name, so client id "tembrel-mqtt" and input 3 of
  // gw1 give "tembrel-mqtt_gw1_in_3".
  auto common = [&](const std::string& object, const std::string& name) {
    return nlohmann::ordered_json{{"name", name},
                          {"unique_id", node + "_" + object},
                          {"object_id", node + "_" + object},
                          {"device", device},
                          {"availability", availability},
                          {"availability_mode", "all"},
                          {"payload_available", "online"},
                          {"payload_not_available", "offline"},
                          {"qos", 1}};
  };
  std::vector<MqttMessage> messages;
  for (int p : gateway.inputs) {
    const std::string object = gateway.name + "_in_" + std::to_string(p);
    nlohmann::ordered_json c = common(object, "in " + std::to_string(p));
    c["state_topic"] = topics.In(gateway.name, p);
    c["payload_on"] = "1";
    c["payload_off"] = "0";
    messages.push_back({settings.prefix + "/binary_sensor/" + node + "/" + object + "/config", c.dump(), true});
  }
  for (int p : gateway.outputs) {
    const std::string object = gateway.name + "_out_" + std::to_string(p);
    nlohmann::ordered_json c = common(object, "out " + std::to_string(p));
    c["state_topic"] = topics.Out(gateway.name, p);
    c["command_topic"] = topics.OutSet(gateway.name, p);
    c["payload_on"] = "1";
    c["payload_off"] = "0";
    c["state_on"] = "1";
    c["state_off"] = "0";
    // The switch shows what the state topic reports, not what was last asked for.
    c["optimistic"] = false;
    // A retained command would be delivered again at each new subscription and repeat an old
    // write.
    c["retain"] = false;
    messages.push_back({settings.prefix + "/switch/" + node + "/" + object + "/config", c.dump(), true});
  }
  return messages;
}

}  // namespace tembrel
