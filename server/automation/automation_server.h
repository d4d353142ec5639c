// The automation surface of tembrel on the bus: the two class objects, their
// instances, references per caller and the error convention.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tembrel {

struct AutomationOptions {
  std::function<void()> onLockCountZero;   // called on the bus thread once the reply that released the
                                           // last object (or LockServer(false)) has been sent
  std::function<bool()> isRegistered;      // false: error replies carry an empty source
  std::function<void()> afterWorkerTask;   // called on a worker after each task, which may have sent
                                           // a reply or signal off the bus thread
  std::size_t maxObjectsPerCaller = 256;
  // VekIoComm objects over all callers: each holds a few descriptors once
  // open, so the process's descriptor limit sets this (see UdpComm::kDescriptors).
  std::size_t maxConnections = SIZE_MAX;
};

class AutomationServer {
 public:
  AutomationServer(sdbus::IConnection& bus, AutomationOptions options);  // exports the class objects
  ~AutomationServer();   // releases every object (each open gateway told Stop), unexports all
  AutomationServer(const AutomationServer&) = delete;
  AutomationServer& operator=(const AutomationServer&) = delete;

  int LockCount() const; // live objects + LockServer locks

  class Impl;  // automation_server_impl.h

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tembrel
