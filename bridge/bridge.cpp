/*
 * Relays between tembrel on the bus and an MQTT broker. Each configured gateway has a link that
 * reports opens, changes, failures and finished writes; these land in a cached record under mutex_
 * and go out as topics, mostly retained. The cache lets the full picture be sent again whenever
 * the broker becomes ready. In the other direction, write requests from the broker are checked
 * completely before they are queued on the gateway's link. Start and Stop fix the order in which
 * links, broker client, owner watch and event loop come and go, because their callbacks use one
 * another.
 */
#include "bridge.h"

#include "discovery.h"
#include "log.h"
#include "payloads.h"
#include "tembrel_names.h"

namespace tembrel {
namespace {

// The points must be sorted ascending; in an unsorted list the binary search can miss a configured
// output, and its write would be refused.
bool Contains(const std::vector<int>& points, int p) { return std::binary_search(points.begin(), points.end(), p); }

}  // namespace

// The topics are built from config_, as the parameter has already been moved from. All entries of
// gateways_ are made here and none is added or removed later. Two settings with the same name
// would share one entry, holding the later settings.
Bridge::Bridge(BridgeConfig config, std::shared_ptr<sdbus::IConnection> bus)
    : config_(std::move(config)), topics_(config_.mqtt.topicPrefix), bus_(std::move(bus)) {
  for (const GatewaySettings& s : config_.gateways) {
    Gateway& g = gateways_[s.name];
    g.settings = s;
  }
}

Bridge::~Bridge() { Stop(); }

bool Bridge::Start() {
  std::vector<std::string> filters;
  for (const auto& [name, g] : gateways_) {
    // The + stands for exactly one topic level, here the point number.
    filters.push_back(topics_.Prefix() + "/" + name + "/out/+/set");
    filters.push_back(topics_.OutSetAll(name));
    if (g.settings.heartbeatMs) filters.push_back(topics_.Heartbeat(name));
  }
  if (config_.homeAssistant.discovery) filters.push_back(HomeAssistantStatusTopic(config_.homeAssistant));
  // The links exist before the broker's handlers or the owner watch can call
  // them.
  for (auto& [name, g] : gateways_) g.link = std::make_unique<GatewayLink>(bus_, g.settings, *this);
  mqtt_ = std::make_unique<MqttClient>(config_.mqtt, config_.tls, topics_.BridgeState(), "offline", std::move(filters));
  // Online only once the write requests are subscribed: a consumer that sees
  // it may send them.
  mqtt_->OnReady([this] { BrokerReady(); });
  mqtt_->OnMessage([this](const MqttMessage& m) { Received(m); });
  // The fail-safe's lease is renewed only while the broker is there.
  mqtt_->OnLost([this] {
    // Stop resets the links while mqtt_ still exists, so a loss reported after that finds null
    // here.
    for (auto& [name, g] : gateways_)
      if (g.link) g.link->BrokerUp(false);
  });
  if (!mqtt_->Start()) {
    // Without a client Publish does nothing, and since started_ is still false, Stop returns at
    // once.
    mqtt_.reset();
    return false;
  }
  // The links start once the event loop runs (their calls wait for it).
  ownerWatch_ = client::WatchNameOwner(*bus_, contract::kBusName,
                                       [this](const std::string& newOwner) { NameOwnerChanged(newOwner); });
  bus_->enterEventLoopAsync();
  for (auto& [name, g] : gateways_) g.link->Start();
  started_ = true;
  return true;
}

// The links stop first, so the retained offline state is the last thing sent. They are destroyed
// only after the owner watch is gone and the event loop has ended, since NameOwnerChanged uses
// them without a null check. A second call, such as the destructor's, does nothing.
void Bridge::Stop() {
  if (!started_) return;
  started_ = false;
  for (auto& [name, g] : gateways_) g.link->Stop();
  mqtt_->Stop(MqttMessage{topics_.BridgeState(), "offline", true});
  ownerWatch_.reset();
  bus_->leaveEventLoop();
  for (auto& [name, g] : gateways_) g.link.reset();
  log::Info("stopped");
}

void Bridge::NameOwnerChanged(const std::string& newOwner) {
  log::Info(newOwner.empty() ? "tembrel left the bus" : "tembrel is " + newOwner);
  for (auto& [n, g] : gateways_) g.link->OwnerChanged(newOwner);
}

// --- from the broker ---

void Bridge::BrokerReady() {
  for (auto& [name, g] : gateways_)
    if (g.link) g.link->BrokerUp(true);
  // Held over the whole replay, so an update from a link cannot slip in between and then be
  // overwritten at the broker by an older cached value.
  std::lock_guard lock(mutex_);
  Publish(topics_.BridgeState(), "online", true);
  for (const auto& [name, g] : gateways_) PublishAll(g);
  if (config_.homeAssistant.discovery) PublishDiscovery();
}

void Bridge::Received(const MqttMessage& message) {
  if (config_.homeAssistant.discovery && message.topic == HomeAssistantStatusTopic(config_.homeAssistant)) {
    if (message.payload == "online") {
      std::lock_guard lock(mutex_);
      PublishDiscovery();
    }
    return;
  }
  const auto set = topics_.ParseSet(message.topic);
  if (!set) {
    // A retained heartbeat is an old one: it says nothing of the controller now.
    for (auto& [name, g] : gateways_)
      if (g.settings.heartbeatMs && message.topic == topics_.Heartbeat(name) && !message.retained) g.link->Heartbeat();
    return;
  }
  std::lock_guard lock(mutex_);
  Gateway* g = Find(set->gateway);
  // A request for an unknown gateway is dropped without an error message.
  if (!g) return;
  if (message.retained) {
    // A stale retained command must never switch an output.
    log::Warning(set->gateway + ": ignored a retained write request on " + message.topic);
    return;
  }
  // A request is taken whole or not at all: if an object names points 3 and 9 and only 3 is a
  // configured output, the sender gets an error for 9 and 3 is not written either.
  WriteRequest request{message.topic, message.payload, {}};
  auto answer = [&](const std::string& problem) {
    Publish(topics_.Error(set->gateway), payload::Error(message.topic, message.payload, problem), false);
  };
  if (set->badPoint) return answer("'" + *set->badPoint + "' is not a point: 0 to 511, without leading zeros");
  if (set->point >= 0) {
    const auto on = payload::ParseSetValue(message.payload);
    if (!on) return answer("the value is not 0, 1, on or off");
    request.points[set->point] = *on;
  } else {
    auto points = payload::ParseSetObject(message.payload);
    if (!points) return answer("not a JSON object of points 0-511 and values 0 or 1");
    request.points = std::move(*points);
  }
  for (const auto& [p, on] : request.points)
    if (!Contains(g->settings.outputs, p)) return answer("point " + std::to_string(p) + " is not a configured output");
  // This runs with mutex_ held, which Written and WriteFailed also take, so Enqueue must not
  // report back from inside the call.
  g->link->Enqueue(std::move(request));
}

// --- from tembrel ---

void Bridge::Opened(const std::string& gateway, const GatewayInfo& info, uint64_t sequence, int32_t state,
                    const std::vector<uint8_t>& inputs, const std::map<int, bool>& outputs) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  g->open = true;
  g->scanning = true;
  g->info = info;
  // Taken even when lower than the last one, so a reopened gateway that counts from the start
  // again is not treated as stale.
  g->sequence = sequence;
  g->state = state;
  g->inputs = inputs;
  g->outputs = outputs;
  PublishAll(*g);
}

void Bridge::Closed(const std::string& gateway, const std::string& why) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  // The cached values stay; only the availability tells consumers that they are old.
  g->open = false;
  log::Warning(gateway + ": " + why);
  PublishAvailability(*g);
}

void Bridge::InputsChanged(const std::string& gateway, uint64_t sequence, const std::vector<uint8_t>& inputs) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  // Inputs and state share one sequence: after 8, a late 7 is dropped whichever kind it is, while
  // another 8 still passes.
  if (sequence < g->sequence) return;
  g->sequence = sequence;
  std::optional<std::vector<uint8_t>> previous = std::move(g->inputs);
  g->inputs = inputs;
  PublishImage(*g, previous ? &*previous : nullptr);
}

void Bridge::StateChanged(const std::string& gateway, uint64_t sequence, int32_t state) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  if (sequence < g->sequence) return;
  g->sequence = sequence;
  g->state = state;
  Publish(topics_.State(gateway), payload::State(state), true);
}

void Bridge::ScanFailed(const std::string& gateway, const std::string& description) {
  log::Warning(gateway + ": scan failed: " + description);
}

void Bridge::Unavailable(const std::string& gateway) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  log::Warning(gateway + ": scans failed for " + std::to_string(g->settings.offlineAfterMs) + " ms: offline");
  g->scanning = false;
  PublishAvailability(*g);
}

void Bridge::ScanRestored(const std::string& gateway) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  log::Info(gateway + ": scan restored");
  if (g->scanning) return;  // never offline for it
  g->scanning = true;
  PublishAvailability(*g);
}

void Bridge::Written(const std::string& gateway, const std::map<int, bool>& points) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  for (const auto& [p, on] : points) {
    // Outputs are published here and not on request, so their topics follow what the link reports
    // as written.
    g->outputs[p] = on;
    Publish(topics_.Out(gateway, p), payload::Bit(on), true);
  }
}

void Bridge::WriteFailed(const std::string& gateway, const WriteRequest& request, const std::string& description) {
  std::lock_guard lock(mutex_);
  Publish(topics_.Error(gateway), payload::Error(request.topic, request.payload, description), false);
}

void Bridge::Safety(const std::string& gateway, const client::SafetyState& safety) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  // The finished text is kept, so PublishAll can send it again unchanged.
  g->safety = payload::Safety(safety.tripped, safety.reason, safety.trips, safety.owner);
  Publish(topics_.Safety(gateway), *g->safety, true);
}

void Bridge::Statistics(const std::string& gateway, const std::map<std::string, uint64_t>& values) {
  std::lock_guard lock(mutex_);
  Gateway* g = Find(gateway);
  g->stats = payload::Statistics(values);
  Publish(topics_.Stats(gateway), *g->stats, true);
}

// --- publishing, with mutex_ held ---

Bridge::Gateway* Bridge::Find(const std::string& name) {
  // Received handles null for an unknown name; the link callbacks do not, so they must pass a
  // configured gateway's name.
  auto it = gateways_.find(name);
  return it == gateways_.end() ? nullptr : &it->second;
}

void Bridge::Publish(const std::string& topic, const std::string& payload, bool retained) {
  if (mqtt_) mqtt_->Publish(topic, payload, retained);
}

void Bridge::PublishAvailability(const Gateway& g) {
  // Both flags are needed: an open gateway whose scans have failed too long is offline as well.
  Publish(topics_.Availability(g.settings.name), g.open && g.scanning ? "online" : "offline", true);
}

// Needs g.inputs to be set. The whole image goes out every time; single points only when they
// differ from previous, or all configured inputs when it is null.
void Bridge::PublishImage(const Gateway& g, const std::vector<uint8_t>* previous) {
  const std::string& name = g.settings.name;
  Publish(topics_.Inputs(name), payload::Inputs(g.sequence, *g.inputs), true);
  for (int p : g.settings.inputs) {
    const bool on = payload::PointOf(*g.inputs, p);
    if (!previous || payload::PointOf(*previous, p) != on) Publish(topics_.In(name, p), payload::Bit(on), true);
  }
}

void Bridge::PublishAll(const Gateway& g) {
  const std::string& name = g.settings.name;
  if (g.info)
    Publish(topics_.Info(name), payload::Info(g.info->address, g.info->allocation, g.info->ioCount, g.info->version),
            true);
  if (g.state) Publish(topics_.State(name), payload::State(*g.state), true);
  if (g.inputs) PublishImage(g, nullptr);
  for (const auto& [p, on] : g.outputs) Publish(topics_.Out(name, p), payload::Bit(on), true);
  if (g.safety) Publish(topics_.Safety(name), *g.safety, true);
  if (g.stats) Publish(topics_.Stats(name), *g.stats, true);
  // Availability comes last, so the values are sent before the word that they are current. A
  // gateway not yet opened is reported offline.
  PublishAvailability(g);
}

void Bridge::PublishDiscovery() {
  for (const GatewaySettings& s : config_.gateways)
    for (const MqttMessage& m : DiscoveryMessages(config_.homeAssistant, config_.mqtt.clientId, topics_, s))
      Publish(m.topic, m.payload, m.retained);
}

}  // namespace tembrel
