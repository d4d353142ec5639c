#pragma once
// One connection to the broker through libmosquitto's threaded loop: the will
// is set before every connect, libmosquitto reconnects with back-off, and the
// handlers run on its network thread. Publishing is safe from any thread.
// After every connect the filters are subscribed in one request; the client
// is ready once the broker has acknowledged them, so that nothing sent to
// those filters after the ready handler's first publish can be missed.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "discovery.h"

struct mosquitto;
struct mosquitto_message;

namespace tembrel {

class MqttClient {
 public:
  using ReadyHandler = std::function<void()>;
  using MessageHandler = std::function<void(const MqttMessage&)>;

  // The will: willTopic, payload willPayload, retained, QoS 1. filters are
  // subscribed (QoS 1) after every connect.
  MqttClient(const MqttSettings& mqtt, const std::optional<TlsSettings>& tls, const std::string& willTopic,
             const std::string& willPayload, std::vector<std::string> filters);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Called after every successful connect once the broker acknowledged the
  // filters.
  void OnReady(ReadyHandler handler) { onReady_ = std::move(handler); }
  void OnMessage(MessageHandler handler) { onMessage_ = std::move(handler); }
  // Called when a connection ends (libmosquitto then reconnects).
  void OnLost(ReadyHandler handler) { onLost_ = std::move(handler); }

  // Starts connecting in the background; false (and a log line) when the
  // settings are refused by the library.
  bool Start();
  // Publishes finalMessage (if given), disconnects cleanly (no will) and
  // stops the network thread.
  void Stop(const std::optional<MqttMessage>& finalMessage = std::nullopt);

  // QoS 1. False when the library refused it (not connected, out of memory).
  bool Publish(const std::string& topic, const std::string& payload, bool retained);

 private:
  static void Connected(mosquitto*, void* self, int rc);
  static void Subscribed(mosquitto*, void* self, int mid, int count, const int* granted);
  static void Disconnected(mosquitto*, void* self, int rc);
  static void Received(mosquitto*, void* self, const mosquitto_message* message);

  MqttSettings mqtt_;
  std::optional<TlsSettings> tls_;
  std::string willTopic_;
  std::string willPayload_;
  std::vector<std::string> filters_;
  int subscribeMid_ = -1;  // network thread only: the request of this connect
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> started_ = false;
  ReadyHandler onReady_;
  MessageHandler onMessage_;
  ReadyHandler onLost_;
};

}  // namespace tembrel
