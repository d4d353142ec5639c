#pragma once
// The scans of one VekIoComm object: its subscribers and their schedule, the
// image in shared memory with the subscribers' output regions, the fail-safe
// of its outputs (the lease watched, a trip's safe write sent at once and
// retried until the gateway takes it), the scan engine's time for all of
// them, and the signals they give, sent through an outlet (the bus side)
// under flow control. No D-Bus here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fail_safe.h"
#include "image_subscriptions.h"
#include "scan_engine.h"
#include "serial_worker.h"
#include "shared_image.h"
#include "vek_io_comm.h"

namespace tembrel {

// Where a scanner's signals and pings go. Send and Ping may throw: the signal
// is then dropped, the ping counts as failed. A ping's answer comes back
// through GatewayScanner::Answered.
class ScanOutlet {
 public:
  virtual ~ScanOutlet() = default;
  virtual void Send(const ImageSubscriptions::Signal& signal) = 0;
  virtual void Ping(const std::string& destination, uint64_t mark) = 0;
  // What the outlet keeps for a subscriber (its ping proxy) goes.
  virtual void Forget(const std::string& destination) = 0;
  // Everything it keeps goes; nothing is sent any more.
  virtual void End() = 0;
};

// The engine's thread times the scans and makes those it can on its own (GetStatus and ReadIo, one datagram at a time, with the
// worker claimed meanwhile so that no call comes between); the worker makes
// the rest: a scan with a WriteIo, a lost or rejected answer and its
// repeats, a connection to recover, the fail-safe's lease and safe writes,
// and any scan that comes due while the worker is busy.
class GatewayScanner : private ScanEngine::Handler {
 public:
  // owner: what keeps comm and worker alive; a scan runs only while it does.
  // The worker waits on the output regions' doorbells from now on.
  GatewayScanner(VekIoComm& comm, SerialWorker& worker, std::weak_ptr<void> owner, ScanEngine& engine);
  ~GatewayScanner() override;
  GatewayScanner(const GatewayScanner&) = delete;
  GatewayScanner& operator=(const GatewayScanner&) = delete;

  void SetOutlet(std::unique_ptr<ScanOutlet> outlet) { outlet_ = std::move(outlet); }
  // The shared image's descriptors are counted in *counter from now on.
  void CountDescriptorsIn(std::atomic<std::size_t>* counter) { sharedImage_.CountDescriptorsIn(counter); }

  // A new subscriber or a new period; the caller checks its reference first.
  void Subscribe(const std::string& caller, uint32_t periodMs);
  // The caller's subscription, output region and ping proxy go.
  void EndSubscription(const std::string& caller);
  std::size_t Subscribers() const { return subscriptions_.Count(); }
  bool Subscribed(const std::string& caller) const { return subscriptions_.Order(caller) != 0; }

  // Descriptors of the image region and the caller's output region, for a
  // subscriber; 0, or -1 with the reason in *error.
  int OpenImage(const std::string& caller, int* imageFd, int* outputsFd, ErrorText* error);

  // The engine's time set at the next scan, lease check or safe write retry,
  // none when nothing is due: after every change, on the worker (or the
  // engine while it holds the worker).
  void Schedule();

  // The fail-safe. Arm, Kick, Disarm and Clear run on the worker; a safe
  // state they end is reported. Renewed: the owner's Kick, Write or Exchange
  // arrived (noted on the bus thread, so a busy worker never makes a renewal
  // late). OwnerGone and Stopping may come from any thread: a trip they
  // cause is written on the worker, before anything posted after them.
  FailSafe::Outcome Arm(const std::string& caller, uint32_t leaseMs, const std::vector<uint8_t>& values,
                        const std::vector<uint8_t>& mask, uint32_t flags);
  FailSafe::Outcome Kick(const std::string& caller);
  FailSafe::Outcome Disarm(const std::string& caller);
  FailSafe::Outcome Clear(const std::string& caller);
  void Renewed(const std::string& caller, FailSafe::Clock::time_point at);
  void OwnerGone(const std::string& caller, const char* reason);
  void Stopping();
  FailSafe::State Safety() const { return failSafe_.Read(FailSafe::Clock::now()); }
  // A write of the points under mask (kImageBytes) by caller is refused, and
  // why; with renew, the owner's write renews its lease first.
  std::optional<std::string> RefuseWrite(const std::string& caller, const uint8_t* mask, bool renew);
  std::optional<std::string> RefuseImageWrite(const std::string& caller) const {
    return failSafe_.RefuseImageWrite(caller);
  }

  struct Counts {
    uint64_t scans = 0;
    uint64_t scanFailures = 0;
    uint64_t scanOverruns = 0;  // begun more than half a period late
    uint64_t signalsDropped = 0;
    uint64_t safeTrips = 0;
  };
  Counts Read() const;
  // A ping's answer (ok) or its failure.
  void Answered(const std::string& destination, uint64_t mark, bool ok);
  // No more scans: the outlet ends, waiters on the image wake to its ENDED flag.
  void End();

 private:
  void OnTimer();
  // The engine's side, on its thread.
  void OnTime() override;
  void OnReadable() override;
  // A scan the engine cannot begin (the worker makes it whole) or cannot
  // end (resume: the worker goes on from the try made).
  void HandOver(FailSafe::Clock::time_point start, bool resume);
  void PostTimer();
  void CountOverrun(FailSafe::Clock::time_point due, FailSafe::Clock::time_point start);
  // The merges, the worker's blocking scan (resume: going on from the
  // engine's try), and what follows it.
  void ScanWhole(FailSafe::Clock::time_point start, bool resume = false);
  // The scan's result published and its signals sent.
  void Finish(bool ok, const char* error, FailSafe::Clock::time_point start);
  // A doorbell rang: the regions merged and written at once, acknowledged
  // once the gateway took them. Scans keep their period.
  void OnDoorbell();
  // The output regions as they are now, merged in subscription order into
  // requests_ and merges_; the fail-safe's refusals stay out.
  void CollectOutputs();
  void Scan(FailSafe::Clock::time_point due, FailSafe::Clock::time_point start);
  // After a trip: the safe image written at once, SafeStateEntered to every subscriber.
  void AfterTrip();
  void WriteSafe();
  void Report(const FailSafe::Outcome& outcome);
  // The owner's region heartbeat moved since it was last seen: a renewal.
  void LookAtHeartbeat(FailSafe::Clock::time_point now);
  void Emit(const ImageSubscriptions::Signal& signal);

  VekIoComm& comm_;
  SerialWorker& worker_;
  std::weak_ptr<void> owner_;
  ImageSubscriptions subscriptions_;
  SharedImage sharedImage_;
  // Kept, so a scan allocates nothing once warm.
  ImageRead read_;
  std::vector<SharedImage::Request> requests_;
  std::vector<OutputMerge> merges_;
  std::vector<uint8_t> pushed_;
  SharedImage::Refused refused_;
  std::unique_ptr<ScanOutlet> outlet_;
  const std::shared_ptr<ScanEngine::Slot> slot_;
  // The engine's scan in flight (its thread only): the worker is claimed
  // and the owner kept alive until it ends.
  struct Quick {
    FailSafe::Clock::time_point start, until;
    VekIoComm::QuickSocket socket;
    std::shared_ptr<void> alive;
  };
  std::optional<Quick> quick_;
  FailSafe failSafe_;
  std::optional<FailSafe::Clock::time_point> safeRetry_;  // worker only: the safe write's next try
  std::optional<uint32_t> heartbeat_;                     // worker only: the owner's, as last seen
  std::atomic<uint64_t> scans_{0}, scanFailures_{0}, scanOverruns_{0};
};

}  // namespace tembrel
