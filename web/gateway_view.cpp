/*
 * Keeps one gateway open over D-Bus, caches its image, state and outputs, and passes changes on to
 * web streams. The worker in Run opens the gateway, closes it when the bus name's owner changes,
 * and retries failures. Signal handlers set up in Open update the cache under mutex_ and then
 * append event text to a log under eventsMutex_, which streams read through Listen and NextEvents.
 * Reads, writes and arming calls go to the gateway with mutex_ released, because the handlers need
 * it.
 */
#include "gateway_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "payloads.h"
#include "tembrel_names.h"

namespace tembrel {
namespace {

using Json = nlohmann::json;
constexpr size_t kLogSize = 4096;  // events; a stream further behind is dropped
// Opening again after a failure: soon at first, then less often.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kMaxRetry = std::chrono::seconds(2);

// Two lowercase digits per byte, first byte first: {0x0a, 0xff} gives "0aff".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The payload is JSON text; parsing it lets it nest as a value instead of a quoted string.
Json StateJson(int32_t state) { return Json::parse(payload::State(state)); }

// Stays on one line, which the "data:" line of an event needs. Invalid UTF-8, say in an error
// description, is replaced instead of making dump throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

GatewayView::GatewayView(std::shared_ptr<sdbus::IConnection> bus, WebGateway settings)
    : bus_(std::move(bus)), settings_(std::move(settings)) {
  // Started in the body, when all the members Run uses exist. The constructor does not wait for
  // the gateway to open.
  worker_ = std::thread([this] { Run(); });
}

// Each flag is set under the mutex its waiters use, so none can miss it between testing and
// sleeping. The worker is joined before the members are reset, since it also moves and replaces
// them; the subscription goes before the gateway it was made from.
GatewayView::~GatewayView() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(eventsMutex_);
    eventsClosed_ = true;
  }
  eventsWake_.notify_all();
  wake_.notify_all();
  worker_.join();
  subscription_.reset();
  gateway_.reset();
}

// Each pass does one of three things: closes a gateway whose process is gone, tries to open a
// missing one, or sleeps until woken. Close and Open lock mutex_ themselves, so it must be
// released around them.
void GatewayView::Run() {
  auto retry = kFirstRetry;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (reopen_ && gateway_) {
      lock.unlock();
      Close("tembrel's bus name changed owner");
      lock.lock();
      continue;
    }
    if (!gateway_) {
      // Cleared before the attempt, so that an owner change during a failing Open sets it again
      // and the wait below ends at once.
      reopen_ = false;
      lock.unlock();
      const bool open = Open();
      lock.lock();
      if (open) {
        retry = kFirstRetry;
        // The owner may have changed while opening; only a change away from
        // the process the view opened on counts.
        reopen_ = ownerKnown_ && owner_ != gateway_->Server();
        continue;
      }
      // The delays run 100, 200, 400, 800, 1600 and then 2000 ms until an Open succeeds. A new
      // owner cuts the current one short.
      wake_.wait_for(lock, retry, [this] { return stopping_ || reopen_; });
      retry = std::min<std::chrono::milliseconds>(retry * 2, kMaxRetry);
      continue;
    }
    wake_.wait(lock, [this] { return stopping_ || reopen_; });
  }
}

void GatewayView::OwnerChanged(const std::string& newOwner) {
  {
    std::lock_guard lock(mutex_);
    owner_ = newOwner;
    ownerKnown_ = true;
    // The view is already on this process, for instance when the announcement arrives after Open
    // finished, so nothing needs reopening.
    if (gateway_ && gateway_->Server() == newOwner) return;
    reopen_ = true;
  }
  wake_.notify_all();
}

void GatewayView::Close(const std::string& why) {
  // The subscription first, so that no late signal of the old process
  // lands after the state below is cleared; its Unsubscribe goes to a
  // process that may be gone (errors dropped), without the lock.
  std::unique_ptr<client::Subscription> subscription;
  {
    std::lock_guard lock(mutex_);
    subscription = std::move(subscription_);
  }
  subscription.reset();
  // Moved out under the lock and released after it. A request still running on its own copy keeps
  // the object alive until it returns.
  std::shared_ptr<const client::Gateway> gateway;
  {
    std::lock_guard lock(mutex_);
    gateway = std::move(gateway_);
    // What the old process had is gone with it: its image, its arming.
    openError_ = why;
    scanOk_ = false;
    scanError_.clear();
    // Back to 0 and empty so that the next Open starts from the new process's numbers; a higher
    // old sequence would otherwise win the max there.
    sequence_ = 0;
    inputs_.clear();
    armedBy_.clear();
  }
  gateway.reset();  // its references go back the same way
  Publish("open", Dump({{"open", false}, {"reason", why}}));
}

// Works on local objects and stores them in the members only when reading, subscribing and Info
// have all succeeded. A ClientError therefore leaves gateway_ empty, with the reason in openError_
// for Summary and the 502 answers.
bool GatewayView::Open() {
  try {
    auto gateway = std::make_shared<const client::Gateway>(
        bus_, client::GatewayOptions{.address = settings_.address, .allocation = settings_.allocation,
                                     .timeoutMs = settings_.timeoutMs});
    const client::ImageState first = gateway->Read();
    client::SubscriptionHandlers on;
    // The cache changes before the event is logged, here and in the handlers below. A stream
    // joining between the two sees the change twice; in the opposite order it could miss it.
    on.inputsChanged = [this](const client::InputsChange& c) {
      {
        std::lock_guard lock(mutex_);
        sequence_ = c.sequence;
        inputs_ = c.inputs;
        scanOk_ = true;
      }
      Publish("inputs", Dump({{"sequence", c.sequence}, {"time_ns", c.timestampNs}, {"image", Hex(c.inputs)},
                              {"changed", Hex(c.changed)}}));
    };
    on.stateChanged = [this](uint64_t sequence, int32_t state) {
      {
        std::lock_guard lock(mutex_);
        sequence_ = sequence;
        state_ = state;
      }
      Publish("state", Dump({{"sequence", sequence}, {"state", StateJson(state)}}));
    };
    // The last image stays in place; scanOk_ alone makes Summary report the gateway as unavailable
    // while it is still open.
    on.scanFailed = [this](uint64_t sequence, const std::string& description) {
      {
        std::lock_guard lock(mutex_);
        scanOk_ = false;
        scanError_ = description;
      }
      Publish("scan_failed", Dump({{"sequence", sequence}, {"description", description}}));
    };
    on.scanRestored = [this](uint64_t sequence) {
      {
        std::lock_guard lock(mutex_);
        scanOk_ = true;
        scanError_.clear();
      }
      Publish("scan_restored", Dump({{"sequence", sequence}}));
    };
    on.safeStateEntered = [this](uint64_t sequence, const std::string& reason) {
      {
        std::lock_guard lock(mutex_);
        armedBy_.clear();  // the lease is gone with the safe state
        // The server sends no output image with this signal, so the configured safe values are
        // applied to the cached one. Point 10 is byte 1, bit 2, mask 0x04; points past the image
        // are skipped, as they are in Arm.
        for (const auto& [point, on] : settings_.safe) {
          if (size_t(point / 8) >= outputs_.size()) continue;
          if (on) outputs_[point / 8] |= uint8_t(1u << (point % 8));
          else outputs_[point / 8] &= uint8_t(~(1u << (point % 8)));
        }
      }
      Publish("safe_state", Dump({{"sequence", sequence}, {"tripped", true}, {"reason", reason}}));
    };
    // Does not restore armedBy_: a session has to arm again before it can write.
    on.safeStateCleared = [this](uint64_t sequence) {
      Publish("safe_state", Dump({{"sequence", sequence}, {"tripped", false}}));
    };
    auto subscription = gateway->Subscribe(settings_.periodMs, std::move(on));
    const uint32_t ioCount = gateway->Info().ioCount;
    std::string text;
    {
      std::lock_guard lock(mutex_);
      // A signal since the Read is newer than it.
      sequence_ = std::max(sequence_, first.sequence);
      state_ = first.state;
      // A handler may already have stored a newer image, since signals can arrive as soon as
      // Subscribe is called.
      if (inputs_.empty()) inputs_ = first.inputs;
      // One byte per 8 points, so 16 points give 2 bytes. This size later bounds the points that
      // WriteOutputs and Arm accept.
      outputs_.assign(ioCount / 8, 0);  // none confirmed on this process yet
      scanOk_ = true;
      openError_.clear();
      gateway_ = std::move(gateway);
      subscription_ = std::move(subscription);
      text = CurrentLocked();
    }
    // The streams open before learn the image and state as they are now.
    Publish("open", Dump({{"open", true}}));
    PublishText(text);
    return true;
  } catch (const client::ClientError& e) {
    std::lock_guard lock(mutex_);
    openError_ = e.what();
    return false;
  }
}

// Server-sent event framing: the blank line ends the event, so data must hold no line break of its
// own.
void GatewayView::Publish(const std::string& event, const std::string& data) {
  PublishText("event: " + event + "\ndata: " + data + "\n\n");
}

// Events carry no stored id: the last entry's is logEnd_ - 1 and the others count back from it.
// Dropping the oldest bounds the memory however slow a stream is.
void GatewayView::PublishText(const std::string& text) {
  {
    std::lock_guard lock(eventsMutex_);
    log_.push_back(text);
    if (log_.size() > kLogSize) log_.pop_front();
    ++logEnd_;
  }
  eventsWake_.notify_all();
}

EventListener GatewayView::Listen() {
  // Both locks: an event after the snapshot is in the log after the place.
  std::lock_guard lock(mutex_);
  // The only place that holds both mutexes, mutex_ first. Publishing with mutex_ held would have
  // to keep that order to avoid a deadlock.
  std::lock_guard events(eventsMutex_);
  return EventListener{logEnd_, CurrentLocked()};
}

// A new listener's pending snapshot is returned without waiting, followed by whatever was logged
// since. The listener itself is changed outside the lock, so each one must be used by one thread
// at a time.
bool GatewayView::NextEvents(EventListener& listener, std::string* text, std::chrono::milliseconds timeout) {
  text->clear();
  text->swap(listener.pending);
  std::unique_lock lock(eventsMutex_);
  if (text->empty())
    eventsWake_.wait_for(lock, timeout, [&] { return eventsClosed_ || listener.next < logEnd_; });
  if (eventsClosed_) return false;
  // With logEnd_ at 5000 and 4096 entries, the oldest id is 904: a listener at 904 gets
  // everything, while one at 903 has lost an event and is dropped.
  const uint64_t oldest = logEnd_ - log_.size();
  if (listener.next < oldest) return false;
  for (uint64_t id = listener.next; id < logEnd_; ++id) *text += log_[size_t(id - oldest)];
  listener.next = logEnd_;
  return true;
}

// Needs mutex_ held. It uses the same event names and fields as the live signals, so a page can
// handle both alike; "changed" is all zeros because nothing changed.
std::string GatewayView::CurrentLocked() const {
  return "event: inputs\ndata: " +
         Dump({{"sequence", sequence_}, {"time_ns", 0}, {"image", Hex(inputs_)},
               {"changed", Hex(std::vector<uint8_t>(inputs_.size()))}}) +
         "\n\nevent: state\ndata: " + Dump({{"sequence", sequence_}, {"state", StateJson(state_)}}) + "\n\n";
}

// Needs mutex_ held. "open" says only that there is a gateway, while "available" also requires the
// last scan to have worked. The error keys appear only when there is something to report.
std::string GatewayView::SummaryLocked() const {
  Json j = {{"name", settings_.name},
            {"address", settings_.address},
            {"available", gateway_ != nullptr && scanOk_},
            {"open", gateway_ != nullptr},
            {"sequence", sequence_},
            {"state", StateJson(state_)},
            {"writable", settings_.writable},
            {"lease_ms", settings_.leaseMs},
            {"period_ms", settings_.periodMs}};
  if (!openError_.empty()) j["error"] = openError_;
  if (!scanError_.empty()) j["scan_error"] = scanError_;
  return Dump(j);
}

std::string GatewayView::Summary() const {
  std::lock_guard lock(mutex_);
  return SummaryLocked();
}

// Fills in the cached part under the lock, then asks the server. A closed gateway gets the cached
// part alone; if a call fails midway, the sections already filled stay and "error" is added.
std::string GatewayView::Detail() const {
  std::unique_lock lock(mutex_);
  Json j = Json::parse(SummaryLocked());
  j["inputs"] = {{"sequence", sequence_}, {"image", Hex(inputs_)}};
  j["outputs"] = {{"image", Hex(outputs_)}};
  j["armed_here"] = !armedBy_.empty();
  Json names = Json::array();
  for (const contract::EnumMember& b : contract::kQelStateMembers)
    if (b.value != 0) names.push_back({{"name", b.name}, {"value", b.value}});
  j["state_names"] = names;
  if (!gateway_) return Dump(j);
  const std::shared_ptr<const client::Gateway> gateway = gateway_;
  const client::Gateway& g = *gateway;
  lock.unlock();  // bus calls without the lock: the signals take it
  try {
    const client::ConnectionInfo info = g.Info();
    j["info"] = {{"address", info.address}, {"allocation", info.allocation}, {"ioCount", info.ioCount},
                 {"holders", info.holders}, {"subscribers", info.subscribers}};
    const client::SafetyState s = g.Comm().Safety();
    j["safety"] = {{"armed", !s.owner.empty()}, {"lease_ms", s.leaseMs},   {"remaining_ms", s.remainingMs},
                   {"tripped", s.tripped},      {"trips", s.trips},        {"reason", s.reason},
                   {"exclusive", (s.flags & client::kSafeExclusive) != 0}};
    Json counters = Json::object();
    // The list covers the server's connections, so this gateway's is picked out by the address
    // Info gave.
    for (const client::ConnectionStatistics& c : client::Manager(g.Bus(), g.Server()).ListStatistics())
      if (c.address == info.address)
        for (const auto& [name, value] : c.values) counters[name] = value;
    j["counters"] = counters;
  } catch (const client::ClientError& e) {
    j["error"] = e.what();
  }
  return Dump(j);
}

WebAnswer GatewayView::Failed(const client::ClientError& e) {
  return {502, Dump({{"error", e.what()}})};
}

// All points are checked before the write, so one refused point means nothing is written. The
// first check needs no lock because settings_ does not change after construction, but it does need
// settings_.writable sorted.
WebAnswer GatewayView::WriteOutputs(const std::string& session, const std::map<int, bool>& points) {
  for (const auto& [point, on] : points)
    if (!std::binary_search(settings_.writable.begin(), settings_.writable.end(), point))
      return {403, Dump({{"error", "point " + std::to_string(point) + " is not writable"}, {"point", point}})};
  std::unique_lock lock(mutex_);
  if (!gateway_) return {502, Dump({{"error", openError_.empty() ? "not open" : openError_}})};
  if (armedBy_.empty() || armedBy_ != session)
    return {409, Dump({{"error", "this session has not armed the gateway"}})};
  const size_t bytes = outputs_.size();
  std::vector<uint8_t> values(bytes), mask(bytes);
  for (const auto& [point, on] : points) {
    if (size_t(point / 8) >= bytes)
      return {403, Dump({{"error", "point " + std::to_string(point) + " is beyond the gateway's points"},
                         {"point", point}})};
    // With 2 bytes, point 3 on and point 9 off give mask 08 02 and values 08 00. The mask is what
    // separates switching a point off from leaving it alone.
    mask[point / 8] |= uint8_t(1u << (point % 8));
    if (on) values[point / 8] |= uint8_t(1u << (point % 8));
  }
  const std::shared_ptr<const client::Gateway> gateway = gateway_;
  const client::Gateway& g = *gateway;
  lock.unlock();
  try {
    const uint64_t sequence = g.Write(values, mask);
    lock.lock();
    // Updated only once Write has succeeded. An old byte 0x0f with mask 0x81 and value 0x80
    // becomes 0x0e | 0x80 = 0x8e. The second bound is there because a reopening during the call
    // may have changed the size of outputs_.
    for (size_t i = 0; i < bytes && i < outputs_.size(); ++i)
      outputs_[i] = uint8_t((outputs_[i] & ~mask[i]) | (values[i] & mask[i]));
    const std::string image = Hex(outputs_);
    lock.unlock();
    Publish("outputs", Dump({{"sequence", sequence}, {"image", image}}));
    return {200, Dump({{"sequence", sequence}, {"outputs", {{"image", image}}}})};
  } catch (const client::ClientError& e) {
    return Failed(e);
  }
}

// The session already holding the gateway may arm again, for instance with another lease; a
// different one gets 409. Without leaseMs the configured lease applies.
WebAnswer GatewayView::Arm(const std::string& session, std::optional<uint32_t> leaseMs) {
  std::unique_lock lock(mutex_);
  if (!gateway_) return {502, Dump({{"error", openError_.empty() ? "not open" : openError_}})};
  if (!armedBy_.empty() && armedBy_ != session) return {409, Dump({{"error", "another session holds the gateway"}})};
  const size_t bytes = outputs_.size();
  std::vector<uint8_t> values(bytes), mask(bytes);
  for (const auto& [point, on] : settings_.safe) {
    if (size_t(point / 8) >= bytes) continue;
    mask[point / 8] |= uint8_t(1u << (point % 8));
    if (on) values[point / 8] |= uint8_t(1u << (point % 8));
  }
  const std::shared_ptr<const client::Gateway> gateway = gateway_;
  const client::Gateway& g = *gateway;
  lock.unlock();
  try {
    g.Comm().Arm(leaseMs.value_or(settings_.leaseMs), values, mask, client::kSafeExclusive);
  } catch (const client::ClientError& e) {
    return Failed(e);
  }
  lock.lock();
  // Reached only after the server accepted the arming, so a failed call gives the session no right
  // to write.
  armedBy_ = session;
  return {200, Dump({{"armed", true}, {"lease_ms", leaseMs.value_or(settings_.leaseMs)}})};
}

WebAnswer GatewayView::Kick(const std::string& session) {
  std::unique_lock lock(mutex_);
  if (!gateway_ || armedBy_.empty() || armedBy_ != session) return NotArmed();
  return CallUnlocked(lock, [](const client::CommObject& comm) { comm.Kick(); });
}

WebAnswer GatewayView::Disarm(const std::string& session) {
  std::unique_lock lock(mutex_);
  if (!gateway_ || armedBy_.empty() || armedBy_ != session) return NotArmed();
  // Given up before the call, so the session must arm again even if Disarm itself answers 502.
  armedBy_.clear();
  return CallUnlocked(lock, [](const client::CommObject& comm) { comm.Disarm(); });
}

// Requires no armed session, since safeStateEntered has already cleared armedBy_.
WebAnswer GatewayView::Clear() {
  std::unique_lock lock(mutex_);
  if (!gateway_) return {502, Dump({{"error", openError_.empty() ? "not open" : openError_}})};
  return CallUnlocked(lock, [](const client::CommObject& comm) { comm.Clear(); });
}

WebAnswer GatewayView::NotArmed() { return {409, Dump({{"error", "this session has not armed the gateway"}})}; }

// The gateway is kept by its own reference, so that a reopening meanwhile
// does not take it from under the call; the view's lock is not held across it.
WebAnswer GatewayView::CallUnlocked(std::unique_lock<std::mutex>& lock,
                                    const std::function<void(const client::CommObject&)>& call) {
  // Callers have checked that gateway_ is set, under the same lock. It is not taken again, so they
  // must not touch guarded members afterwards.
  const std::shared_ptr<const client::Gateway> gateway = gateway_;
  lock.unlock();
  try {
    call(gateway->Comm());
  } catch (const client::ClientError& e) {
    return Failed(e);
  }
  // The default answer: status 200 with an empty JSON object.
  return {};
}

}  // namespace tembrel
