#pragma once
// The state of the automation server and its jobs, one file each:
//   automation_server.cpp  class objects, export of instances, routing of
//                          calls through the member table, final release
//                          and shutdown
//   instance_members.cpp   what every instance answers on the bus thread:
//                          AddRef, Release, QueryInterface, ISupportErrorInfo,
//                          get_Version, OpenComm's entry; a caller leaving the bus
//   image_members.cpp      the image interface's Info, Subscribe,
//                          Unsubscribe and OpenImage; the Manager's ListConnections
//   member_dispatch.cpp    every instance member: where it runs, unpacking, reply
//   object_table.cpp       the objects, references and counts under the lock
//   open_comm.cpp          OpenComm: share, wait, promote
//   gateway_scanner.cpp    the scans of one object, image_outlet.cpp their signals
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <vector>

#include "automation_server.h"
#include "instance.h"
#include "member_table.h"
#include "object_table.h"
#include "open_comm.h"
#include "report_error.h"
#include "scan_engine.h"
#include "serial_worker.h"

namespace tembrel {

class AutomationServer::Impl : public ObjectHost {
 public:
  Impl(sdbus::IConnection& bus, AutomationOptions options);
  ~Impl() override;
  int LockCount() const;

  // ObjectHost
  ObjectTable& Table() override { return table_; }
  OpenComm& Opener() override { return openComm_; }
  InstancePtr MakeInstanceOrSay(ObjectClass cls, const char** name, std::string* why) override;
  void BeginFinalReleaseLocked(const InstancePtr& inst) override;
  void PostZeroCheck() override;
  bool Registered() const override { return options_.isRegistered ? options_.isRegistered() : true; }
  void RefuseCap(const sdbus::MethodCall& call, ReportingClass cls) override;
  void RefuseConnection(const sdbus::MethodCall& call, ReportingClass cls) override;

 private:
  // Calls as they arrive on the bus thread.
  void OnClassCall(ObjectClass cls, Member member, sdbus::MethodCall& call);
  void OnCreateInstance(ObjectClass cls, sdbus::MethodCall& call);
  void OnLockServer(sdbus::MethodCall& call);
  void OnInstanceCall(Member member, const std::weak_ptr<Instance>& weak, sdbus::MethodCall& call);
  void OnNameOwnerChanged(sdbus::Message& message);
  void ExportManager();
  void OnListConnections(sdbus::MethodCall& call);
  void OnListStatistics(sdbus::MethodCall& call);

  // Objects.
  InstancePtr MakeInstance(ObjectClass cls);
  void Export(const InstancePtr& inst);
  void FinishRelease(const InstancePtr& inst);

  // Lock count zero: on the bus thread directly, from other threads by a
  // round trip through the bus so the callback runs on the bus thread.
  void NotifyZero();

  // Every handler and task turns any exception into an error reply.
  template <typename Body>
  static void Guarded(const sdbus::MethodCall& call, Body&& body);

  sdbus::IConnection& bus_;
  AutomationOptions options_;
  ObjectTable table_;
  OpenComm openComm_;
  ScanEngine scanEngine_;  // times and makes the scans of every VekIoComm object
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
