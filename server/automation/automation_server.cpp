#include "automation_server.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm_registry.h"
#include "member_table.h"
#include "report_error.h"
#include "serial_worker.h"
#include "vek_io_comm.h"

namespace tembrel {

namespace {

constexpr const char* kServerClassPath = "/io/qel/Tembrel1/VekIoServer";
constexpr const char* kCommClassPath = "/io/qel/Tembrel1/VekIoComm";
constexpr const char* kVersion = "$[THISLibrary]$VERSION=1.01.01";
constexpr const char* kIllegalParameter = "Illegal Parameter";
// How long shutting down waits for the gateways' exchanges (each told Stop)
// before cutting short those still waiting for an answer.
constexpr std::chrono::seconds kShutdownGrace{2};

enum class ObjectClass { kVekIoServer, kVekIoComm };

ReportingClass Reporting(ObjectClass cls) {
  return cls == ObjectClass::kVekIoServer ? ReportingClass::kVekIoServer : ReportingClass::kVekIoComm;
}

// One exported instance of either class.
struct Instance {
  ObjectClass cls = ObjectClass::kVekIoServer;
  std::string path;
  std::vector<std::unique_ptr<sdbus::IObject>> exports;  // one per interface, in the contract's order
  uint64_t refs = 0;                                      // over all callers
  bool live = true;                                       // false from the start of the final release
  std::unique_ptr<VekIoComm> comm;                        // VekIoComm only
  std::shared_ptr<SerialWorker> worker;                   // VekIoComm only: runs its calls in order
  std::string key;                                        // the address text, when OpenComm made it
  bool inRegistry = false;
};
using InstancePtr = std::shared_ptr<Instance>;

// An OpenComm call that waits for its object.
struct OpenRequest {
  sdbus::MethodCall call;
  std::string caller;
  std::string address;
  std::string allocation;  // as passed in
  int32_t timeout = 0;
};

// What one unique bus name holds.
struct Caller {
  std::map<InstancePtr, uint32_t> refs;
  uint64_t locks = 0;
  std::size_t pending = 0;  // OpenComm calls not answered yet
  bool gone = false;        // left the bus while calls were pending
  std::size_t Objects() const { return refs.size() + pending; }
  bool Empty() const { return refs.empty() && locks == 0 && pending == 0; }
};

// Arguments of the IVekIoComm members, read on the bus thread.
struct CommArgs {
  int16_t adr = 0;
  int16_t bits = 0;
  int32_t value = 0;
  std::string text1;
  std::string text2;
};

enum class Admission { kOk, kGone, kDenied };

// Argument names for the bus library: sd-bus takes names for all arguments
// of a method or for none, so a method with an unnamed argument (the new
// value of a property's write accessor) is registered without names.
std::vector<std::string> BusNames(const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (n.empty()) return {};
  return names;
}

}  // namespace

class AutomationServer::Impl {
 public:
  Impl(sdbus::IConnection& bus, AutomationOptions options);
  ~Impl();
  int LockCount() const;

 private:
  using Registry = CommRegistry<Instance, OpenRequest>;

  // Calls as they arrive on the bus thread.
  void OnClassCall(ObjectClass cls, Member member, sdbus::MethodCall& call);
  void OnInstanceCall(Member member, const std::weak_ptr<Instance>& weak, sdbus::MethodCall& call);
  void OnCommMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call);
  void OnOpenComm(const InstancePtr& server, sdbus::MethodCall& call);
  void OnRelease(const InstancePtr& inst, sdbus::MethodCall& call);
  void OnNameOwnerChanged(sdbus::Message& message);

  // On the object's worker.
  void RunCommMember(Member member, const InstancePtr& inst, const CommArgs& args, const sdbus::MethodCall& call);
  void RunOpen(const InstancePtr& inst, OpenRequest request);
  void FinishOpen(const InstancePtr& inst, OpenRequest request, bool ok, const ErrorText& error,
                  const std::string& allocation);
  void FinishRelease(const InstancePtr& inst);

  // Objects.
  InstancePtr MakeInstance(ObjectClass cls);
  // MakeInstance, its failure as an error name and text.
  const char* MakeInstanceOrSay(ObjectClass cls, InstancePtr* inst, std::string* why);
  void Export(const InstancePtr& inst);
  void StartOpen(OpenRequest request);

  // Under mutex_.
  Admission AdmitLocked(const InstancePtr& inst, const std::string& sender);
  void BeginFinalReleaseLocked(const InstancePtr& inst);
  std::optional<OpenRequest> PromoteLocked(const std::string& key, std::vector<sdbus::MethodCall>* refused);
  void DropPendingLocked(const std::string& caller);
  void EraseIfEmptyLocked(const std::string& caller);
  bool ZeroLocked() const { return liveObjects_ + locks_ + pendingTotal_ == 0; }
  bool CapReachedLocked(const std::string& caller);

  // Lock count zero: on the bus thread directly, from other threads by a
  // round trip through the bus so the callback runs on the bus thread.
  void NotifyZero();
  void PostZeroCheck();

  bool Registered() const { return options_.isRegistered ? options_.isRegistered() : true; }
  void RefuseCap(const sdbus::MethodCall& call, ReportingClass cls);
  void ReapRetiredWorkers();

  // Every handler and task turns any exception into an error reply.
  template <typename Body>
  static void Guarded(const sdbus::MethodCall& call, Body&& body);

  sdbus::IConnection& bus_;
  AutomationOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, InstancePtr> instances_;  // exported, final release not finished
  std::map<std::string, Caller> callers_;
  Registry registry_;
  std::size_t liveObjects_ = 0;
  uint64_t locks_ = 0;
  std::size_t pendingTotal_ = 0;
  uint64_t nextServer_ = 1;
  uint64_t nextComm_ = 1;
  bool ending_ = false;
  bool interrupting_ = false;  // shutting down past the grace: exchanges are cut short
  std::vector<std::shared_ptr<SerialWorker>> retired_;

  SerialWorker reaper_;  // unexports VekIoServer objects outside their own calls
  std::unique_ptr<sdbus::IProxy> daemon_;
  std::vector<std::unique_ptr<sdbus::IObject>> classObjects_;
  sdbus::Slot nameWatch_;
};

// ---------------------------------------------------------------------------

AutomationServer::AutomationServer(sdbus::IConnection& bus, AutomationOptions options)
    : impl_(std::make_unique<Impl>(bus, std::move(options))) {}

AutomationServer::~AutomationServer() = default;

int AutomationServer::LockCount() const { return impl_->LockCount(); }

// ---------------------------------------------------------------------------

template <typename Body>
void AutomationServer::Impl::Guarded(const sdbus::MethodCall& call, Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    SendError(call, error_name::kNoMemory, "Out of memory.");
  } catch (const sdbus::Error& e) {
    SendError(call, error_name::kFailed, e.getMessage());
  } catch (const std::exception& e) {
    SendError(call, error_name::kFailed, e.what());
  } catch (...) {
    SendError(call, error_name::kFailed, "Internal error.");
  }
}

AutomationServer::Impl::Impl(sdbus::IConnection& bus, AutomationOptions options)
    : bus_(bus), options_(std::move(options)) {
  daemon_ = sdbus::createProxy(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // Callers that leave the bus lose their references.
  nameWatch_ = bus_.addMatch(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
      [this](sdbus::Message& message) {
        try {
          OnNameOwnerChanged(message);
        } catch (...) {
        }
      });
  for (ObjectClass cls : {ObjectClass::kVekIoServer, ObjectClass::kVekIoComm}) {
    auto object =
        sdbus::createObject(bus_, cls == ObjectClass::kVekIoServer ? kServerClassPath : kCommClassPath);
    for (const MemberSpec& m : MemberTable()) {
      if (std::strcmp(m.interface, iface::kClassFactory) != 0) continue;
      object->registerMethod(m.interface, m.name, m.inSignature, m.inNames, m.outSignature, m.outNames,
                             [this, cls, member = m.member](sdbus::MethodCall call) {
                               Guarded(call, [&] { OnClassCall(cls, member, call); });
                             });
    }
    object->finishRegistration();
    classObjects_.push_back(std::move(object));
  }
}

AutomationServer::Impl::~Impl() {
  classObjects_.clear();
  nameWatch_.reset();
  {
    std::unique_lock lock(mutex_);
    ending_ = true;
    for (auto& [name, caller] : callers_) {
      for (auto& [inst, count] : caller.refs) {
        inst->refs -= count;
        if (inst->refs == 0 && inst->live) BeginFinalReleaseLocked(inst);
      }
      caller.refs.clear();
      locks_ -= caller.locks;
      caller.locks = 0;
      caller.gone = true;
    }
    // Objects nobody referenced yet (an open in progress) are released when it ends.
    const auto idle = [this] { return instances_.empty() && pendingTotal_ == 0; };
    if (!idle_.wait_for(lock, kShutdownGrace, idle)) {
      // A silent gateway would hold the process for its whole time-out (up to
      // INT32_MAX ms). The instances still listed have not finished their
      // final release, so their connections are alive to be interrupted.
      interrupting_ = true;
      for (auto& [path, inst] : instances_)
        if (inst->comm) inst->comm->Interrupt();
      idle_.wait(lock, idle);
    }
  }
  reaper_.PostLast([] {});
  reaper_.Join();
  std::vector<std::shared_ptr<SerialWorker>> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& worker : retired) worker->Join();
  daemon_.reset();
}

int AutomationServer::Impl::LockCount() const {
  std::lock_guard lock(mutex_);
  const uint64_t count = liveObjects_ + locks_ + pendingTotal_;
  return count > uint64_t(INT_MAX) ? INT_MAX : int(count);
}

// ---------------------------------------------------------------------------
// Objects

InstancePtr AutomationServer::Impl::MakeInstance(ObjectClass cls) {
  ReapRetiredWorkers();
  auto inst = std::make_shared<Instance>();
  inst->cls = cls;
  uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = cls == ObjectClass::kVekIoServer ? nextServer_++ : nextComm_++;
  }
  inst->path = std::string(cls == ObjectClass::kVekIoServer ? kServerClassPath : kCommClassPath) + "/" +
               std::to_string(number);
  if (cls == ObjectClass::kVekIoComm) {
    inst->comm = std::make_unique<VekIoComm>();
    inst->worker = std::make_shared<SerialWorker>();
  }
  Export(inst);
  return inst;
}

const char* AutomationServer::Impl::MakeInstanceOrSay(ObjectClass cls, InstancePtr* inst, std::string* why) {
  try {
    *inst = MakeInstance(cls);
    return nullptr;
  } catch (const std::bad_alloc&) {
    *why = "The object cannot be created: out of memory.";
    return error_name::kNoMemory;
  } catch (const sdbus::Error& e) {
    *why = "The object cannot be created: " + e.getMessage();
  } catch (const std::exception& e) {
    *why = std::string("The object cannot be created: ") + e.what();
  } catch (...) {
    *why = "The object cannot be created.";
  }
  inst->reset();
  return error_name::kFailed;
}

// One sdbus object per interface on the one path, so that the interfaces are
// introspected in the contract's order: sd-bus lists the interfaces of a path
// newest first, so they are added last to first.
void AutomationServer::Impl::Export(const InstancePtr& inst) {
  const auto& interfaces =
      inst->cls == ObjectClass::kVekIoServer ? ServerInstanceInterfaces() : CommInstanceInterfaces();
  std::weak_ptr<Instance> weak = inst;
  for (auto it = interfaces.rbegin(); it != interfaces.rend(); ++it) {
    const char* name = *it;
    auto object = sdbus::createObject(bus_, inst->path);
    for (const MemberSpec& m : MemberTable()) {
      if (std::strcmp(m.interface, name) != 0) continue;
      if (m.signal) {
        object->registerSignal(m.interface, m.name, m.inSignature, m.inNames);
        continue;
      }
      object->registerMethod(m.interface, m.name, m.inSignature, BusNames(m.inNames), m.outSignature,
                             BusNames(m.outNames), [this, weak, member = m.member](sdbus::MethodCall call) {
                               Guarded(call, [&] { OnInstanceCall(member, weak, call); });
                             });
    }
    object->finishRegistration();
    inst->exports.push_back(std::move(object));
  }
}

void AutomationServer::Impl::ReapRetiredWorkers() {
  std::vector<std::shared_ptr<SerialWorker>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->Finished()) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : done) worker->Join();
}

// ---------------------------------------------------------------------------
// Bookkeeping under mutex_

Admission AutomationServer::Impl::AdmitLocked(const InstancePtr& inst, const std::string& sender) {
  if (!inst->live) return Admission::kGone;
  auto it = callers_.find(sender);
  if (it == callers_.end() || it->second.refs.count(inst) == 0) return Admission::kDenied;
  return Admission::kOk;
}

bool AutomationServer::Impl::CapReachedLocked(const std::string& caller) {
  auto it = callers_.find(caller);
  return it != callers_.end() && it->second.Objects() >= options_.maxObjectsPerCaller;
}

void AutomationServer::Impl::EraseIfEmptyLocked(const std::string& caller) {
  auto it = callers_.find(caller);
  if (it != callers_.end() && it->second.Empty()) callers_.erase(it);
}

void AutomationServer::Impl::DropPendingLocked(const std::string& caller) {
  auto it = callers_.find(caller);
  if (it == callers_.end()) return;
  --it->second.pending;
  --pendingTotal_;
  if (it->second.Empty()) callers_.erase(it);
  idle_.notify_all();  // the destructor waits for every call to be answered
}

// The last reference went: the object stops being live at once; its final
// release runs on its own worker, after the calls queued before it (a
// VekIoComm tells its gateway Stop there), and ends by unexporting it.
void AutomationServer::Impl::BeginFinalReleaseLocked(const InstancePtr& inst) {
  inst->live = false;
  --liveObjects_;
  if (inst->inRegistry)
    if (Registry::Entry* entry = registry_.Find(inst->key); entry && entry->object == inst)
      entry->state = Registry::State::kClosing;
  if (inst->worker) {
    inst->worker->PostLast([this, inst] {
      inst->comm->FinalRelease();
      FinishRelease(inst);
    });
  } else {
    reaper_.Post([this, inst] { FinishRelease(inst); });
  }
}

// The entry's object is gone: the first OpenComm call still waiting for the
// text becomes the opener of a new object; without one the entry goes.
std::optional<OpenRequest> AutomationServer::Impl::PromoteLocked(const std::string& key,
                                                                 std::vector<sdbus::MethodCall>* refused) {
  Registry::Entry* entry = registry_.Find(key);
  while (entry && !entry->waiting.empty()) {
    OpenRequest request = std::move(entry->waiting.front());
    entry->waiting.pop_front();
    auto it = callers_.find(request.caller);
    const bool gone = it == callers_.end() || it->second.gone;
    if (ending_ || gone) {
      // Answered after the lock (a caller that left gets nothing it can see).
      refused->push_back(std::move(request.call));
      DropPendingLocked(request.caller);
      continue;
    }
    entry->state = Registry::State::kOpening;
    entry->object = nullptr;
    return request;
  }
  registry_.Remove(key);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Lock count

void AutomationServer::Impl::NotifyZero() {
  {
    std::lock_guard lock(mutex_);
    if (ending_ || !ZeroLocked()) return;
  }
  try {
    if (options_.onLockCountZero) options_.onLockCountZero();
  } catch (...) {
    // The process's own business; nothing of it may reach the bus library.
  }
}

void AutomationServer::Impl::PostZeroCheck() {
  try {
    auto call = daemon_->createMethodCall("org.freedesktop.DBus", "GetId");
    daemon_->callMethod(call, [this](sdbus::MethodReply&, const sdbus::Error*) { NotifyZero(); });
  } catch (...) {
  }
}

void AutomationServer::Impl::RefuseCap(const sdbus::MethodCall& call, ReportingClass cls) {
  char text[128];
  std::snprintf(text, sizeof text, "Too many objects for one caller: at most %zu.", options_.maxObjectsPerCaller);
  ReportError(call, cls, text, Registered());
}

// ---------------------------------------------------------------------------
// Class objects

void AutomationServer::Impl::OnClassCall(ObjectClass cls, Member member, sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  if (sender.empty()) {
    SendError(call, error_name::kAccessDenied, "The caller has no bus name.");
    return;
  }
  if (member == Member::LockServer) {
    bool lockIt = false;
    call >> lockIt;
    bool zero = false;
    {
      std::lock_guard lock(mutex_);
      if (lockIt) {
        ++callers_[sender].locks;
        ++locks_;
      } else if (auto it = callers_.find(sender); it != callers_.end() && it->second.locks > 0) {
        // A caller unlocks only what it locked.
        --it->second.locks;
        --locks_;
        EraseIfEmptyLocked(sender);
        zero = ZeroLocked();
      }
    }
    SendReply(call.createReply());
    if (zero) NotifyZero();
    return;
  }

  // CreateInstance
  enum { kMake, kEnding, kCap } what = kMake;
  {
    std::lock_guard lock(mutex_);
    if (ending_) {
      what = kEnding;
    } else if (CapReachedLocked(sender)) {
      what = kCap;
    } else {
      ++callers_[sender].pending;  // counts against the cap while the object is made
      ++pendingTotal_;
    }
  }
  if (what == kEnding) {
    SendError(call, error_name::kFailed, "The server is ending.");
    return;
  }
  if (what == kCap) {
    RefuseCap(call, Reporting(cls));
    return;
  }
  InstancePtr inst;
  std::string why;
  const char* name = MakeInstanceOrSay(cls, &inst, &why);
  if (!inst) {
    bool zero;
    {
      std::lock_guard lock(mutex_);
      DropPendingLocked(sender);
      zero = ZeroLocked();
    }
    SendError(call, name, why);
    if (zero) NotifyZero();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Caller& caller = callers_[sender];
    --caller.pending;
    --pendingTotal_;
    caller.refs[inst] = 1;
    inst->refs = 1;
    ++liveObjects_;
    instances_[inst->path] = inst;
  }
  auto reply = call.createReply();
  reply << sdbus::ObjectPath(inst->path);
  SendReply(reply);
}

// ---------------------------------------------------------------------------
// Instances

void AutomationServer::Impl::OnInstanceCall(Member member, const std::weak_ptr<Instance>& weak,
                                            sdbus::MethodCall& call) {
  InstancePtr inst = weak.lock();
  if (!inst) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
    return;
  }
  switch (member) {
    case Member::OpenComm:
      OnOpenComm(inst, call);
      return;
    case Member::Release:
      OnRelease(inst, call);
      return;
    case Member::AddRef:
    case Member::QueryInterface:
    case Member::InterfaceSupportsErrorInfo:
    case Member::get_Version:
      break;
    default:
      OnCommMember(member, inst, call);
      return;
  }

  std::string name;
  if (member == Member::QueryInterface || member == Member::InterfaceSupportsErrorInfo) call >> name;
  const std::string sender = call.getSender();
  Admission admission;
  uint32_t own = 0;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    admission = AdmitLocked(inst, sender);
    if (admission == Admission::kOk && member == Member::AddRef) {
      uint32_t& count = callers_[sender].refs[inst];
      if (count == UINT32_MAX) {
        full = true;
      } else {
        own = ++count;
        ++inst->refs;
      }
    }
  }
  if (admission == Admission::kGone) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
    return;
  }
  if (admission == Admission::kDenied) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
    return;
  }
  auto reply = call.createReply();
  const char* dual = inst->cls == ObjectClass::kVekIoServer ? iface::kVekIoServer : iface::kVekIoComm;
  switch (member) {
    case Member::AddRef:
      if (full) {
        SendError(call, error_name::kLimitsExceeded, "The caller holds the most references it can.");
        return;
      }
      reply << own;
      break;
    case Member::QueryInterface: {
      const auto& interfaces =
          inst->cls == ObjectClass::kVekIoServer ? ServerInstanceInterfaces() : CommInstanceInterfaces();
      bool supported = name == "org.freedesktop.DBus.Introspectable" || name == "org.freedesktop.DBus.Peer" ||
                       name == "org.freedesktop.DBus.Properties";
      for (const char* i : interfaces) supported = supported || name == i;
      reply << supported;
      break;
    }
    case Member::InterfaceSupportsErrorInfo:
      reply << (name == dual);
      break;
    case Member::get_Version:
      reply << std::string(kVersion);
      break;
    default:
      break;
  }
  SendReply(reply);
}

void AutomationServer::Impl::OnRelease(const InstancePtr& inst, sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  Admission admission;
  uint32_t own = 0;
  bool zero = false;
  {
    std::lock_guard lock(mutex_);
    admission = AdmitLocked(inst, sender);
    if (admission == Admission::kOk) {
      Caller& caller = callers_[sender];
      auto it = caller.refs.find(inst);
      own = --it->second;
      --inst->refs;
      if (own == 0) caller.refs.erase(it);
      if (inst->refs == 0) BeginFinalReleaseLocked(inst);
      EraseIfEmptyLocked(sender);
      zero = ZeroLocked();
    }
  }
  if (admission == Admission::kGone) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
    return;
  }
  if (admission == Admission::kDenied) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
    return;
  }
  auto reply = call.createReply();
  reply << own;
  SendReply(reply);
  if (zero) NotifyZero();
}

void AutomationServer::Impl::OnNameOwnerChanged(sdbus::Message& message) {
  std::string name, oldOwner, newOwner;
  message >> name >> oldOwner >> newOwner;
  if (name.empty() || name[0] != ':' || !newOwner.empty()) return;
  bool zero = false;
  {
    std::lock_guard lock(mutex_);
    auto it = callers_.find(name);
    if (it == callers_.end()) return;
    Caller& caller = it->second;
    for (auto& [inst, count] : caller.refs) {
      inst->refs -= count;
      if (inst->refs == 0 && inst->live) BeginFinalReleaseLocked(inst);
    }
    caller.refs.clear();
    locks_ -= caller.locks;
    caller.locks = 0;
    caller.gone = true;  // its pending OpenComm calls give it nothing
    EraseIfEmptyLocked(name);
    zero = ZeroLocked();
  }
  if (zero) NotifyZero();
}

// ---------------------------------------------------------------------------
// IVekIoComm members: admitted on the bus thread, run on the object's worker.

void AutomationServer::Impl::OnCommMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call) {
  CommArgs args;
  switch (member) {
    case Member::get_bValue:
      call >> args.adr;
      break;
    case Member::put_bValue:
      call >> args.adr >> args.value;
      break;
    case Member::get_Value:
      call >> args.adr >> args.bits;
      break;
    case Member::put_Value:
      call >> args.adr >> args.bits >> args.value;
      break;
    case Member::Open:
      call >> args.text1 >> args.text2 >> args.value;
      break;
    case Member::SetIoCount:
      call >> args.value;
      break;
    case Member::SetIoAllocation:
      call >> args.text1;
      break;
    default:
      break;
  }
  const std::string sender = call.getSender();
  std::function<void()> task = [this, member, inst, args = std::move(args), call] {
    Guarded(call, [&] { RunCommMember(member, inst, args, call); });
  };
  Admission admission;
  bool posted = false;
  {
    std::lock_guard lock(mutex_);
    admission = AdmitLocked(inst, sender);
    if (admission == Admission::kOk) posted = inst->worker->Post(std::move(task));
  }
  if (admission == Admission::kDenied) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
  } else if (!posted) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
  }
}

void AutomationServer::Impl::RunCommMember(Member member, const InstancePtr& inst, const CommArgs& args,
                                           const sdbus::MethodCall& call) {
  VekIoComm& comm = *inst->comm;
  ErrorText error;
  int result = -1;
  int32_t number = 0;
  std::string text;
  enum { kNone, kNumber, kText } out = kNone;
  switch (member) {
    case Member::get_QelState:
      result = comm.get_QelState(&number, &error);
      out = kNumber;
      break;
    case Member::get_bValue:
      result = comm.get_bValue(args.adr, &number, &error);
      out = kNumber;
      break;
    case Member::put_bValue:
      result = comm.put_bValue(args.adr, args.value, &error);
      break;
    case Member::get_Value:
      result = comm.get_Value(args.adr, args.bits, &number, &error);
      out = kNumber;
      break;
    case Member::put_Value:
      result = comm.put_Value(args.adr, args.bits, args.value, &error);
      break;
    case Member::UpdateReadCache:
      result = comm.UpdateReadCache(&error);
      break;
    case Member::UpdateWriteCache:
      result = comm.UpdateWriteCache(&error);
      break;
    case Member::GetAbnormalIdCount:
      result = comm.GetAbnormalIdCount(&number, &error);
      out = kNumber;
      break;
    case Member::DumpAbnormalId:
      result = comm.DumpAbnormalId(&text, &error);
      out = kText;
      break;
    case Member::Open:
      result = comm.Open(args.text1, args.text2, args.value, &error);
      break;
    case Member::Close:
      result = comm.Close();
      break;
    case Member::GetIoCount:
      result = comm.GetIoCount(&number, &error);
      out = kNumber;
      break;
    case Member::SetIoCount:
      result = comm.SetIoCount(args.value, &error);
      break;
    case Member::GetIoAllocation:
      result = comm.GetIoAllocation(&text, &error);
      out = kText;
      break;
    case Member::SetIoAllocation:
      result = comm.SetIoAllocation(args.text1, &error);
      break;
    case Member::QelStart:
      result = comm.QelStart(&error);
      break;
    case Member::QelStop:
      result = comm.QelStop(&error);
      break;
    case Member::ExecuteSizing:
      result = comm.ExecuteSizing(&error);
      break;
    case Member::GetIdCount:
      result = comm.GetIdCount(&number, &error);
      out = kNumber;
      break;
    case Member::DumpId:
      result = comm.DumpId(&text, &error);
      out = kText;
      break;
    default:
      SendError(call, error_name::kFailed, "Not a member of this object.");
      return;
  }
  if (result != 0) {
    ReportError(call, ReportingClass::kVekIoComm, error.c_str(), Registered());
    return;
  }
  auto reply = call.createReply();
  if (out == kNumber) reply << number;
  if (out == kText) reply << text;
  SendReply(reply);
}

// ---------------------------------------------------------------------------
// OpenComm

void AutomationServer::Impl::OnOpenComm(const InstancePtr& server, sdbus::MethodCall& call) {
  OpenRequest request;
  call >> request.address >> request.allocation >> request.timeout;
  request.caller = call.getSender();
  request.call = call;
  enum { kDenied, kGone, kIllegal, kEnding, kCap, kShare, kWait, kNew } what;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    const Admission admission = AdmitLocked(server, request.caller);
    if (admission != Admission::kOk) {
      what = admission == Admission::kGone ? kGone : kDenied;
    } else if (request.address.empty()) {
      what = kIllegal;
    } else if (ending_) {
      what = kEnding;
    } else {
      Registry::Entry* entry = registry_.Find(request.address);
      const bool live = entry && entry->state == Registry::State::kLive;
      const bool holds = live && callers_[request.caller].refs.count(entry->object) != 0;
      if (!holds && CapReachedLocked(request.caller)) {
        what = kCap;
      } else if (live) {
        // Shared: the caller gets a reference; the allocation goes back as passed.
        ++callers_[request.caller].refs[entry->object];
        ++entry->object->refs;
        path = entry->object->path;
        what = kShare;
      } else {
        ++callers_[request.caller].pending;
        ++pendingTotal_;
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
    case kDenied:
      SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
      return;
    case kGone:
      SendError(call, error_name::kUnknownObject, "The object is gone.");
      return;
    case kIllegal:
      ReportError(call, ReportingClass::kVekIoServer, kIllegalParameter, Registered());
      return;
    case kEnding:
      SendError(call, error_name::kFailed, "The server is ending.");
      return;
    case kCap:
      RefuseCap(call, ReportingClass::kVekIoServer);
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
      StartOpen(std::move(request));
      return;
  }
}

// Makes the new object for the request's address text and opens it on the
// object's own worker; the reply goes from there.
void AutomationServer::Impl::StartOpen(OpenRequest request) {
  for (;;) {
    InstancePtr inst;
    std::string why;
    const char* name = MakeInstanceOrSay(ObjectClass::kVekIoComm, &inst, &why);
    if (!inst) {
      // No object: this call is told so, the next waiting one tries anew.
      std::vector<sdbus::MethodCall> refused;
      std::optional<OpenRequest> next;
      bool zero;
      {
        std::lock_guard lock(mutex_);
        DropPendingLocked(request.caller);
        next = PromoteLocked(request.address, &refused);
        zero = ZeroLocked();
      }
      SendError(request.call, name, why);
      for (auto& c : refused) SendError(c, error_name::kFailed, "The server is ending.");
      if (zero) PostZeroCheck();
      if (!next) return;
      request = std::move(*next);
      continue;
    }
    inst->key = request.address;
    inst->inRegistry = true;
    std::function<void()> task = [this, inst, request = std::move(request)]() mutable {
      RunOpen(inst, std::move(request));
    };
    std::lock_guard lock(mutex_);
    if (Registry::Entry* entry = registry_.Find(inst->key)) entry->object = inst;
    instances_[inst->path] = inst;
    ++liveObjects_;
    if (interrupting_) inst->comm->Interrupt();  // made while shutting down: its open fails at once
    inst->worker->Post(std::move(task));
    return;
  }
}

void AutomationServer::Impl::RunOpen(const InstancePtr& inst, OpenRequest request) {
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
  FinishOpen(inst, std::move(request), ok, error, allocation);
}

void AutomationServer::Impl::FinishOpen(const InstancePtr& inst, OpenRequest request, bool ok,
                                        const ErrorText& error, const std::string& allocation) {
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
    std::lock_guard lock(mutex_);
    Registry::Entry* entry = registry_.Find(inst->key);
    if (entry && entry->object != inst) entry = nullptr;
    if (ok) {
      if (entry) entry->state = Registry::State::kLive;
      auto grant = [&](OpenRequest& r, const std::string& text) {
        auto it = callers_.find(r.caller);
        const bool gone = it == callers_.end() || it->second.gone;
        if (ending_) {
          refused.push_back(std::move(r.call));
        } else if (!gone) {
          ++it->second.refs[inst];
          ++inst->refs;
          grants.push_back({std::move(r.call), text});
        }
        DropPendingLocked(r.caller);
      };
      grant(request, allocation);
      if (entry) {
        waiting.swap(entry->waiting);
        for (OpenRequest& w : waiting) grant(w, w.allocation);
      }
      if (inst->refs == 0) BeginFinalReleaseLocked(inst);  // every caller has left meanwhile
    } else {
      DropPendingLocked(request.caller);
      BeginFinalReleaseLocked(inst);  // the waiting calls try anew once it is closed
    }
    zero = ZeroLocked();
  }
  if (!ok) ReportError(request.call, ReportingClass::kVekIoComm, error.c_str(), Registered());
  for (Grant& g : grants) {
    try {
      auto reply = g.call.createReply();
      reply << g.allocation << sdbus::ObjectPath(inst->path);
      SendReply(reply);
    } catch (...) {
    }
  }
  for (auto& c : refused) SendError(c, error_name::kFailed, "The server is ending.");
  if (zero) PostZeroCheck();
}

void AutomationServer::Impl::FinishRelease(const InstancePtr& inst) {
  std::vector<sdbus::MethodCall> refused;
  std::optional<OpenRequest> next;
  bool zero = false;
  {
    std::lock_guard lock(mutex_);
    if (inst->inRegistry) {
      if (Registry::Entry* entry = registry_.Find(inst->key); entry && entry->object == inst)
        next = PromoteLocked(inst->key, &refused);
      inst->inRegistry = false;
    }
    // Only calls refused here lower the count (the object's own part went
    // when its release began).
    zero = !refused.empty() && ZeroLocked() && !ending_;
  }
  inst->exports.clear();  // unexported: later calls get UnknownObject from the bus library
  for (auto& c : refused) SendError(c, error_name::kFailed, "The server is ending.");
  refused.clear();
  if (next) StartOpen(std::move(*next));
  if (zero) PostZeroCheck();
  std::lock_guard lock(mutex_);
  instances_.erase(inst->path);
  if (inst->worker) retired_.push_back(inst->worker);
  idle_.notify_all();
}

}  // namespace tembrel
