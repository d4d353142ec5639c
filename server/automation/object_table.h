#pragma once
// Every object the server has exported and not finished releasing, who holds
// what, the VekIoComm count the descriptor limit caps, the ending flags and
// the workers of released objects, under the server's one lock. Members named
// ...Locked need that lock held; the rest take it themselves.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instance.h"
#include "references.h"
#include "report_error.h"
#include "serial_worker.h"

namespace tembrel {

class ObjectTable {
 public:
  ObjectTable(std::size_t maxObjectsPerCaller, std::size_t maxConnections)
      : references_(maxObjectsPerCaller), maxConnections_(maxConnections) {}

  std::mutex& Mutex() const { return mutex_; }
  References& Refs() { return references_; }
  const References& Refs() const { return references_; }

  // Exported objects by path, final release not finished.
  std::map<std::string, InstancePtr>& Instances() { return instances_; }
  void AddLocked(const InstancePtr& inst) { instances_[inst->path] = inst; }

  // A new VekIoComm object is counted from before it is made until its final
  // release has finished; false when the server holds the most it may.
  bool ReserveConnectionLocked();
  void UnreserveConnectionLocked() { --connections_; }
  std::size_t MaxConnections() const { return maxConnections_; }
  // The descriptors the objects may hold over all: maxConnections sockets'
  // worth, shared by the sockets, the shared images' descriptors and those
  // an OpenImage reply passes. DescriptorsLocked: what they hold now.
  std::size_t DescriptorRoom() const;
  std::size_t DescriptorsLocked() const;
  std::atomic<std::size_t>& ImageDescriptors() { return imageDescriptors_; }  // held by the shared images
  std::atomic<std::size_t>& Passing() { return passing_; }                    // in OpenImage replies being sent

  // The next instance number of the class, from 1, never reused.
  uint64_t NextNumber(ObjectClass cls);

  bool Ending() const { return ending_; }
  void SetEndingLocked() { ending_ = true; }
  // Shutting down past the grace: exchanges are cut short.
  bool Interrupting() const { return interrupting_; }
  void SetInterruptingLocked() { interrupting_ = true; }

  // An object finished its release, or a pending call ended.
  void NotifyIdle() { idle_.notify_all(); }
  // Until no object is left and no call is making one, at most grace (forever
  // when grace is zero); true when that came.
  bool WaitIdle(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds grace);

  // The worker of an object whose final release has finished, joined once it ended.
  void RetireLocked(std::shared_ptr<SerialWorker> worker) { retired_.push_back(std::move(worker)); }
  void ReapRetiredWorkers();
  void JoinRetiredWorkers();

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, InstancePtr> instances_;
  References references_;
  std::size_t maxConnections_;
  std::size_t connections_ = 0;
  std::atomic<std::size_t> imageDescriptors_{0};
  std::atomic<std::size_t> passing_{0};
  uint64_t nextServer_ = 1;
  uint64_t nextComm_ = 1;
  bool ending_ = false;
  bool interrupting_ = false;
  std::vector<std::shared_ptr<SerialWorker>> retired_;
};

class OpenComm;

// What members and OpenComm need of the server beyond their object: the
// table, objects made, released and refused, and the lock count's zero checked.
class ObjectHost {
 public:
  virtual ~ObjectHost() = default;
  virtual ObjectTable& Table() = 0;
  virtual OpenComm& Opener() = 0;
  // The object, or none with the error name and text to reply.
  virtual InstancePtr MakeInstanceOrSay(ObjectClass cls, const char** name, std::string* why) = 0;
  virtual void BeginFinalReleaseLocked(const InstancePtr& inst) = 0;
  // From any thread: the lock count is looked at again on the bus thread.
  virtual void PostZeroCheck() = 0;
  virtual bool Registered() const = 0;
  virtual void RefuseCap(const sdbus::MethodCall& call, ReportingClass cls) = 0;
  virtual void RefuseConnection(const sdbus::MethodCall& call, ReportingClass cls) = 0;
};

// Answers a caller that was not admitted; false when it was.
bool RefuseAdmission(Admission admission, const sdbus::MethodCall& call);

}  // namespace tembrel
