#pragma once
// A caller's subscription to one VekIoComm object's scans: the handlers of
// its signals and the gap detection. Made by CommObject::Subscribe; ends
// with Unsubscribe or when destroyed. The handlers run while the bus
// connection is processed (on its event-loop thread when one runs).
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_types.h"

namespace tembrel::client {

struct SubscriptionHandlers {
  std::function<void(const InputsChange& change)> inputsChanged;
  std::function<void(uint64_t sequence, int32_t state)> stateChanged;
  // The first failed scan of a run; sequence is the last good refresh's.
  std::function<void(uint64_t sequence, const std::string& description)> scanFailed;
  std::function<void(uint64_t sequence)> scanRestored;
  // The fail-safe's outputs went to their safe state (with the reason), and
  // the safe state ended.
  std::function<void(uint64_t sequence, const std::string& reason)> safeStateEntered;
  std::function<void(uint64_t sequence)> safeStateCleared;
  // The sequence jumped from last to next (called before next's signal):
  // the connection refreshed in between without a signal to this caller (a
  // scan that changed nothing, another caller's Read, or a drop). Only
  // InputsChange::lostBefore says that an input change was lost.
  std::function<void(uint64_t last, uint64_t next)> gap;
};

class Subscription {
 public:
  // Receives the signals of the object at path from server (a unique name)
  // on bus; CommObject::Subscribe asks the server for them.
  Subscription(std::shared_ptr<sdbus::IConnection> bus, std::string server, std::string path,
               SubscriptionHandlers handlers);
  ~Subscription();  // Unsubscribes (errors dropped) unless that was done
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Image.Unsubscribe now; throws ClientError. The handlers get nothing more.
  void Unsubscribe();
  // The highest sequence the signals carried; 0 before the first.
  uint64_t LastSequence() const { return last_.load(std::memory_order_relaxed); }

  // The server accepted the subscription: the destructor ends it.
  void Activate() { active_ = true; }

 private:
  void Seen(uint64_t sequence);
  // Whether c.changed disagrees with the inputs received before (then one was dropped).
  bool LostBefore(const InputsChange& c);

  std::shared_ptr<sdbus::IConnection> bus_;
  std::string server_;
  std::string path_;
  SubscriptionHandlers handlers_;
  std::atomic<uint64_t> last_{0};
  bool active_ = false;
  std::vector<uint8_t> previous_;  // the last InputsChanged's inputs
  bool havePrevious_ = false;
  std::unique_ptr<sdbus::IProxy> proxy_;  // last: goes first, with its match rules
};

}  // namespace tembrel::client
