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
#include "comm_dispatch.h"
#include "udp_comm.h"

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

// Reads the texts (and what comes before them) of a call with this signature
// and rewinds it. The bus passes texts that the bus library then refuses to
// read (noncharacters such as U+FFFE): a bad argument, not a failure of the
// member. False with the library's reason.
bool TextsReadable(sdbus::MethodCall& call, const char* signature, std::string* why) {
  bool ok = true;
  try {
    for (const char* t = signature; *t != '\0'; ++t) {
      if (*t == 's') {
        std::string s;
        call >> s;
      } else if (*t == 'i') {
        int32_t v;
        call >> v;
      } else if (*t == 'n') {
        int16_t v;
        call >> v;
      } else {
        break;  // the members with texts have them before anything else
      }
    }
  } catch (const sdbus::Error& e) {
    *why = e.getMessage();
    ok = false;
  }
  call.rewind(true);
  return ok;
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
    : bus_(bus), options_(std::move(options)), references_(options_.maxObjectsPerCaller), openComm_(*this),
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
    std::unique_lock lock(mutex_);
    ending_ = true;
    std::vector<InstancePtr> unreferenced;
    references_.DropAll(&unreferenced);
    for (const InstancePtr& inst : unreferenced) BeginFinalReleaseLocked(inst);
    // Objects nobody referenced yet (an open in progress) are released when it ends.
    const auto idle = [this] { return instances_.empty() && references_.Pending() == 0; };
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
  return references_.LockCount();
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
    std::lock_guard lock(mutex_);
    if (lockIt) {
      references_.Lock(sender);
    } else if (references_.Unlock(sender)) {
      zero = references_.Zero();
    }
  }
  SendReply(call.createReply());
  if (zero) NotifyZero();
}

void AutomationServer::Impl::OnCreateInstance(ObjectClass cls, sdbus::MethodCall& call) {
  const std::string sender = call.getSender();
  enum { kMake, kEnding, kCap, kFull } what = kMake;
  {
    std::lock_guard lock(mutex_);
    if (ending_) {
      what = kEnding;
    } else if (references_.CapReached(sender)) {
      what = kCap;
    } else if (cls == ObjectClass::kVekIoComm && !ReserveConnectionLocked()) {
      what = kFull;
    } else {
      references_.AddPending(sender);  // counts against the cap while the object is made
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
  InstancePtr inst;
  std::string why;
  const char* name = MakeInstanceOrSay(cls, &inst, &why);
  if (!inst) {
    bool zero;
    {
      std::lock_guard lock(mutex_);
      references_.DropPending(sender);
      if (cls == ObjectClass::kVekIoComm) --connections_;
      idle_.notify_all();
      zero = references_.Zero();
    }
    SendError(call, name, why);
    if (zero) NotifyZero();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    references_.Adopt(sender, inst);
    instances_[inst->path] = inst;
  }
  auto reply = call.createReply();
  reply << sdbus::ObjectPath(inst->path);
  SendReply(reply);
}

// ---------------------------------------------------------------------------
// Instances: made, exported, routed

InstancePtr AutomationServer::Impl::MakeInstance(ObjectClass cls) {
  ReapRetiredWorkers();
  auto inst = std::make_shared<Instance>();
  inst->cls = cls;
  uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = cls == ObjectClass::kVekIoServer ? nextServer_++ : nextComm_++;
  }
  inst->path = std::string(cls == ObjectClass::kVekIoServer ? kVekIoServerPath : kVekIoCommPath) + "/" +
               std::to_string(number);
  if (cls == ObjectClass::kVekIoComm) {
    inst->sharedImage.CountDescriptorsIn(&imageDescriptors_);
    inst->comm = std::make_unique<VekIoComm>();
    inst->worker = std::make_shared<SerialWorker>(options_.afterWorkerTask);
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
      std::string texts = m.inSignature.find('s') != std::string::npos ? m.inSignature : std::string();
      object->registerMethod(m.interface, m.name, m.inSignature, BusNames(m.inNames), m.outSignature,
                             BusNames(m.outNames),
                             [this, weak, member = m.member, texts = std::move(texts)](sdbus::MethodCall call) {
                               Guarded(call, [&] { OnInstanceCall(member, texts.empty() ? nullptr : texts.c_str(),
                                                                  weak, call); });
                             });
    }
    object->finishRegistration();
    if (std::strcmp(name, iface::kImage) == 0) inst->imageExport = object.get();
    inst->exports.push_back(std::move(object));
  }
}

// Each member of an instance has one handler: OpenComm its protocol, the
// IVekIoComm members their entry in the dispatch table, the members of every
// object theirs in instance_members.cpp.
void AutomationServer::Impl::OnInstanceCall(Member member, const char* texts, const std::weak_ptr<Instance>& weak,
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
    std::lock_guard lock(mutex_);
    admission = references_.Admit(inst, sender);
  }
  if (RefuseAdmission(admission, call)) return;
  if (std::string why; texts && !TextsReadable(call, texts, &why)) {
    SendError(call, error_name::kInvalidArgs, "A text argument cannot be read: " + why + ".");
    return;
  }
  if (member == Member::OpenComm) {
    openComm_.OnCall(inst, call);
  } else if (member == Member::Release) {
    OnRelease(inst, call);
  } else if (FindCommMember(member)) {
    OnCommMember(member, inst, call);
  } else if (IsImageMember(member)) {
    OnImageMember(member, inst, call);
  } else {
    OnObjectMember(member, inst, call);
  }
}

bool AutomationServer::Impl::RefuseAdmission(Admission admission, const sdbus::MethodCall& call) {
  if (admission == Admission::kGone) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
  } else if (admission == Admission::kDenied) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
  }
  return admission != Admission::kOk;
}

// Admitted on the bus thread, run on the object's worker in arrival order.
void AutomationServer::Impl::OnCommMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call) {
  CommTask run = FindCommMember(member)(call);
  const std::string sender = call.getSender();
  std::function<void()> task = [this, inst, run = std::move(run), call] {
    Guarded(call, [&] { run(*inst->comm, call, [this] { return Registered(); }); });
  };
  Admission admission;
  bool posted = false;
  {
    std::lock_guard lock(mutex_);
    admission = references_.Admit(inst, sender);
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
  references_.ObjectReleased();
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
  std::map<std::string, std::shared_ptr<sdbus::IProxy>> pingers;  // destroyed after the lock
  {
    std::lock_guard lock(inst->pingersLock);
    pingers.swap(inst->pingers);
  }
  pingers.clear();
  inst->imageExport = nullptr;
  inst->sharedImage.End();  // waiters on the image wake to its ENDED flag
  inst->exports.clear();  // unexported: later calls get UnknownObject from the bus library
  openComm_.Closed(inst);
  std::lock_guard lock(mutex_);
  instances_.erase(inst->path);
  if (inst->comm) --connections_;  // its descriptors went with its final release
  if (inst->worker) retired_.push_back(inst->worker);
  idle_.notify_all();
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
// Lock count zero

void AutomationServer::Impl::NotifyZero() {
  {
    std::lock_guard lock(mutex_);
    if (ending_ || !references_.Zero()) return;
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

std::size_t AutomationServer::Impl::DescriptorRoom() const {
  const std::size_t per = std::size_t(UdpComm::kDescriptors);
  if (options_.maxConnections > SIZE_MAX / per) return SIZE_MAX;
  return options_.maxConnections * per;
}

std::size_t AutomationServer::Impl::DescriptorsLocked() const {
  return connections_ * std::size_t(UdpComm::kDescriptors) + imageDescriptors_.load() + passing_.load();
}

bool AutomationServer::Impl::ReserveConnectionLocked() {
  if (connections_ >= options_.maxConnections) return false;
  if (DescriptorsLocked() + std::size_t(UdpComm::kDescriptors) > DescriptorRoom()) return false;
  ++connections_;
  return true;
}

void AutomationServer::Impl::RefuseConnection(const sdbus::MethodCall& call, ReportingClass cls) {
  char text[128];
  std::snprintf(text, sizeof text, "Failed Too many connections: at most %zu.", options_.maxConnections);
  ReportError(call, cls, text, Registered());
}

void AutomationServer::Impl::RefuseCap(const sdbus::MethodCall& call, ReportingClass cls) {
  char text[128];
  std::snprintf(text, sizeof text, "Failed Too many objects for one caller: at most %zu.", references_.MaxObjects());
  ReportError(call, cls, text, Registered());
}

}  // namespace tembrel
