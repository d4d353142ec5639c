/*
 * Turns a scanner's signals into D-Bus emissions addressed to one subscriber, and pings that
 * subscriber to learn whether it keeps up. Ping makes a proxy on first use and keeps it in the
 * locked map until Forget or End takes it out. Answers arrive later through a callback that holds
 * only a weak reference, so a ping still out does not keep the object alive. A Send or Ping that
 * begins after End does nothing.
 */
#include "image_outlet.h"

#include <chrono>

#include "contract_signals.h"

namespace tembrel {

namespace {
// A subscriber's answer to a flow-control ping; one that takes longer is
// treated as not reading.
constexpr std::chrono::seconds kPingTimeout{5};
}  // namespace

void ImageOutlet::Send(const ImageSubscriptions::Signal& s) {
  using Kind = ImageSubscriptions::Signal::Kind;
  if (!export_) return;
  switch (s.kind) {
    case Kind::kInputsChanged:
      emit::ImageInputsChanged(*export_, s.destination, s.sequence, s.timestampNs, s.inputs, s.changed);
      break;
    case Kind::kStateChanged: emit::ImageStateChanged(*export_, s.destination, s.sequence, s.state); break;
    case Kind::kScanFailed: emit::ImageScanFailed(*export_, s.destination, s.sequence, s.description); break;
    case Kind::kScanRestored: emit::ImageScanRestored(*export_, s.destination, s.sequence); break;
    case Kind::kSafeStateEntered:
      emit::ImageSafeStateEntered(*export_, s.destination, s.sequence, s.description);
      break;
    case Kind::kSafeStateCleared: emit::ImageSafeStateCleared(*export_, s.destination, s.sequence); break;
  }
}

void ImageOutlet::Ping(const std::string& destination, uint64_t mark) {
  // Shared ownership keeps the proxy usable below even if Forget or End removes its map entry
  // meanwhile.
  std::shared_ptr<sdbus::IProxy> pinger;
  {
    std::lock_guard lock(pingersLock_);
    if (!export_) return;
    if (auto it = pingers_.find(destination); it != pingers_.end()) pinger = it->second;
  }
  if (!pinger) {
    pinger = sdbus::createProxy(bus_, destination, "/");
    std::shared_ptr<sdbus::IProxy> stale;  // the subscription ended meanwhile: no entry stays
    InstancePtr inst = owner_.lock();
    std::lock_guard lock(pingersLock_);
    pingers_[destination] = pinger;
    // Forget may have run while the proxy was being made and found nothing to erase, so the
    // subscription is checked again before the entry may stay.
    if (!inst || !inst->scanner || !inst->scanner->Subscribed(destination)) {
      stale = std::move(pingers_[destination]);
      pingers_.erase(destination);
    }
  }
  auto call = pinger->createMethodCall("org.freedesktop.DBus.Peer", "Ping");
  pinger->callMethod(
      call,
      [owner = owner_, destination, mark](sdbus::MethodReply&, const sdbus::Error* e) {
        // An error reply or a timeout sets e and is reported as not ok.
        if (InstancePtr inst = owner.lock(); inst && inst->scanner) inst->scanner->Answered(destination, mark, !e);
      },
      std::chrono::duration_cast<std::chrono::microseconds>(kPingTimeout));
}

void ImageOutlet::Forget(const std::string& destination) {
  std::shared_ptr<sdbus::IProxy> pinger;  // destroyed after the lock
  std::lock_guard lock(pingersLock_);
  if (auto it = pingers_.find(destination); it != pingers_.end()) {
    pinger = std::move(it->second);
    pingers_.erase(it);
  }
}

void ImageOutlet::End() {
  std::map<std::string, std::shared_ptr<sdbus::IProxy>> pingers;  // destroyed after the lock
  {
    std::lock_guard lock(pingersLock_);
    pingers.swap(pingers_);
    export_ = nullptr;
  }
}

}  // namespace tembrel
