/*
 * Gives a test its own view of the broker's traffic. The constructor registers the callbacks,
 * begins an asynchronous connect and starts libmosquitto's network thread; the callbacks on that
 * thread then subscribe and record, while the test thread polls the record. One mutex guards what
 * both threads touch: the connection flag, the subscription count, the message list and the hook.
 * The constructor returns before the connection exists, so a test calls WaitReady before it relies
 * on receiving anything.
 */
#pragma once
// A test's own MQTT client (libmosquitto, threaded loop): records every
// message on its subscriptions and publishes requests.
#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wait_until.h"

namespace tembrel::test {

struct ProbeMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::chrono::steady_clock::time_point at;
};

class MqttProbe {
 public:
  struct Login {
    std::string username, password;
    std::string caFile;  // TLS when set
  };

  explicit MqttProbe(int port, std::vector<std::string> filters = {"#"}, const Login& login = {})
      : filters_(std::move(filters)) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!login.username.empty()) mosquitto_username_pw_set(mosq_, login.username.c_str(), login.password.c_str());
    if (!login.caFile.empty()) mosquitto_tls_set(mosq_, login.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    // The callbacks are plain C function pointers and capture nothing; they reach the object
    // through the this pointer given to mosquitto_new.
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      auto* p = static_cast<MqttProbe*>(self);
      if (rc != 0) return;
      // Each filter gets its own subscribe call and so its own acknowledgement, which is what lets
      // WaitReady compare the count with filters_.size().
      for (const std::string& f : p->filters_) mosquitto_subscribe(m, nullptr, f.c_str(), 1);
      std::lock_guard lock(p->mutex_);
      p->connected_ = true;
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* p = static_cast<MqttProbe*>(self);
      std::lock_guard lock(p->mutex_);
      ++p->subscribed_;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* p = static_cast<MqttProbe*>(self);
      // Copied by length, because a payload may contain zero bytes and libmosquitto frees the
      // message after the callback.
      ProbeMessage pm{m->topic, std::string(static_cast<const char*>(m->payload), size_t(m->payloadlen)), m->retain,
                      std::chrono::steady_clock::now()};
      std::function<void(const ProbeMessage&)> hook;
      {
        std::lock_guard lock(p->mutex_);
        p->messages_.push_back(pm);
        // The hook is copied under the lock and run after it is released, so it may call
        // Messages() or Last() without deadlocking on the mutex.
        hook = p->hook_;
      }
      if (hook) hook(pm);
    });
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~MqttProbe() {
    // Disconnecting first lets the network thread end by itself; loop_stop without force joins it,
    // and only then is it sound to destroy the handle.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  // Connected and every filter subscribed.
  bool WaitReady(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return WaitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return connected_ && subscribed_ >= filters_.size();
        },
        deadline);
  }

  // Called on the probe's network thread for each message (timing).
  void OnMessage(std::function<void(const ProbeMessage&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  bool Publish(const std::string& topic, const std::string& payload, bool retained = false) {
    // QoS 1; success means that the library took the message, not that the broker has acknowledged
    // it.
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, retained) ==
           MOSQ_ERR_SUCCESS;
  }

  std::vector<ProbeMessage> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }
  // The messages on one topic, in order.
  std::vector<ProbeMessage> On(const std::string& topic) const {
    std::vector<ProbeMessage> out;
    for (const ProbeMessage& m : Messages())
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // The last payload seen on the topic.
  std::optional<std::string> Last(const std::string& topic) const {
    const auto on = On(topic);
    if (on.empty()) return std::nullopt;
    return on.back().payload;
  }
  // Waits until the last payload on the topic is this one.
  bool WaitFor(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    // An empty optional equals no string, so a topic without messages keeps waiting even when the
    // expected payload is empty.
    return WaitUntil([&] { return Last(topic) == payload; }, deadline);
  }

 private:
  std::vector<std::string> filters_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  bool connected_ = false;
  size_t subscribed_ = 0;
  std::vector<ProbeMessage> messages_;
  std::function<void(const ProbeMessage&)> hook_;
};

}  // namespace tembrel::test
