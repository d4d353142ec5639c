/*
 * Keeps one MQTT connection on mosquitto's network thread and passes its C callbacks on to the
 * hooks onReady_, onLost_ and onMessage_. Start applies will, login and TLS before it connects;
 * from then on the library reconnects by itself. Each accepted connect runs Connected, which
 * subscribes, then Subscribed, which reports ready. The hooks run on the network thread and are
 * read without a lock, so they have to be in place before Start.
 */
#include "mqtt_client.h"

#include <mosquitto.h>

#include <mutex>

#include "log.h"

namespace tembrel {
namespace {

constexpr int kKeepAliveSeconds = 30;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// mosquitto takes null as "not given", but an empty string as a file name. The pointer lives only
// as long as s.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

MqttClient::MqttClient(const MqttSettings& mqtt, const std::optional<TlsSettings>& tls, const std::string& willTopic,
                       const std::string& willPayload, std::vector<std::string> filters)
    : mqtt_(mqtt), tls_(tls), willTopic_(willTopic), willPayload_(willPayload), filters_(std::move(filters)) {
  InitLibrary();
  // The clean session (true) leaves no subscriptions at the broker, hence the subscribe at every
  // connect. Callbacks get `this` back as self.
  mosq_ = mosquitto_new(mqtt_.clientId.c_str(), true, this);
}

MqttClient::~MqttClient() {
  Stop();
  if (mosq_) mosquitto_destroy(mosq_);
}

bool MqttClient::Start() {
  if (!mosq_) {
    log::Error("mqtt: cannot create the client");
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::Connected);
  mosquitto_subscribe_callback_set(mosq_, &MqttClient::Subscribed);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::Disconnected);
  mosquitto_message_callback_set(mosq_, &MqttClient::Received);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Retained topics are republished after every connect; messages queued
  // while disconnected need no bound beyond that.
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  // The will travels in the connect packet, so it must be set before connecting.
  int rc = mosquitto_will_set(mosq_, willTopic_.c_str(), int(willPayload_.size()), willPayload_.data(), 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !mqtt_.username.empty())
    rc = mosquitto_username_pw_set(mosq_, mqtt_.username.c_str(), mqtt_.password ? mqtt_.password->c_str() : nullptr);
  if (rc == MOSQ_ERR_SUCCESS && tls_) {
    // TLS needs a CA file or directory; without a file the system's directory serves.
    const char* caPath = tls_->caFile.empty() ? "/etc/ssl/certs" : nullptr;
    rc = mosquitto_tls_set(mosq_, OrNull(tls_->caFile), caPath, OrNull(tls_->certFile), OrNull(tls_->keyFile), nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    log::Error(std::string("mqtt: settings refused: ") + mosquitto_strerror(rc));
    return false;
  }
  log::Info("mqtt: connecting to " + mqtt_.host + ":" + std::to_string(mqtt_.port) + " as " + mqtt_.clientId +
            (tls_ ? " over TLS" : ""));
  rc = mosquitto_connect_async(mosq_, mqtt_.host.c_str(), mqtt_.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS)
    // The network thread keeps trying (an unreachable broker, a name that
    // does not resolve yet).
    log::Warning(std::string("mqtt: connect: ") + mosquitto_strerror(rc) + "; retrying");
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    log::Error(std::string("mqtt: cannot start the network thread: ") + mosquitto_strerror(rc));
    return false;
  }
  started_ = true;
  // True means the network thread runs, not that the broker has answered.
  return true;
}

void MqttClient::Stop(const std::optional<MqttMessage>& finalMessage) {
  if (!started_) return;
  started_ = false;
  // A clean disconnect makes the broker discard the will, so a farewell must be published before
  // it.
  if (finalMessage) Publish(finalMessage->topic, finalMessage->payload, finalMessage->retained);
  mosquitto_disconnect(mosq_);
  // Unforced, this waits for the thread to end, which it does only because the disconnect was
  // requested first.
  mosquitto_loop_stop(mosq_, false);
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, bool retained) {
  // QoS 1 with an explicit length, so zero bytes survive; an empty retained payload clears the
  // topic.
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, retained);
  return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::Connected(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    log::Warning(std::string("mqtt: connection refused: ") + mosquitto_connack_string(rc));
    return;
  }
  log::Info("mqtt: connected to " + c->mqtt_.host + ":" + std::to_string(c->mqtt_.port));
  c->subscribeMid_ = -1;
  // Without filters no subscribe answer would come, so the client is ready now.
  if (c->filters_.empty()) {
    if (c->onReady_) c->onReady_();
    return;
  }
  std::vector<char*> filters;
  for (std::string& f : c->filters_) filters.push_back(f.data());
  // One packet carries all filters, so a single answer covers them.
  const int rc2 = mosquitto_subscribe_multiple(c->mosq_, &c->subscribeMid_, int(filters.size()), filters.data(), 1, 0,
                                               nullptr);
  // Only a connection already lost again refuses it; the next connect retries.
  if (rc2 != MOSQ_ERR_SUCCESS) log::Warning(std::string("mqtt: subscribe: ") + mosquitto_strerror(rc2));
}

void MqttClient::Subscribed(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* c = static_cast<MqttClient*>(self);
  if (mid != c->subscribeMid_) return;
  c->subscribeMid_ = -1;
  // Codes come in filter order: 0 to 2 is the granted QoS, 128 a refusal. With 1, 128 only the
  // second filter is warned about, and onReady_ still runs.
  for (int i = 0; i < count && i < int(c->filters_.size()); ++i)
    if (granted[i] > 2) log::Warning("mqtt: the broker refused the subscription to " + c->filters_[size_t(i)]);
  if (c->onReady_) c->onReady_();
}

void MqttClient::Disconnected(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  // rc is 0 after a requested disconnect; onLost_ runs either way.
  if (rc != 0 && c->started_) log::Warning(std::string("mqtt: connection lost: ") + mosquitto_strerror(rc) + "; reconnecting");
  if (c->onLost_) c->onLost_();
}

void MqttClient::Received(mosquitto*, void* self, const mosquitto_message* message) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->onMessage_ || !message->topic) return;
  // The library frees its message after the callback, so the contents are copied.
  MqttMessage m;
  m.topic = message->topic;
  if (message->payload && message->payloadlen > 0)
    m.payload.assign(static_cast<const char*>(message->payload), size_t(message->payloadlen));
  m.retained = message->retain;
  c->onMessage_(m);
}

}  // namespace tembrel
