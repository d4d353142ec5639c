/*
 * Counts connections and descriptors against their limits, waits until the server is idle, and
 * joins the workers of released objects. The counts and lists are guarded by the table's mutex,
 * but joins happen after it is released.
 */
#include "object_table.h"

#include <cstdint>

#include "report_error.h"
#include "udp_comm.h"

namespace tembrel {

std::size_t ObjectTable::DescriptorRoom() const {
  const std::size_t per = std::size_t(UdpComm::kDescriptors);
  // Saturates instead of wrapping round to a small room when the limit is huge.
  if (maxConnections_ > SIZE_MAX / per) return SIZE_MAX;
  return maxConnections_ * per;
}

std::size_t ObjectTable::DescriptorsLocked() const {
  return connections_ * std::size_t(UdpComm::kDescriptors) + imageDescriptors_.load() + passing_.load();
}

bool ObjectTable::ReserveConnectionLocked() {
  if (connections_ >= maxConnections_) return false;
  // Images and replies in flight use the same room. With 2 descriptors per connection and a limit
  // of 3, the room is 6; one connection and 3 image descriptors hold 5, so a second connection is
  // refused.
  if (DescriptorsLocked() + std::size_t(UdpComm::kDescriptors) > DescriptorRoom()) return false;
  ++connections_;
  return true;
}

uint64_t ObjectTable::NextNumber(ObjectClass cls) {
  std::lock_guard lock(mutex_);
  return cls == ObjectClass::kVekIoServer ? nextServer_++ : nextComm_++;
}

bool ObjectTable::WaitIdle(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds grace) {
  const auto idle = [this] { return instances_.empty() && references_.Pending() == 0; };
  // Zero means no time limit; passed to wait_for it would give up at once.
  if (grace.count() == 0) {
    idle_.wait(lock, idle);
    return true;
  }
  return idle_.wait_for(lock, grace, idle);
}

void ObjectTable::ReapRetiredWorkers() {
  std::vector<std::shared_ptr<SerialWorker>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      // Only workers that have ended are taken, so the joins below are short; the rest stay for a
      // later call.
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

void ObjectTable::JoinRetiredWorkers() {
  std::vector<std::shared_ptr<SerialWorker>> retired;
  {
    std::lock_guard lock(mutex_);
    // Takes every worker, ended or not. Joining under the mutex could deadlock, since a worker's
    // task may need it to finish, as OpenComm::Finish does.
    retired.swap(retired_);
  }
  for (auto& worker : retired) worker->Join();
}

bool RefuseAdmission(Admission admission, const sdbus::MethodCall& call) {
  if (admission == Admission::kGone) {
    SendError(call, error_name::kUnknownObject, "The object is gone.");
  } else if (admission == Admission::kDenied) {
    SendError(call, error_name::kAccessDenied, "The caller holds no reference to this object.");
  }
  return admission != Admission::kOk;
}

}  // namespace tembrel
