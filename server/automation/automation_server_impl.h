#pragma once
// The state of the automation server and its jobs, one file each:
//   automation_server.cpp  class objects, export of instances, routing of
//                          calls, final release and shutdown
//   instance_members.cpp   what every instance answers on the bus thread:
//                          AddRef, Release, QueryInterface, ISupportErrorInfo,
//                          get_Version; a caller leaving the bus
//   references.cpp         who holds what, the lock count
//   open_comm.cpp          OpenComm: share, wait, promote
//   comm_dispatch.cpp      the IVekIoComm members: unpacking, call, reply
//   image_members.cpp      the image interface's Info, Subscribe,
//                          Unsubscribe and OpenImage, the scans and their
//                          signals, the Manager's ListConnections
// Everything under mutex_ is named ...Locked or is a plain class used under it.
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation_server.h"
#include "instance.h"
#include "member_table.h"
#include "open_comm.h"
#include "references.h"
#include "report_error.h"
#include "serial_worker.h"

namespace tembrel {

class AutomationServer::Impl {
 public:
  Impl(sdbus::IConnection& bus, AutomationOptions options);
  ~Impl();
  int LockCount() const;

 private:
  friend class OpenComm;

  // Calls as they arrive on the bus thread.
  void OnClassCall(ObjectClass cls, Member member, sdbus::MethodCall& call);
  void OnCreateInstance(ObjectClass cls, sdbus::MethodCall& call);
  void OnLockServer(sdbus::MethodCall& call);
  // texts: the member's in signature when it takes a text, else null.
  void OnInstanceCall(Member member, const char* texts, const std::weak_ptr<Instance>& weak, sdbus::MethodCall& call);
  void OnCommMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call);
  void OnObjectMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call);
  void OnRelease(const InstancePtr& inst, sdbus::MethodCall& call);
  void OnNameOwnerChanged(sdbus::Message& message);
  // The image interface beyond the dispatch table, and the scans.
  static bool IsImageMember(Member member);
  void OnImageMember(Member member, const InstancePtr& inst, sdbus::MethodCall& call);
  void RunImageMember(Member member, const InstancePtr& inst, uint32_t periodMs, const sdbus::MethodCall& call);
  void RunOpenImage(const InstancePtr& inst, const sdbus::MethodCall& call);
  void ArmScan(const InstancePtr& inst);
  void ScanTick(const std::weak_ptr<Instance>& weak);
  void Emit(const InstancePtr& inst, const ImageSubscriptions::Signal& signal);
  // The caller's subscription to the object ends (its last reference went,
  // it left the bus, or it unsubscribed).
  static void EndSubscription(const InstancePtr& inst, const std::string& caller);
  void ExportManager();
  void OnListConnections(sdbus::MethodCall& call);

  // Answers a caller that was not admitted; false when it was.
  static bool RefuseAdmission(Admission admission, const sdbus::MethodCall& call);

  // Objects.
  InstancePtr MakeInstance(ObjectClass cls);
  // MakeInstance, its failure as an error name and text.
  const char* MakeInstanceOrSay(ObjectClass cls, InstancePtr* inst, std::string* why);
  void Export(const InstancePtr& inst);
  void BeginFinalReleaseLocked(const InstancePtr& inst);
  void FinishRelease(const InstancePtr& inst);
  void ReapRetiredWorkers();

  // Lock count zero: on the bus thread directly, from other threads by a
  // round trip through the bus so the callback runs on the bus thread.
  void NotifyZero();
  void PostZeroCheck();

  bool Registered() const { return options_.isRegistered ? options_.isRegistered() : true; }
  void RefuseCap(const sdbus::MethodCall& call, ReportingClass cls);
  // A new VekIoComm object is counted from before it is made until its final
  // release has finished; false when the server holds the most it may.
  bool ReserveConnectionLocked();
  void RefuseConnection(const sdbus::MethodCall& call, ReportingClass cls);
  // The descriptors the objects may hold over all: maxConnections sockets'
  // worth, shared by the sockets, the shared images' descriptors and those
  // an OpenImage reply passes. DescriptorsLocked: what they hold now.
  std::size_t DescriptorRoom() const;
  std::size_t DescriptorsLocked() const;

  // Every handler and task turns any exception into an error reply.
  template <typename Body>
  static void Guarded(const sdbus::MethodCall& call, Body&& body);

  sdbus::IConnection& bus_;
  AutomationOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;                  // an object finished its release, or a pending call ended
  std::map<std::string, InstancePtr> instances_;  // exported, final release not finished
  References references_;
  OpenComm openComm_;
  std::size_t connections_ = 0;  // VekIoComm objects, see ReserveConnectionLocked
  std::atomic<std::size_t> imageDescriptors_{0};  // held by the shared images
  std::atomic<std::size_t> passing_{0};           // in OpenImage replies being sent
  uint64_t nextServer_ = 1;
  uint64_t nextComm_ = 1;
  bool ending_ = false;
  bool interrupting_ = false;  // shutting down past the grace: exchanges are cut short
  std::vector<std::shared_ptr<SerialWorker>> retired_;

  SerialWorker reaper_;  // unexports VekIoServer objects outside their own calls
  std::unique_ptr<sdbus::IProxy> daemon_;
  std::vector<std::unique_ptr<sdbus::IObject>> classObjects_;
  std::unique_ptr<sdbus::IObject> manager_;  // the server-wide view at the service's root
  sdbus::Slot nameWatch_;
};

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

}  // namespace tembrel
