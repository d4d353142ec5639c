#pragma once
// One configured gateway as the page sees it: the program's reference on its
// VekIoComm object, the subscription at the gateway's period, the last image
// and state, the outputs this program confirmed, and the server-sent event
// listeners the signals are fanned out to. Opening is retried on a worker of
// its own so a missing gateway delays nothing else; when tembrel's bus name
// changes owner (tembrel killed, restarted or activated again) the view
// closes and opens again on the new process.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tembrel_client.h"
#include "web_config.h"

namespace tembrel {

// One SSE client's place in its view's log of ready-made event texts.
struct EventListener {
  uint64_t next = 0;     // the id of the next event it takes
  std::string pending;   // what it takes first: the image and state when it came
};

// What a write, arm, kick, disarm or clear came to: an HTTP status and a JSON body.
struct WebAnswer {
  int status = 200;
  std::string body = "{}";
};

class GatewayView {
 public:
  GatewayView(std::shared_ptr<sdbus::IConnection> bus, WebGateway settings);
  ~GatewayView();  // ends the worker, closes the listeners, gives the references back
  GatewayView(const GatewayView&) = delete;
  GatewayView& operator=(const GatewayView&) = delete;

  const WebGateway& Settings() const { return settings_; }
  // {"name","address","available","state",...} for the list.
  std::string Summary() const;
  // Summary plus info, inputs, outputs, safety, counters (bus calls).
  std::string Detail() const;

  // tembrel's bus name has a new owner (empty: none): a view open on
  // another process closes, and a closed one tries again now.
  void OwnerChanged(const std::string& newOwner);

  // A new stream's place: the current image and state, then every event
  // from now on.
  EventListener Listen();
  // Waits up to timeout for the listener's next events and gives their text
  // (empty after a time-out). False once the view stops or when the listener
  // fell further behind than the log holds (it is dropped).
  bool NextEvents(EventListener& listener, std::string* text, std::chrono::milliseconds timeout);

  // session: the caller's token. Answers 409 when this session does not hold
  // the gateway armed (writes, kick, disarm), 403 for an unwritable point,
  // 502 with the server's description when the call fails.
  WebAnswer WriteOutputs(const std::string& session, const std::map<int, bool>& points);
  WebAnswer Arm(const std::string& session, std::optional<uint32_t> leaseMs);
  WebAnswer Kick(const std::string& session);
  WebAnswer Disarm(const std::string& session);
  WebAnswer Clear();

 private:
  void Run();
  // On the worker: true when open and subscribed.
  bool Open();
  // On the worker: drops the gateway and its subscription (tembrel gone).
  void Close(const std::string& why);
  void Publish(const std::string& event, const std::string& data);
  void PublishText(const std::string& text);
  // The "inputs" and "state" events of the image and state as they are.
  std::string CurrentLocked() const;
  std::string SummaryLocked() const;
  WebAnswer Failed(const client::ClientError& e);
  static WebAnswer NotArmed();
  // call on the gateway's object with *lock (the view's, held) released.
  WebAnswer CallUnlocked(std::unique_lock<std::mutex>& lock,
                         const std::function<void(const client::CommObject&)>& call);

  std::shared_ptr<sdbus::IConnection> bus_;
  WebGateway settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool reopen_ = false;
  std::string owner_;  // the owner the bus last announced
  bool ownerKnown_ = false;
  // Shared with the calls that run without the lock while the worker may
  // close it.
  std::shared_ptr<const client::Gateway> gateway_;
  std::unique_ptr<client::Subscription> subscription_;
  std::string openError_;
  bool scanOk_ = false;
  std::string scanError_;
  uint64_t sequence_ = 0;
  int32_t state_ = 0;
  std::vector<uint8_t> inputs_;
  std::vector<uint8_t> outputs_;  // as this program confirmed them
  std::string armedBy_;           // the session holding the dead-man's switch
  // The events for the streams: one log, one wake-up for all of them, so
  // that the bus thread's work per signal does not grow with the streams.
  std::mutex eventsMutex_;
  std::condition_variable eventsWake_;
  std::deque<std::string> log_;  // the newest events
  uint64_t logEnd_ = 0;          // the id after the newest
  bool eventsClosed_ = false;
  std::thread worker_;
};

}  // namespace tembrel
