#pragma once
// OpenComm: one VekIoComm object per address text, shared. A call for a
// text whose object is live shares it; a call for a text being opened or
// closed waits and is answered when that ends; a call for a new text makes a
// new object and opens it on the object's own worker, which replies. When an
// object OpenComm made has finished its final release, the first call still
// waiting for its text is promoted to open the next one.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm_registry.h"
#include "instance.h"
#include "object_table.h"

namespace tembrel {

class OpenComm {
 public:
  OpenComm(ObjectTable& table, ObjectHost& host) : table_(table), host_(host) {}

  // On the bus thread: OpenComm called on a VekIoServer object; answered now
  // or once the open it waits for ends.
  void OnCall(const InstancePtr& server, OpenRequest request);
  // Under the server's lock: the object's final release begins.
  void ClosingLocked(const Instance& inst);
  // The object's final release has finished: its text is free for the next.
  void Closed(const InstancePtr& inst);

  // Under the server's lock: a caller left the bus. An open whose callers
  // have all left gets the shutdown grace, then is cut short (Interrupt) on
  // the cutter's thread, so it keeps the process for nobody.
  void CallerLeftLocked();
  void StartCutter();
  void StopCutter();

 private:
  using Registry = CommRegistry<Instance, OpenRequest>;

  void Start(OpenRequest request);
  void Run(const InstancePtr& inst, OpenRequest request);  // on the new object's worker
  void Finish(const InstancePtr& inst, OpenRequest request, bool ok, const ErrorText& error,
              const std::string& allocation);
  std::optional<OpenRequest> PromoteLocked(const std::string& key, std::vector<sdbus::MethodCall>* refused);
  bool DesertedLocked(const Instance& inst);
  void RunCutter();

  ObjectTable& table_;
  ObjectHost& host_;
  Registry registry_;  // under the server's lock
  // Deserted opens by path, each with the time it is cut short; under the server's lock.
  std::map<std::string, std::chrono::steady_clock::time_point> deserted_;
  std::condition_variable cutterWake_;
  bool cutterEnds_ = false;
  std::thread cutter_;
};

}  // namespace tembrel
