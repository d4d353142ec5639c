// What every instance answers on the bus thread from the server's own state
// (IUnknown, ISupportErrorInfo, get_Version), and callers leaving the bus.
#include <optional>
#include <string>
#include <vector>

#include "automation_server_impl.h"

namespace tembrel {

namespace {
constexpr const char* kVersion = "$[THISLibrary]$VERSION=1.01.01";
}  // namespace

// The members answered on the bus thread from the server's own state:
// AddRef, QueryInterface, InterfaceSupportsErrorInfo, get_Version.
void AutomationServer::Impl::OnObjectMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call) {
  std::string name;
  if (member == Member::QueryInterface || member == Member::InterfaceSupportsErrorInfo) call >> name;
  const std::string sender = call.getSender();
  Admission admission;
  std::optional<uint32_t> own;
  {
    std::lock_guard lock(mutex_);
    admission = references_.Admit(inst, sender);
    if (admission == Admission::kOk && member == Member::AddRef) own = references_.AddRef(sender, inst);
  }
  if (RefuseAdmission(admission, call)) return;
  auto reply = call.createReply();
  const char* dual = inst->cls == ObjectClass::kVekIoServer ? iface::kVekIoServer : iface::kVekIoComm;
  switch (member) {
    case Member::AddRef:
      if (!own) {
        SendError(call, error_name::kLimitsExceeded, "The caller holds the most references it can.");
        return;
      }
      reply << *own;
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
      SendError(call, error_name::kFailed, "Not a member of this object.");
      return;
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
    admission = references_.Admit(inst, sender);
    if (admission == Admission::kOk) {
      own = references_.Release(sender, inst);
      if (own == 0 && inst->comm) EndSubscription(inst, sender);
      if (inst->refs == 0) BeginFinalReleaseLocked(inst);
      zero = references_.Zero();
    }
  }
  if (RefuseAdmission(admission, call)) return;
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
    std::vector<InstancePtr> unreferenced;
    for (auto& [path, inst] : instances_)
      if (inst->comm && references_.Holds(name, inst)) EndSubscription(inst, name);
    if (!references_.Drop(name, &unreferenced)) return;  // its pending OpenComm calls give it nothing
    for (const InstancePtr& inst : unreferenced) BeginFinalReleaseLocked(inst);
    openComm_.CallerLeftLocked();
    zero = references_.Zero();
  }
  if (zero) NotifyZero();
}

}  // namespace tembrel
