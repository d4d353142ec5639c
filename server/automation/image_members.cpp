// The image interface beyond its dispatch-table members (Read, Write and
// Exchange are in comm_dispatch.cpp): Info, Subscribe, Unsubscribe and
// OpenImage on the object's worker, the scans that run there between calls
// (with the shared image and the subscribers' output regions), their signals
// (unicast to each subscriber, dropped for one that stops reading), and the
// Manager's ListConnections at the service's root.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "automation_server_impl.h"
#include "byte_arrays.h"

namespace tembrel {

namespace {

using contract::kRootPath;
// A subscriber's answer to a flow-control ping; one that takes longer is
// treated as not reading.
constexpr std::chrono::seconds kPingTimeout{5};

uint64_t WallClockNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

bool AutomationServer::Impl::IsImageMember(Member member) {
  return member == Member::Info || member == Member::Subscribe || member == Member::Unsubscribe ||
         member == Member::OpenImage;
}

// Admitted on the bus thread, run on the object's worker in arrival order.
void AutomationServer::Impl::OnImageMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call) {
  uint32_t periodMs = 0;
  if (member == Member::Subscribe) call >> periodMs;
  const std::string sender = call.getSender();
  std::function<void()> task = [this, member, inst, periodMs, call] {
    Guarded(call, [&] { RunImageMember(member, inst, periodMs, call); });
  };
  Admission admission;
  bool posted = false;
  {
    std::lock_guard lock(mutex_);
    admission = references_.Admit(inst, sender);
    if (admission == Admission::kOk) posted = inst->worker->Post(std::move(task));
  }
  if (RefuseAdmission(admission, call)) return;
  if (!posted) SendError(call, error_name::kUnknownObject, "The object is gone.");
}

void AutomationServer::Impl::RunImageMember(Member member, const InstancePtr& inst, uint32_t periodMs,
                                            const sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  if (member == Member::Info) {
    const ConnectionInfo info = inst->comm->Info();
    uint32_t holders;
    {
      std::lock_guard lock(mutex_);
      holders = uint32_t(references_.Holders(inst));
    }
    auto reply = call.createReply();
    reply << info.address << info.allocation << info.ioCount << holders << uint32_t(inst->subscriptions.Count())
          << info.sequence;
    SendReply(reply);
    return;
  }
  if (member == Member::OpenImage) {
    RunOpenImage(inst, call);
    return;
  }
  if (member == Member::Unsubscribe) {
    EndSubscription(inst, sender);  // without a subscription: nothing to end
    SendReply(call.createReply());
    ArmScan(inst);
    return;
  }
  if (!ImageSubscriptions::ValidPeriod(periodMs)) {
    char text[96];
    std::snprintf(text, sizeof text, "Failed periodMs out of range: %u, allowed %u to %u.", periodMs,
                  ImageSubscriptions::kMinPeriodMs, ImageSubscriptions::kMaxPeriodMs);
    ReportError(call, ReportingClass::kVekIoComm, text, Registered());
    return;
  }
  bool holds;
  {
    // Under the server's lock: a reference that goes meanwhile ends the
    // subscription after it was made, never before.
    std::lock_guard lock(mutex_);
    holds = references_.Holds(sender, inst);
    if (holds) inst->subscriptions.Subscribe(sender, periodMs);
  }
  if (!holds) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
    return;
  }
  SendReply(call.createReply());
  ArmScan(inst);
}

// Under the server's lock, as EndSubscription is: a caller that leaves
// meanwhile loses its region after it was made, never before. The image and
// the region it may make, and the four descriptors in passing (the copies it
// gets and those the reply holds until it is sent), must fit the room.
void AutomationServer::Impl::RunOpenImage(const InstancePtr& inst, const sdbus::MethodCall& call) {
  constexpr std::size_t kMade = 2, kPassing = 4;
  const std::string sender = call.getSender();
  const uint32_t ioCount = inst->comm->Info().ioCount;
  enum { kOpened, kDenied, kUnsubscribed, kFull, kFailed } what;
  int imageFd = -1, outputsFd = -1;
  ErrorText error;
  {
    std::lock_guard lock(mutex_);
    const uint64_t order = inst->subscriptions.Order(sender);
    if (!references_.Holds(sender, inst)) {
      what = kDenied;
    } else if (order == 0) {
      what = kUnsubscribed;
    } else if (DescriptorsLocked() + kMade + kPassing > DescriptorRoom()) {
      what = kFull;
      error.format("Failed Too many descriptors in use: at most %zu.", DescriptorRoom());
    } else {
      what = inst->sharedImage.Open(sender, order, ioCount, &imageFd, &outputsFd, &error) == 0 ? kOpened : kFailed;
      if (what == kOpened) passing_ += kPassing;
    }
  }
  if (what == kDenied) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
    return;
  }
  if (what != kOpened) {
    ReportError(call, ReportingClass::kVekIoComm,
                what == kUnsubscribed ? "Failed OpenImage needs a subscription: Subscribe first." : error.c_str(),
                Registered());
    return;
  }
  struct Passed {
    std::atomic<std::size_t>& passing;
    ~Passed() { passing -= kPassing; }
  } passed{passing_};
  sdbus::UnixFd image(imageFd, sdbus::adopt_fd);
  sdbus::UnixFd outputs(outputsFd, sdbus::adopt_fd);
  auto reply = call.createReply();
  reply << image << outputs;
  SendReply(reply);
}

void AutomationServer::Impl::EndSubscription(const InstancePtr& inst, const std::string& caller) {
  inst->subscriptions.Unsubscribe(caller);
  inst->sharedImage.Drop(caller);
  std::shared_ptr<sdbus::IProxy> pinger;  // destroyed after the lock
  {
    std::lock_guard lock(inst->pingersLock);
    auto it = inst->pingers.find(caller);
    if (it == inst->pingers.end()) return;
    pinger = std::move(it->second);
    inst->pingers.erase(it);
  }
}

// The next scan as the worker's timed task; none without subscribers.
void AutomationServer::Impl::ArmScan(const InstancePtr& inst) {
  const auto due = inst->subscriptions.Due();
  if (!due) {
    inst->worker->CancelTimer();
    return;
  }
  if (inst->worker->RearmTimer(*due)) return;
  std::weak_ptr<Instance> weak = inst;
  inst->worker->SetTimer(*due, [this, weak] { ScanTick(weak); });
}

void AutomationServer::Impl::ScanTick(const std::weak_ptr<Instance>& weak) {
  InstancePtr inst = weak.lock();
  if (!inst) return;
  const auto due = inst->subscriptions.Due();
  if (!due) return;  // the last subscriber went
  const auto start = SerialWorker::Clock::now();
  if (start < *due) {  // the period grew meanwhile
    ArmScan(inst);
    return;
  }
  // The output regions as they are now, merged in subscription order.
  const int imageBytes = int(std::min<uint32_t>(inst->comm->Info().ioCount, kImageBytes * 8) / 8);
  const auto requests = inst->sharedImage.Collect(imageBytes);
  std::vector<OutputMerge> merges;
  for (const auto& r : requests) merges.push_back(OutputMerge{r.values, r.mask});
  ImageRead& read = inst->scanRead;  // kept, so a scan allocates nothing
  ErrorText error;
  const bool ok = inst->comm->Scan(merges, &read, &error) == 0;
  const ConnectionInfo after = inst->comm->Info();
  if (!ok) read.sequence = after.sequence;
  const uint64_t timeNs = WallClockNs();
  SharedImage::Scan record;
  record.ok = ok;
  record.timeNs = timeNs;
  record.sequence = read.sequence;
  record.state = read.state;
  record.ioCount = after.ioCount;
  record.inputs = read.inputs;
  record.outputs = read.outputs;
  inst->sharedImage.Publish(record, requests);
  const auto signals = inst->subscriptions.AfterScan(start, timeNs, ok, read, error.c_str());
  for (const auto& signal : signals) Emit(inst, signal);
  ArmScan(inst);
}

// Sends one signal to its subscriber unless its window is shut; a send that
// fails (the subscriber has just gone) is dropped like one over the window.
void AutomationServer::Impl::Emit(const InstancePtr& inst, const ImageSubscriptions::Signal& s) {
  using Kind = ImageSubscriptions::Signal::Kind;
  const auto admission = inst->subscriptions.Admit(s.destination);
  if (admission.send && inst->imageExport) {
    try {
      const char* name = s.kind == Kind::kInputsChanged  ? "InputsChanged"
                         : s.kind == Kind::kStateChanged ? "StateChanged"
                         : s.kind == Kind::kScanFailed   ? "ScanFailed"
                                                         : "ScanRestored";
      auto signal = inst->imageExport->createSignal(iface::kImage, name);
      signal.setDestination(s.destination);
      signal << s.sequence;
      switch (s.kind) {
        case Kind::kInputsChanged:
          signal << s.timestampNs;
          AppendBytes(signal, s.inputs);
          AppendBytes(signal, s.changed);
          break;
        case Kind::kStateChanged: signal << s.state; break;
        case Kind::kScanFailed: signal << s.description; break;
        case Kind::kScanRestored: break;
      }
      inst->imageExport->emitSignal(signal);
    } catch (...) {
    }
  }
  if (!admission.ping) return;
  // A ping to the subscriber: its answer comes once it has read what was
  // sent before, and opens its window again.
  try {
    std::shared_ptr<sdbus::IProxy> pinger;
    {
      std::lock_guard lock(inst->pingersLock);
      if (auto it = inst->pingers.find(s.destination); it != inst->pingers.end()) pinger = it->second;
    }
    if (!pinger) {
      pinger = sdbus::createProxy(bus_, s.destination, "/");
      std::shared_ptr<sdbus::IProxy> stale;  // the subscription ended meanwhile: no entry stays
      {
        std::lock_guard lock(inst->pingersLock);
        inst->pingers[s.destination] = pinger;
        if (!inst->subscriptions.Has(s.destination)) {
          stale = std::move(inst->pingers[s.destination]);
          inst->pingers.erase(s.destination);
        }
      }
    }
    auto call = pinger->createMethodCall("org.freedesktop.DBus.Peer", "Ping");
    std::weak_ptr<Instance> weak = inst;
    pinger->callMethod(
        call,
        [weak, name = s.destination, mark = *admission.ping](sdbus::MethodReply&, const sdbus::Error* e) {
          if (InstancePtr i = weak.lock()) i->subscriptions.Answered(name, mark, e == nullptr);
        },
        std::chrono::duration_cast<std::chrono::microseconds>(kPingTimeout));
  } catch (...) {
    inst->subscriptions.Answered(s.destination, *admission.ping, false);
  }
}

// ---------------------------------------------------------------------------
// The Manager at the service's root

void AutomationServer::Impl::ExportManager() {
  manager_ = sdbus::createObject(bus_, kRootPath);
  for (const MemberSpec& m : MemberTable()) {
    if (std::strcmp(m.interface, iface::kManager) != 0) continue;
    manager_->registerMethod(m.interface, m.name, m.inSignature, m.inNames, m.outSignature, m.outNames,
                             [this](sdbus::MethodCall call) { Guarded(call, [&] { OnListConnections(call); }); });
  }
  manager_->finishRegistration();
}

// On the bus thread, from each object's published snapshot: a gateway in the
// middle of an exchange does not hold the list up.
void AutomationServer::Impl::OnListConnections(sdbus::MethodCall& call) {
  using Row = sdbus::Struct<std::string, std::string, uint32_t, uint32_t, uint32_t, uint64_t>;
  std::vector<Row> rows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, inst] : instances_) {
      if (!inst->comm || !inst->live) continue;
      ConnectionInfo info = inst->comm->Info();
      if (info.address.empty()) continue;  // not opened
      rows.push_back(Row(std::move(info.address), std::move(info.allocation), info.ioCount,
                         uint32_t(references_.Holders(inst)), uint32_t(inst->subscriptions.Count()),
                         info.sequence));
    }
  }
  auto reply = call.createReply();
  reply << rows;
  SendReply(reply);
}

}  // namespace tembrel
