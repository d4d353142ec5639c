#include "automation_server.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "automation_server_impl.h"
#include "image_outlet.h"
#include "member_dispatch.h"

namespace tembrel {

namespace {

using contract::kVekIoCommPath;
using contract::kVekIoServerPath;
// How long shutting down waits for the gateways' exchanges (each told Stop)
// before cutting short those still waiting for an answer.
constexpr std::chrono::seconds kShutdownGrace{2};

ReportingClass Reporting(ObjectClass cls) {
  return cls == ObjectClass::kVekIoServer ? ReportingClass::kVekIoServer : ReportingClass::kVekIoComm;
}

// Argument names for the bus library: sd-bus takes names for all arguments
// of a method or for none, so a method with an unnamed argument (the new
// value of a property's write accessor) is registered without names.
std::vector<std::string> BusNames(const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (n.empty()) return {};
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------

AutomationServer::AutomationServer(sdbus::IConnection& bus, AutomationOptions options)
    : impl_(std::make_unique<Impl>(bus, std::move(options))) {}

AutomationServer::~AutomationServer() = default;

int AutomationServer::LockCount() const { return impl_->LockCount(); }

// ---------------------------------------------------------------------------
// Class objects, shutdown

AutomationServer::Impl::Impl(sdbus::IConnection& bus, AutomationOptions options)
    : bus_(bus),
      options_(std::move(options)),
      table_(options_.maxObjectsPerCaller, options_.maxConnections),
      openComm_(table_, *this),
      reaper_(options_.afterWorkerTask) {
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
        sdbus::createObject(bus_, cls == ObjectClass::kVekIoServer ? kVekIoServerPath : kVekIoCommPath);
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
  ExportManager();
  openComm_.StartCutter();
}

AutomationServer::Impl::~Impl() {
  openComm_.StopCutter();  // shutting down cuts every open short itself
  manager_.reset();
  classObjects_.clear();
  nameWatch_.reset();
  {
    std::unique_lock lock(table_.Mutex());
    table_.SetEndingLocked();
    // Armed outputs go to their safe state before their gateways are told Stop.
    for (auto& [path, inst] : table_.Instances())
      if (inst->scanner && inst->live) inst->scanner->Stopping();
    std::vector<InstancePtr> unreferenced;
    table_.Refs().DropAll(&unreferenced);
    for (const InstancePtr& inst : unreferenced) BeginFinalReleaseLocked(inst);
    // Objects nobody referenced yet (an open in progress) are released when it ends.
    if (!table_.WaitIdle(lock, kShutdownGrace)) {
      // A silent gateway would hold the process for its whole time-out (up to
      // INT32_MAX ms). The instances still listed have not finished their
      // final release, so their connections are alive to be interrupted.
      table_.SetInterruptingLocked();
      for (auto& [path, inst] : table_.Instances())
        if (inst->comm) inst->comm->Interrupt();
      table_.WaitIdle(lock, std::chrono::milliseconds(0));
    }
  }
  scanEngine_.Stop();  // a scan still in flight goes to its worker, which ends it at once
  reaper_.PostLast([] {});
  reaper_.Join();
  table_.JoinRetiredWorkers();
  daemon_.reset();
}

int AutomationServer::Impl::LockCount() const {
  std::lock_guard lock(table_.Mutex());
  return table_.Refs().LockCount();
}

void AutomationServer::Impl::OnClassCall(ObjectClass cls, Member member, sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  if (sender.empty()) {
    SendError(call, error_name::kAccessDenied, "The caller has no bus name.");
    return;
  }
  if (member == Member::LockServer) {
    OnLockServer(call);
  } else {
    OnCreateInstance(cls, call);
  }
}

void AutomationServer::Impl::OnLockServer(sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  bool lockIt = false;
  call >> lockIt;
  bool zero = false;
  {
    std::lock_guard lock(table_.Mutex());
    if (lockIt) {
      table_.Refs().Lock(sender);
    } else if (table_.Refs().Unlock(sender)) {
      zero = table_.Refs().Zero();
    }
  }
  SendReply(call.createReply());
  if (zero) NotifyZero();
}

void AutomationServer::Impl::OnCreateInstance(ObjectClass cls, sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  enum { kMake, kEnding, kCap, kFull } what = kMake;
  {
    std::lock_guard lock(table_.Mutex());
    if (table_.Ending()) {
      what = kEnding;
    } else if (table_.Refs().CapReached(sender)) {
      what = kCap;
    } else if (cls == ObjectClass::kVekIoComm && !table_.ReserveConnectionLocked()) {
      what = kFull;
    } else {
      table_.Refs().AddPending(sender);  // counts against the cap while the object is made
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
  if (what == kFull) {
    RefuseConnection(call, Reporting(cls));
    return;
  }
  std::string why;
  const char* name = nullptr;
  InstancePtr inst = MakeInstanceOrSay(cls, &name, &why);
  if (!inst) {
    bool zero;
    {
      std::lock_guard lock(table_.Mutex());
      table_.Refs().DropPending(sender);
      if (cls == ObjectClass::kVekIoComm) table_.UnreserveConnectionLocked();
      table_.NotifyIdle();
      zero = table_.Refs().Zero();
    }
    SendError(call, name, why);
    if (zero) NotifyZero();
    return;
  }
  {
    std::lock_guard lock(table_.Mutex());
    table_.Refs().Adopt(sender, inst);
    table_.AddLocked(inst);
  }
  auto reply = call.createReply();
  reply << sdbus::ObjectPath(inst->path);
  SendReply(reply);
}

// ---------------------------------------------------------------------------
// Instances: made, exported, routed

InstancePtr AutomationServer::Impl::MakeInstance(ObjectClass cls) {
  table_.ReapRetiredWorkers();
  auto inst = std::make_shared<Instance>();
  inst->cls = cls;
  const uint64_t number = table_.NextNumber(cls);
  inst->path = std::string(cls == ObjectClass::kVekIoServer ? kVekIoServerPath : kVekIoCommPath) + "/" +
               std::to_string(number);
  if (cls == ObjectClass::kVekIoComm) {
    inst->comm = std::make_unique<VekIoComm>();
    inst->worker = std::make_shared<SerialWorker>(options_.afterWorkerTask);
    inst->scanner = std::make_unique<GatewayScanner>(*inst->comm, *inst->worker, std::weak_ptr<Instance>(inst),
                                                     scanEngine_);
    inst->scanner->CountDescriptorsIn(&table_.ImageDescriptors());
  }
  Export(inst);
  return inst;
}

InstancePtr AutomationServer::Impl::MakeInstanceOrSay(ObjectClass cls, const char** name, std::string* why) {
  *name = error_name::kFailed;
  try {
    return MakeInstance(cls);
  } catch (const std::bad_alloc&) {
    *why = "The object cannot be created: out of memory.";
    *name = error_name::kNoMemory;
  } catch (const sdbus::Error& e) {
    *why = "The object cannot be created: " + e.getMessage();
  } catch (const std::exception& e) {
    *why = std::string("The object cannot be created: ") + e.what();
  } catch (...) {
    *why = "The object cannot be created.";
  }
  return nullptr;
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
    if (std::strcmp(name, iface::kImage) == 0)
      inst->scanner->SetOutlet(std::make_unique<ImageOutlet>(bus_, *object, weak));
    inst->exports.push_back(std::move(object));
  }
}

// Each member of an instance has its entry in the member table: run here on
// the bus thread, or posted to the object's worker.
void AutomationServer::Impl::OnInstanceCall(Member member, const std::weak_ptr<Instance>& weak,
                                            sdbus::MethodCall& call) {
  InstancePtr inst = weak.lock();
  if (!inst) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
    return;
  }
  // Admitted before any argument is read: a caller without a reference gets
  // AccessDenied whatever it sent. Each member checks again when it acts.
  const std::string sender = call.getSender();
  Admission admission;
  {
    std::lock_guard lock(table_.Mutex());
    admission = table_.Refs().Admit(inst, sender);
  }
  if (RefuseAdmission(admission, call)) return;
  // A renewal of the fail-safe's lease counts when it arrives, not when a
  // busy worker gets to it.
  if (inst->scanner && (member == Member::Kick || member == Member::Write || member == Member::Exchange))
    inst->scanner->Renewed(sender, FailSafe::Clock::now());
  const MemberEntry* entry = FindInstanceMember(member);
  if (!entry) {
    SendError(call, error_name::kFailed, "Not a member of this object.");
    return;
  }
  // The bus passes texts that the bus library then refuses to read
  // (noncharacters such as U+FFFE): a bad argument, not a failure of the member.
  MemberTask run;
  try {
    run = entry->unpack(call);
  } catch (const sdbus::Error& e) {
    SendError(call, error_name::kInvalidArgs, "A text argument cannot be read: " + e.getMessage() + ".");
    return;
  }
  if (entry->runOn == RunOn::kBusThread) {
    MemberContext context{inst, call, sender, *this};
    run(context);
    if (context.notifyZero) NotifyZero();
    return;
  }
  std::function<void()> task = [this, inst, run = std::move(run), call, sender]() mutable {
    Guarded(call, [&] {
      MemberContext context{inst, call, sender, *this};
      run(context);
    });
  };
  bool posted = false;
  {
    std::lock_guard lock(table_.Mutex());
    admission = table_.Refs().Admit(inst, sender);
    if (admission == Admission::kOk) posted = inst->worker->Post(std::move(task));
  }
  if (admission == Admission::kDenied) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
  } else if (!posted) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
  }
}

// ---------------------------------------------------------------------------
// The final release

// The last reference went: the object stops being live at once; its final
// release runs on its own worker, after the calls queued before it (a
// VekIoComm tells its gateway Stop there), and ends by unexporting it.
void AutomationServer::Impl::BeginFinalReleaseLocked(const InstancePtr& inst) {
  inst->live = false;
  table_.Refs().ObjectReleased();
  openComm_.ClosingLocked(*inst);
  if (inst->worker) {
    inst->worker->PostLast([this, inst] {
      inst->comm->FinalRelease();
      FinishRelease(inst);
    });
  } else {
    reaper_.Post([this, inst] { FinishRelease(inst); });
  }
}

void AutomationServer::Impl::FinishRelease(const InstancePtr& inst) {
  if (inst->scanner) inst->scanner->End();  // waiters on the image wake to its ENDED flag
  inst->exports.clear();  // unexported: later calls get UnknownObject from the bus library
  openComm_.Closed(inst);
  std::lock_guard lock(table_.Mutex());
  table_.Instances().erase(inst->path);
  if (inst->comm) table_.UnreserveConnectionLocked();  // its descriptors went with its final release
  if (inst->worker) table_.RetireLocked(inst->worker);
  table_.NotifyIdle();
}

// ---------------------------------------------------------------------------
// Lock count zero

void AutomationServer::Impl::NotifyZero() {
  {
    std::lock_guard lock(table_.Mutex());
    if (table_.Ending() || !table_.Refs().Zero()) return;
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

void AutomationServer::Impl::RefuseConnection(const sdbus::MethodCall& call, ReportingClass cls) {
  char text[128];
  std::snprintf(text, sizeof text, "Failed Too many connections: at most %zu.", table_.MaxConnections());
  ReportError(call, cls, text, Registered());
}

void AutomationServer::Impl::RefuseCap(const sdbus::MethodCall& call, ReportingClass cls) {
  char text[128];
  std::snprintf(text, sizeof text, "Failed Too many objects for one caller: at most %zu.", table_.Refs().MaxObjects());
  ReportError(call, cls, text, Registered());
}

}  // namespace tembrel
