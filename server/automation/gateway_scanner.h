#pragma once
// The scans of one VekIoComm object: its subscribers and their schedule, the
// image in shared memory with the subscribers' output regions, the scan as
// the worker's timed task, and the signals each scan gives, sent through an
// outlet (the bus side) under flow control. No D-Bus here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image_subscriptions.h"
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

class GatewayScanner {
 public:
  // owner: what keeps comm and worker alive; a scan runs only while it does.
  GatewayScanner(VekIoComm& comm, SerialWorker& worker, std::weak_ptr<void> owner)
      : comm_(comm), worker_(worker), owner_(std::move(owner)) {}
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

  // The next scan as the worker's timed task, or none without subscribers:
  // after every change to the subscriptions, on the object's worker.
  void Schedule();
  // A ping's answer (ok) or its failure.
  void Answered(const std::string& destination, uint64_t mark, bool ok);
  // No more scans: the outlet ends, waiters on the image wake to its ENDED flag.
  void End();

 private:
  void Tick();
  void Emit(const ImageSubscriptions::Signal& signal);

  VekIoComm& comm_;
  SerialWorker& worker_;
  std::weak_ptr<void> owner_;
  ImageSubscriptions subscriptions_;
  SharedImage sharedImage_;
  ImageRead read_;  // kept, so a scan allocates nothing
  std::unique_ptr<ScanOutlet> outlet_;
};

}  // namespace tembrel
