/*
 * Receives one bus object's signals through an sdbus proxy and turns them into calls of the
 * caller's handlers, noticing skipped scans on the way. The four scan signals first pass their
 * sequence to Seen, which may report a gap, while the two safe-state signals leave that count
 * alone. InputsChanged is also checked against the inputs held from the one before. Ending works
 * in two steps: the local handlers go first, then the server is told.
 */
#include "subscription.h"

#include <algorithm>

#include "byte_arrays.h"
#include "client_error.h"
#include "tembrel_names.h"

namespace tembrel::client {

Subscription::Subscription(std::shared_ptr<sdbus::IConnection> bus, std::string server, std::string path,
                           SubscriptionHandlers handlers)
    : bus_(std::move(bus)), server_(std::move(server)), path_(std::move(path)), handlers_(std::move(handlers)) {
  try {
    proxy_ = sdbus::createProxy(*bus_, server_, path_);
    // InputsChanged's byte arrays are read in one piece (byte_arrays.h).
    proxy_->registerSignalHandler(iface::kImage, "InputsChanged", [this](sdbus::Signal& signal) {
      InputsChange c;
      signal >> c.sequence >> c.timestampNs;
      ReadBytes(signal, c.inputs);
      ReadBytes(signal, c.changed);
      Seen(c.sequence);
      // Runs even with no handler set, since it also stores the inputs the next signal is compared
      // with.
      c.lostBefore = LostBefore(c);
      if (handlers_.inputsChanged) handlers_.inputsChanged(c);
    });
    proxy_->uponSignal("StateChanged").onInterface(iface::kImage).call([this](uint64_t sequence, int32_t state) {
      Seen(sequence);
      if (handlers_.stateChanged) handlers_.stateChanged(sequence, state);
    });
    proxy_->uponSignal("ScanFailed")
        .onInterface(iface::kImage)
        .call([this](uint64_t sequence, const std::string& description) {
          Seen(sequence);
          if (handlers_.scanFailed) handlers_.scanFailed(sequence, description);
        });
    proxy_->uponSignal("ScanRestored").onInterface(iface::kImage).call([this](uint64_t sequence) {
      Seen(sequence);
      if (handlers_.scanRestored) handlers_.scanRestored(sequence);
    });
    proxy_->uponSignal("SafeStateEntered")
        .onInterface(iface::kImage)
        .call([this](uint64_t sequence, const std::string& reason) {
          if (handlers_.safeStateEntered) handlers_.safeStateEntered(sequence, reason);
        });
    proxy_->uponSignal("SafeStateCleared").onInterface(iface::kImage).call([this](uint64_t sequence) {
      if (handlers_.safeStateCleared) handlers_.safeStateCleared(sequence);
    });
    proxy_->finishRegistration();
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, "Subscribe");
  }
}

Subscription::~Subscription() {
  proxy_->unregister();
  if (active_) {
    try {
      Unsubscribe();
    } catch (const ClientError&) {
      // The object or the bus is gone: so is the subscription.
    }
  }
}

void Subscription::Unsubscribe() {
  // Cleared before the call that can throw, so the destructor does not ask the server a second
  // time after a failure.
  active_ = false;
  proxy_->unregister();
  try {
    proxy_->callMethod("Unsubscribe").onInterface(iface::kImage);
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, "Unsubscribe");
  }
}

bool Subscription::LostBefore(const InputsChange& c) {
  bool lost = false;
  if (havePrevious_) {
    for (size_t i = 0; i < std::max(c.inputs.size(), previous_.size()); ++i) {
      // Arrays of different length compare as if the shorter one ended in zeros.
      const uint8_t before = i < previous_.size() ? previous_[i] : 0, now = i < c.inputs.size() ? c.inputs[i] : 0;
      const uint8_t changed = i < c.changed.size() ? c.changed[i] : 0;
      // Example: before 0x00, now 0x03 and changed 0x02 give 0x03 against 0x02, so a signal that
      // set bit 0 was missed.
      lost = lost || uint8_t(before ^ now) != changed;
    }
  }
  previous_ = c.inputs;
  havePrevious_ = true;
  return lost;
}

void Subscription::Seen(uint64_t sequence) {
  const uint64_t last = last_.load(std::memory_order_relaxed);
  if (sequence <= last) return;  // the same scan's other signal, or a failure's last good refresh
  // With last 5, sequence 7 reports gap(5, 7) and 6 reports nothing; a last of 0 means no signal
  // yet, so the first one is no gap.
  if (last != 0 && sequence > last + 1 && handlers_.gap) handlers_.gap(last, sequence);
  last_.store(sequence, std::memory_order_relaxed);
}

}  // namespace tembrel::client
