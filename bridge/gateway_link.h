#pragma once
// One configured gateway as tembrel serves it: the bridge's reference on its
// VekIoComm object for as long as the bridge runs, the subscription at the
// gateway's period, write requests batched into one Write per period, and
// reopening (with back-off) after failures or when tembrel restarts. Every
// open first writes back the outputs the link confirmed before (a new tembrel
// starts with an image of zeros and sends it whole), and learns the others
// from the shared image as that Write sent them. With safe points the link
// arms tembrel's fail-safe after each open and its keeper thread renews the
// lease while the bridge is live (broker, heartbeat). Blocking
// calls run on the link's own worker, so a silent gateway delays only itself;
// the signals arrive on the bus connection's event-loop thread.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_config.h"
#include "tembrel_client.h"

namespace tembrel {

struct GatewayInfo {
  std::string address;
  std::string allocation;
  uint32_t ioCount = 0;
  std::string version;
};

// A write request as it came from the broker, kept for the error answer.
struct WriteRequest {
  std::string topic;
  std::string payload;
  std::map<int, bool> points;
};

// What a link reports. Called on the link's worker, its keeper or the bus
// thread, never with a link lock held; Safety and Statistics come from the
// keeper and may overlap the others.
class GatewayEvents {
 public:
  virtual ~GatewayEvents() = default;
  // Open, subscribed and the outputs written back, with the first image and
  // every configured output within the gateway's points as the gateway has it.
  virtual void Opened(const std::string& gateway, const GatewayInfo& info, uint64_t sequence, int32_t state,
                      const std::vector<uint8_t>& inputs, const std::map<int, bool>& outputs) = 0;
  // No longer open (tembrel gone, a failed call); reopening follows.
  virtual void Closed(const std::string& gateway, const std::string& why) = 0;
  virtual void InputsChanged(const std::string& gateway, uint64_t sequence, const std::vector<uint8_t>& inputs) = 0;
  virtual void StateChanged(const std::string& gateway, uint64_t sequence, int32_t state) = 0;
  // The first failed scan of a run; Unavailable once the run has lasted
  // offlineAfterMs; ScanRestored at the first good scan after it.
  virtual void ScanFailed(const std::string& gateway, const std::string& description) = 0;
  virtual void Unavailable(const std::string& gateway) = 0;
  virtual void ScanRestored(const std::string& gateway) = 0;
  // After Write returned: the points now confirmed, all requests of the batch.
  virtual void Written(const std::string& gateway, const std::map<int, bool>& points) = 0;
  virtual void WriteFailed(const std::string& gateway, const WriteRequest& request, const std::string& description) = 0;
  // The fail-safe as Safety gave it: after each open and whenever it changed.
  virtual void Safety(const std::string& gateway, const client::SafetyState& safety) = 0;
  // The connection's link-health counters: after each open, then every 10 s.
  virtual void Statistics(const std::string& gateway, const std::map<std::string, uint64_t>& values) = 0;
};

class GatewayLink {
 public:
  GatewayLink(std::shared_ptr<sdbus::IConnection> bus, GatewaySettings settings, GatewayEvents& events);
  ~GatewayLink();  // Stop()
  GatewayLink(const GatewayLink&) = delete;
  GatewayLink& operator=(const GatewayLink&) = delete;

  void Start();
  // Unsubscribes and releases the reference; waits for the worker.
  void Stop();

  // Queues a request; it goes out with the others of the same period.
  void Enqueue(WriteRequest request);
  // tembrel's name has a new owner (empty: none): a link open on another
  // server process closes, and a closed one tries again now.
  void OwnerChanged(const std::string& newOwner);
  // The broker connection is up (the write requests subscribed) or lost:
  // with safe, the lease is renewed only while it is up.
  void BrokerUp(bool up);
  // A message on P/GW/heartbeat: with heartbeatMs, the lease is renewed only
  // while the last one is that recent.
  void Heartbeat();

 private:
  void Run();
  // The keeper thread: kicks the lease at a third of it while Live(), reports
  // the fail-safe when it changed and the counters every 10 s.
  void Keep();
  bool Live() const;  // with mutex_ held
  // The counters of the connection at address on server, to events_.
  void ReportStatistics(const std::string& server, const std::string& address);
  // Safety to events_ when it changed since the last report (or always);
  // notes a trip for the worker.
  void ReportSafety(const client::SafetyState& s, bool always);
  void Arm(const client::CommObject& comm, uint32_t ioCount);
  bool Open();                 // on the worker; true when open and subscribed
  // The open's write-back: one Write of the confirmed outputs, which are
  // given back; *sequence: the Write's. Throws on failure.
  std::map<int, bool> WriteBack(const client::CommObject& comm, uint32_t ioCount, uint64_t* sequence);
  // The configured outputs never confirmed, added to *outputs as the shared
  // image shows them after the write-back (its Write gave `written`).
  void LearnOutputs(const client::CommObject& comm, uint32_t ioCount, uint64_t written, std::map<int, bool>* outputs);
  // The output image of the first good scan after the write-back.
  std::vector<uint8_t> OutputsAfter(const client::CommObject& comm, uint64_t written);
  void Close(const std::string& why, bool report);
  void Flush(std::vector<WriteRequest> batch);
  void ArmOffline();           // with signalMutex_ held: Unavailable after offlineAfterMs
  void ReportUnavailable();    // on the worker, when offlineAt_ has passed
  // The signal handlers, on the bus thread.
  void SignalInputs(uint64_t sequence, const std::vector<uint8_t>& inputs);
  void SignalState(uint64_t sequence, int32_t state);
  void SignalFailed(const std::string& description);
  void SignalRestored();

  std::shared_ptr<sdbus::IConnection> bus_;
  GatewaySettings settings_;
  GatewayEvents& events_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool reopen_ = false;
  std::string server_;  // the unique name of the process the link is open on
  std::string owner_;   // the owner the bus last announced
  bool ownerKnown_ = false;
  std::vector<WriteRequest> pending_;
  std::chrono::steady_clock::time_point flushAt_;
  bool offlineArmed_ = false;  // scans fail: Unavailable at offlineAt_
  std::chrono::steady_clock::time_point offlineAt_;
  bool brokerUp_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastHeartbeat_;
  // Set by Open and the fail-safe's signals: the keeper asks Safety now.
  bool safetyDirty_ = false;
  // The keeper saw a trip: the worker takes the safe values as confirmed.
  bool safeApplied_ = false;
  std::optional<client::SafetyState> reported_;  // the last Safety reported
  std::chrono::steady_clock::time_point statsAt_;  // the keeper's next ListStatistics
  std::string address_;  // the connection's address text, as ListStatistics names it
  std::condition_variable keep_;

  // Worker only, except signalMutex_ guarding the reports from signals.
  // The gateway's object and the subscription on it, both empty while closed.
  // Written with mutex_ held (the keeper takes a copy).
  std::shared_ptr<const client::CommObject> comm_;
  std::unique_ptr<client::Subscription> subscription_;
  uint32_t ioCount_ = 0;
  std::map<int, bool> confirmed_;  // outputs the gateway answered for, kept across opens
  // Reports from signals and from the worker, one at a time. Until the first
  // image is reported the signals are kept, and the newer image wins.
  std::mutex signalMutex_;
  bool signalsLive_ = false;
  bool failing_ = false;  // ScanFailed reported, no ScanRestored yet
  struct Early {
    bool inputsSeen = false, stateSeen = false;
    uint64_t inputsSequence = 0, stateSequence = 0;
    std::vector<uint8_t> inputs;
    int32_t state = 0;
    bool failing = false;  // a ScanFailed with no ScanRestored after it
    std::string failure;
  } early_;
  std::thread worker_;
  std::thread keeper_;
};

}  // namespace tembrel
