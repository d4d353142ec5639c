// What every instance answers on the bus thread from the server's own state
// (IUnknown, ISupportErrorInfo, get_Version, OpenComm's entry), and callers
// leaving the bus.
#include <optional>
#include <string>
#include <vector>

#include "automation_server_impl.h"
#include "member_handlers.h"

namespace tembrel {

namespace {
constexpr const char* kVersion = "$[THISLibrary]$VERSION=1.01.01";

// The caller must hold the table's lock, so that the admission still stands when it acts on it. On
// refusal the error is already set.
bool AdmittedLocked(MemberContext& c, MemberError* error) {
  const Admission admission = c.host.Table().Refs().Admit(c.inst, c.caller);
  if (admission == Admission::kGone) error->Set(error_name::kUnknownObject, "The object is gone.");
  if (admission == Admission::kDenied)
    error->Set(error_name::kAccessDenied, "The caller holds no reference to this object.");
  return admission == Admission::kOk;
}

}  // namespace

namespace members {

// Takes the lock only for the check, so the answer may be outdated on return. Members that change
// references use AdmittedLocked within their own lock instead.
bool Admitted(MemberContext& c, MemberError* error) {
  std::lock_guard lock(c.host.Table().Mutex());
  return AdmittedLocked(c, error);
}

int AddRef(MemberContext& c, uint32_t* count, MemberError* error) {
  std::optional<uint32_t> own;
  {
    std::lock_guard lock(c.host.Table().Mutex());
    if (!AdmittedLocked(c, error)) return -1;
    // An empty result means the caller is at its limit.
    own = c.host.Table().Refs().AddRef(c.caller, c.inst);
  }
  if (!own) {
    error->Set(error_name::kLimitsExceeded, "The caller holds the most references it can.");
    return -1;
  }
  *count = *own;
  return 0;
}

int Release(MemberContext& c, uint32_t* count, MemberError* error) {
  ObjectTable& table = c.host.Table();
  std::lock_guard lock(table.Mutex());
  if (!AdmittedLocked(c, error)) return -1;
  *count = table.Refs().Release(c.caller, c.inst);
  // The count is the caller's own, while refs covers all callers. If A holds one reference and B
  // two, A's release gives count 0 and refs 2: A's subscription ends and the scanner is told its
  // owner is gone, but the object stays. With refs at 0 the final release below takes over.
  if (*count == 0 && c.inst->scanner) {
    c.inst->scanner->EndSubscription(c.caller);
    if (c.inst->refs > 0) c.inst->scanner->OwnerGone(c.caller, FailSafe::kOwnerReleased);
  }
  if (c.inst->refs == 0) c.host.BeginFinalReleaseLocked(c.inst);
  // Only noted here, as the table's lock is still held.
  c.notifyZero = table.Refs().Zero();
  return 0;
}

int QueryInterface(MemberContext& c, const std::string& name, bool* supported, MemberError* error) {
  if (!Admitted(c, error)) return -1;
  const auto& interfaces =
      c.inst->cls == ObjectClass::kVekIoServer ? ServerInstanceInterfaces() : CommInstanceInterfaces();
  *supported = name == "org.freedesktop.DBus.Introspectable" || name == "org.freedesktop.DBus.Peer" ||
               name == "org.freedesktop.DBus.Properties";
  // Adds the interfaces of the object's own class to the standard D-Bus ones; names must match
  // exactly.
  for (const char* i : interfaces) *supported = *supported || name == i;
  return 0;
}

int InterfaceSupportsErrorInfo(MemberContext& c, const std::string& name, bool* supported, MemberError* error) {
  if (!Admitted(c, error)) return -1;
  *supported = name == (c.inst->cls == ObjectClass::kVekIoServer ? iface::kVekIoServer : iface::kVekIoComm);
  return 0;
}

int GetVersion(MemberContext& c, std::string* version, MemberError* error) {
  if (!Admitted(c, error)) return -1;
  *version = kVersion;
  return 0;
}

int OpenComm(MemberContext& c, const std::string& address, const std::string& allocation, int32_t timeout,
             MemberError*) {
  // Copies the call and its arguments, because the request may wait for its object after this
  // function has returned. kAnswered leaves the reply to the opener.
  OpenRequest request;
  request.call = c.call;
  request.caller = c.caller;
  request.address = address;
  request.allocation = allocation;
  request.timeout = timeout;
  c.host.Opener().OnCall(c.inst, std::move(request));
  return kAnswered;
}

}  // namespace members

void AutomationServer::Impl::OnNameOwnerChanged(sdbus::Message& message) {
  std::string name, oldOwner, newOwner;
  message >> name >> oldOwner >> newOwner;
  // Only a unique name, such as ":1.42", that has lost its owner means a caller has left;
  // well-known names and new connections are ignored.
  if (name.empty() || name[0] != ':' || !newOwner.empty()) return;
  bool zero = false;
  {
    std::lock_guard lock(table_.Mutex());
    std::vector<InstancePtr> unreferenced;
    for (auto& [path, inst] : table_.Instances())
      if (inst->scanner && table_.Refs().Holds(name, inst)) {
        // Must come before Drop, which removes the references that Holds looks for.
        inst->scanner->OwnerGone(name, FailSafe::kOwnerLeft);
        inst->scanner->EndSubscription(name);
      }
    if (!table_.Refs().Drop(name, &unreferenced)) return;  // its pending OpenComm calls give it nothing
    for (const InstancePtr& inst : unreferenced) BeginFinalReleaseLocked(inst);
    openComm_.CallerLeftLocked();
    zero = table_.Refs().Zero();
  }
  // Called after the lock is released; the value was read under it.
  if (zero) NotifyZero();
}

}  // namespace tembrel
