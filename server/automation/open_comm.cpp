#include "open_comm.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <new>
#include <utility>

#include "object_table.h"
#include "report_error.h"

namespace tembrel {

namespace {
constexpr const char* kIllegalParameter = "Illegal Parameter";
// How long an open whose callers have all left may go on (so that a gateway
// that answers is still told Stop), as long as shutting down gives.
constexpr std::chrono::seconds kDesertedGrace{2};
}  // namespace

void OpenComm::OnCall(const InstancePtr& server, OpenRequest request) {
  const sdbus::MethodCall call = request.call;
  enum { kRefused, kIllegal, kEnding, kCap, kShare, kWait, kNew } what;
  Admission admission;
  std::string path;
  {
    std::lock_guard lock(table_.Mutex());
    References& refs = table_.Refs();
    admission = refs.Admit(server, request.caller);
    if (admission != Admission::kOk) {
      what = kRefused;
    } else if (request.address.empty()) {
      what = kIllegal;
    } else if (table_.Ending()) {
      what = kEnding;
    } else {
      Registry::Entry* entry = registry_.Find(request.address);
      const bool live = entry && entry->state == Registry::State::kLive;
      const bool holds = live && refs.Holds(request.caller, entry->object);
      if (!holds && refs.CapReached(request.caller)) {
        what = kCap;
      } else if (live) {
        // Shared: the caller gets a reference; the allocation goes back as passed.
        refs.Give(request.caller, entry->object);
        path = entry->object->path;
        what = kShare;
      } else {
        refs.AddPending(request.caller);
        if (entry) {
          entry->waiting.push_back(std::move(request));  // answered when the open or close in progress ends
          what = kWait;
        } else {
          registry_.Add(request.address).state = Registry::State::kOpening;
          what = kNew;
        }
      }
    }
  }
  switch (what) {
    case kRefused:
      RefuseAdmission(admission, call);
      return;
    case kIllegal:
      ReportError(call, ReportingClass::kVekIoServer, kIllegalParameter, host_.Registered());
      return;
    case kEnding:
      SendError(call, error_name::kFailed, "The server is ending.");
      return;
    case kCap:
      host_.RefuseCap(call, ReportingClass::kVekIoServer);
      return;
    case kShare: {
      auto reply = call.createReply();
      reply << request.allocation << sdbus::ObjectPath(path);
      SendReply(reply);
      return;
    }
    case kWait:
      return;
    case kNew:
      Start(std::move(request));
      return;
  }
}

// Makes the new object for the request's address text and opens it on the
// object's own worker; the reply goes from there.
void OpenComm::Start(OpenRequest request) {
  for (;;) {
    InstancePtr inst;
    std::string why;
    const char* name = nullptr;
    bool full;
    {
      std::lock_guard lock(table_.Mutex());
      full = !table_.ReserveConnectionLocked();
    }
    if (!full) inst = host_.MakeInstanceOrSay(ObjectClass::kVekIoComm, &name, &why);
    if (!inst) {
      // No object: this call is told so, the next waiting one tries anew.
      std::vector<sdbus::MethodCall> refused;
      std::optional<OpenRequest> next;
      bool zero;
      {
        std::lock_guard lock(table_.Mutex());
        if (!full) table_.UnreserveConnectionLocked();
        table_.Refs().DropPending(request.caller);
        table_.NotifyIdle();
        next = PromoteLocked(request.address, &refused);
        zero = table_.Refs().Zero();
      }
      if (full)
        host_.RefuseConnection(request.call, ReportingClass::kVekIoServer);
      else
        SendError(request.call, name, why);
      for (auto& c : refused) SendError(c, error_name::kFailed, "The server is ending.");
      if (zero) host_.PostZeroCheck();
      if (!next) return;
      request = std::move(*next);
      continue;
    }
    inst->key = request.address;
    inst->opener = request.caller;
    inst->inRegistry = true;
    std::function<void()> task = [this, inst, request = std::move(request)]() mutable {
      Run(inst, std::move(request));
    };
    std::lock_guard lock(table_.Mutex());
    if (Registry::Entry* entry = registry_.Find(inst->key)) entry->object = inst;
    table_.AddLocked(inst);
    table_.Refs().ObjectMade();
    if (table_.Interrupting()) inst->comm->Interrupt();  // made while shutting down: its open fails at once
    inst->worker->Post(std::move(task));
    return;
  }
}

void OpenComm::Run(const InstancePtr& inst, OpenRequest request) {
  ErrorText error;
  std::string allocation;
  bool ok = false;
  try {
    VekIoComm& comm = *inst->comm;
    int32_t count = 0;
    int result = comm.Open(request.address, request.allocation, request.timeout, &error);
    if (result == 0) result = comm.GetIoCount(&count, &error);  // refreshes the connection's IoCount
    if (result == 0) result = comm.GetIoAllocation(&allocation, &error);
    ok = result == 0;
  } catch (const std::bad_alloc&) {
    error.assign("Out of memory.");
  } catch (...) {
    error.assign("Internal error.");
  }
  // A failed open releases the object before the reply: its gateway is told
  // Stop where the socket was opened.
  if (!ok) inst->comm->FinalRelease();
  Finish(inst, std::move(request), ok, error, allocation);
}

void OpenComm::Finish(const InstancePtr& inst, OpenRequest request, bool ok, const ErrorText& error,
                      const std::string& allocation) {
  struct Grant {
    sdbus::MethodCall call;
    std::string allocation;
  };
  std::vector<Grant> grants;
  std::vector<sdbus::MethodCall> refused;
  // The waiting calls leave the registry under the lock but are destroyed
  // after it (those of callers that left included): destroying a message
  // takes the bus library's lock, which the bus thread holds while it waits
  // for ours.
  std::deque<OpenRequest> waiting;
  bool zero;
  {
    std::lock_guard lock(table_.Mutex());
    References& refs = table_.Refs();
    Registry::Entry* entry = registry_.Find(inst->key);
    if (entry && entry->object != inst) entry = nullptr;
    if (ok) {
      if (entry) entry->state = Registry::State::kLive;
      auto grant = [&](OpenRequest& r, const std::string& text) {
        if (table_.Ending()) {
          refused.push_back(std::move(r.call));
        } else if (refs.Present(r.caller)) {
          refs.Give(r.caller, inst);
          grants.push_back({std::move(r.call), text});
        }
        refs.DropPending(r.caller);
      };
      grant(request, allocation);
      if (entry) {
        waiting.swap(entry->waiting);
        for (OpenRequest& w : waiting) grant(w, w.allocation);
      }
      if (inst->refs == 0) host_.BeginFinalReleaseLocked(inst);  // every caller has left meanwhile
    } else {
      refs.DropPending(request.caller);
      host_.BeginFinalReleaseLocked(inst);  // the waiting calls try anew once it is closed
    }
    table_.NotifyIdle();  // the destructor waits for every call to be answered
    zero = refs.Zero();
  }
  if (!ok) ReportError(request.call, ReportingClass::kVekIoComm, error.c_str(), host_.Registered());
  for (Grant& g : grants) {
    try {
      auto reply = g.call.createReply();
      reply << g.allocation << sdbus::ObjectPath(inst->path);
      SendReply(reply);
    } catch (...) {
    }
  }
  for (auto& c : refused) SendError(c, error_name::kFailed, "The server is ending.");
  if (zero) host_.PostZeroCheck();
}

void OpenComm::ClosingLocked(const Instance& inst) {
  if (!inst.inRegistry) return;
  if (Registry::Entry* entry = registry_.Find(inst.key); entry && entry->object.get() == &inst)
    entry->state = Registry::State::kClosing;
}

void OpenComm::Closed(const InstancePtr& inst) {
  std::vector<sdbus::MethodCall> refused;
  std::optional<OpenRequest> next;
  bool zero = false;
  {
    std::lock_guard lock(table_.Mutex());
    if (!inst->inRegistry) return;
    if (Registry::Entry* entry = registry_.Find(inst->key); entry && entry->object == inst)
      next = PromoteLocked(inst->key, &refused);
    inst->inRegistry = false;
    // Only calls refused here lower the count (the object's own part went
    // when its release began).
    zero = !refused.empty() && table_.Refs().Zero() && !table_.Ending();
  }
  for (auto& c : refused) SendError(c, error_name::kFailed, "The server is ending.");
  refused.clear();
  if (next) Start(std::move(*next));
  if (zero) host_.PostZeroCheck();
}

// The entry's object is gone: the first OpenComm call still waiting for the
// text becomes the opener of a new object; without one the entry goes.
std::optional<OpenRequest> OpenComm::PromoteLocked(const std::string& key, std::vector<sdbus::MethodCall>* refused) {
  Registry::Entry* entry = registry_.Find(key);
  References& refs = table_.Refs();
  while (entry && !entry->waiting.empty()) {
    OpenRequest request = std::move(entry->waiting.front());
    entry->waiting.pop_front();
    if (table_.Ending() || !refs.Present(request.caller)) {
      // Answered after the lock (a caller that left gets nothing it can see).
      refused->push_back(std::move(request.call));
      refs.DropPending(request.caller);
      table_.NotifyIdle();
      continue;
    }
    entry->state = Registry::State::kOpening;
    entry->object = nullptr;
    return request;
  }
  registry_.Remove(key);
  return std::nullopt;
}

bool OpenComm::DesertedLocked(const Instance& inst) {
  if (!inst.comm || !inst.inRegistry) return false;
  Registry::Entry* entry = registry_.Find(inst.key);
  if (!entry || entry->object.get() != &inst || entry->state != Registry::State::kOpening) return false;
  const References& refs = table_.Refs();
  if (refs.Present(inst.opener)) return false;
  for (const OpenRequest& w : entry->waiting)
    if (refs.Present(w.caller)) return false;
  return true;
}

void OpenComm::CallerLeftLocked() {
  const auto due = std::chrono::steady_clock::now() + kDesertedGrace;
  bool any = false;
  for (auto& [path, inst] : table_.Instances())
    if (DesertedLocked(*inst)) any = deserted_.emplace(path, due).second || any;
  if (any) cutterWake_.notify_all();
}

void OpenComm::StartCutter() {
  cutter_ = std::thread([this] { RunCutter(); });
}

void OpenComm::StopCutter() {
  {
    std::lock_guard lock(table_.Mutex());
    cutterEnds_ = true;
  }
  cutterWake_.notify_all();
  if (cutter_.joinable()) cutter_.join();
}

// Instances are found by path in the server's list, which holds them: no
// reference is taken or dropped here.
void OpenComm::RunCutter() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(table_.Mutex());
  while (!cutterEnds_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = deserted_.begin(); it != deserted_.end();) {
      if (it->second > now) {
        next = std::min(next, it->second);
        ++it;
        continue;
      }
      auto found = table_.Instances().find(it->first);
      if (found != table_.Instances().end() && DesertedLocked(*found->second)) found->second->comm->Interrupt();
      it = deserted_.erase(it);
    }
    if (next == Clock::time_point::max())
      cutterWake_.wait(lock);
    else
      cutterWake_.wait_until(lock, next);
  }
}

}  // namespace tembrel
