#include "gateway_scanner.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tembrel {

namespace {

uint64_t WallClockNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void GatewayScanner::Subscribe(const std::string& caller, uint32_t periodMs) {
  subscriptions_.Subscribe(caller, periodMs);
}

void GatewayScanner::EndSubscription(const std::string& caller) {
  subscriptions_.Unsubscribe(caller);
  sharedImage_.Drop(caller);
  if (outlet_) outlet_->Forget(caller);
}

int GatewayScanner::OpenImage(const std::string& caller, int* imageFd, int* outputsFd, ErrorText* error) {
  const uint64_t order = subscriptions_.Order(caller);
  if (order == 0) {
    error->assign("Failed OpenImage needs a subscription: Subscribe first.");
    return -1;
  }
  return sharedImage_.Open(caller, order, comm_.Info().ioCount, imageFd, outputsFd, error);
}

// A scan due already (a new subscriber, or scans that take longer than the
// period, as with a gateway slow to answer) is queued behind the calls
// waiting: the timed task runs before them, and would starve them.
void GatewayScanner::Schedule() {
  const auto due = subscriptions_.Due();
  if (!due) {
    worker_.CancelTimer();
    return;
  }
  if (*due <= SerialWorker::Clock::now()) {
    worker_.Post([this, owner = owner_] {  // refused only once the object ends
      if (auto alive = owner.lock()) Tick();
    });
    return;
  }
  if (worker_.RearmTimer(*due)) return;
  worker_.SetTimer(*due, [this, owner = owner_] {
    if (auto alive = owner.lock()) Tick();
  });
}

void GatewayScanner::Answered(const std::string& destination, uint64_t mark, bool ok) {
  subscriptions_.Answered(destination, mark, ok);
}

void GatewayScanner::End() {
  if (outlet_) outlet_->End();
  sharedImage_.End();
}

void GatewayScanner::Tick() {
  const auto due = subscriptions_.Due();
  if (!due) return;  // the last subscriber went
  const auto start = SerialWorker::Clock::now();
  if (start < *due) {  // the period grew meanwhile
    Schedule();
    return;
  }
  // The output regions as they are now, merged in subscription order.
  const int imageBytes = int(std::min<uint32_t>(comm_.Info().ioCount, kImageBytes * 8) / 8);
  const auto requests = sharedImage_.Collect(imageBytes);
  std::vector<OutputMerge> merges;
  for (const auto& r : requests) merges.push_back(OutputMerge{r.values, r.mask});
  ErrorText error;
  const bool ok = comm_.Scan(merges, &read_, &error) == 0;
  const ConnectionInfo after = comm_.Info();
  if (!ok) read_.sequence = after.sequence;
  const uint64_t timeNs = WallClockNs();
  SharedImage::Scan record;
  record.ok = ok;
  record.timeNs = timeNs;
  record.sequence = read_.sequence;
  record.state = read_.state;
  record.ioCount = after.ioCount;
  record.inputs = read_.inputs;
  record.outputs = read_.outputs;
  sharedImage_.Publish(record, requests);
  for (const auto& signal : subscriptions_.AfterScan(start, timeNs, ok, read_, error.c_str())) Emit(signal);
  Schedule();
}

// Sends one signal to its subscriber unless its window is shut; a send that
// fails (the subscriber has just gone) is dropped like one over the window.
// A ping follows when the window asks for one: its answer comes once the
// subscriber has read what was sent before, and opens the window again.
void GatewayScanner::Emit(const ImageSubscriptions::Signal& signal) {
  const auto admission = subscriptions_.Admit(signal.destination);
  if (!outlet_) return;
  if (admission.send) {
    try {
      outlet_->Send(signal);
    } catch (...) {
    }
  }
  if (!admission.ping) return;
  try {
    outlet_->Ping(signal.destination, *admission.ping);
  } catch (...) {
    subscriptions_.Answered(signal.destination, *admission.ping, false);
  }
}

}  // namespace tembrel
