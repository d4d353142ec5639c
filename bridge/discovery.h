#pragma once
// Home Assistant discovery: a retained binary_sensor config for each configured
// input and a switch config for each configured output, available while both
// the bridge and the gateway say online.
#include <string>
#include <utility>
#include <vector>

#include "bridge_config.h"
#include "topic_map.h"

namespace tembrel {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// The discovery messages of one gateway; unique ids start with the client id.
std::vector<MqttMessage> DiscoveryMessages(const HomeAssistantSettings& settings, const std::string& clientId,
                                           const TopicMap& topics, const GatewaySettings& gateway);

// The topic on which Home Assistant announces itself ("online" after a start).
inline std::string HomeAssistantStatusTopic(const HomeAssistantSettings& s) { return s.prefix + "/status"; }

}  // namespace tembrel
