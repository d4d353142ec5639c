#pragma once
// The bridge: each configured gateway's image from tembrel on the broker's
// topics, and write requests from the broker to tembrel. Keeps the last image
// of every gateway, so that every (re)connect to the broker republishes all
// retained topics.
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "gateway_link.h"
#include "mqtt_client.h"
#include "topic_map.h"

namespace tembrel {

class Bridge : public GatewayEvents {
 public:
  // bus: a connection to the bus that offers tembrel, its event loop not yet
  // running.
  Bridge(BridgeConfig config, std::shared_ptr<sdbus::IConnection> bus);
  ~Bridge() override;  // Stop()

  // False when the broker settings were refused (nothing is left running).
  bool Start();
  // Releases the gateways, publishes bridge/state offline and disconnects.
  void Stop();

 private:
  struct Gateway {
    GatewaySettings settings;
    bool open = false;
    bool scanning = true;  // false from Unavailable to ScanRestored
    std::optional<GatewayInfo> info;
    std::optional<int32_t> state;
    std::optional<std::vector<uint8_t>> inputs;
    uint64_t sequence = 0;
    std::map<int, bool> outputs;  // as the gateway has them: written back at the open, or confirmed by Write
    std::optional<std::string> safety, stats;  // the last payloads, republished at every connect
    std::unique_ptr<GatewayLink> link;
  };

  // GatewayEvents
  void Opened(const std::string& gateway, const GatewayInfo& info, uint64_t sequence, int32_t state,
              const std::vector<uint8_t>& inputs, const std::map<int, bool>& outputs) override;
  void Closed(const std::string& gateway, const std::string& why) override;
  void InputsChanged(const std::string& gateway, uint64_t sequence, const std::vector<uint8_t>& inputs) override;
  void StateChanged(const std::string& gateway, uint64_t sequence, int32_t state) override;
  void ScanFailed(const std::string& gateway, const std::string& description) override;
  void Unavailable(const std::string& gateway) override;
  void ScanRestored(const std::string& gateway) override;
  void Written(const std::string& gateway, const std::map<int, bool>& points) override;
  void WriteFailed(const std::string& gateway, const WriteRequest& request, const std::string& description) override;
  void Safety(const std::string& gateway, const client::SafetyState& safety) override;
  void Statistics(const std::string& gateway, const std::map<std::string, uint64_t>& values) override;

  void BrokerReady();
  void Received(const MqttMessage& message);
  void NameOwnerChanged(const std::string& newOwner);

  // With mutex_ held.
  Gateway* Find(const std::string& name);
  void PublishAvailability(const Gateway& g);
  void PublishImage(const Gateway& g, const std::vector<uint8_t>* previous);
  void PublishAll(const Gateway& g);
  void PublishDiscovery();
  void Publish(const std::string& topic, const std::string& payload, bool retained);

  BridgeConfig config_;
  TopicMap topics_;
  std::shared_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<MqttClient> mqtt_;
  sdbus::Slot ownerWatch_;
  std::mutex mutex_;
  std::map<std::string, Gateway> gateways_;
  bool started_ = false;
};

}  // namespace tembrel
