#pragma once
// Who holds what: each caller's references to each object, its LockServer
// locks and its calls still making an object for it; and the lock count over
// them all (live objects + locks + those calls). A plain class used under
// the server's lock, as the registry is; it changes Instance::refs along.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "instance.h"

namespace tembrel {

enum class Admission { kOk, kGone, kDenied };

class References {
 public:
  explicit References(std::size_t maxObjectsPerCaller) : maxObjects_(maxObjectsPerCaller) {}

  // A caller is admitted to a live object it holds a reference to.
  Admission Admit(const InstancePtr& inst, const std::string& caller) const;
  bool Holds(const std::string& caller, const InstancePtr& inst) const;
  // How many callers hold a reference to the object.
  std::size_t Holders(const InstancePtr& inst) const;
  // Known and still on the bus (not left while its calls were pending).
  bool Present(const std::string& caller) const;
  // The caller holds (or is being made) the most objects it may.
  bool CapReached(const std::string& caller) const;
  std::size_t MaxObjects() const { return maxObjects_; }

  // A call that makes an object for the caller: counted from its arrival
  // until it is answered, against the caller's cap and in the lock count.
  void AddPending(const std::string& caller);
  void DropPending(const std::string& caller);
  std::size_t Pending() const { return pendingTotal_; }

  // Gives the caller one more reference to an object.
  void Give(const std::string& caller, const InstancePtr& inst);
  // CreateInstance's pending call becomes the caller's one reference to a new live object.
  void Adopt(const std::string& caller, const InstancePtr& inst);
  // The caller's own count after one more; none when it cannot grow.
  std::optional<uint32_t> AddRef(const std::string& caller, const InstancePtr& inst);
  // The caller's own count after one less (it must hold one).
  uint32_t Release(const std::string& caller, const InstancePtr& inst);

  void Lock(const std::string& caller);
  bool Unlock(const std::string& caller);  // false: the caller held no lock

  // Everything the caller held goes; its pending calls will give it nothing.
  // Returns the live objects whose last reference went. False when unknown.
  bool Drop(const std::string& caller, std::vector<InstancePtr>* unreferenced);
  // Drop for every caller, at shutdown.
  void DropAll(std::vector<InstancePtr>* unreferenced);

  // Live objects, counted from their making to the start of their final release.
  void ObjectMade() { ++liveObjects_; }
  void ObjectReleased() { --liveObjects_; }

  bool Zero() const { return liveObjects_ + locks_ + pendingTotal_ == 0; }
  int LockCount() const;

 private:
  struct Caller {
    std::map<InstancePtr, uint32_t> refs;
    uint64_t locks = 0;
    std::size_t pending = 0;  // calls not answered yet
    bool gone = false;        // left the bus while calls were pending
    std::size_t Objects() const { return refs.size() + pending; }
    bool Empty() const { return refs.empty() && locks == 0 && pending == 0; }
  };

  void EraseIfEmpty(const std::string& caller);
  void DropCaller(Caller& caller, std::vector<InstancePtr>* unreferenced);

  std::size_t maxObjects_;
  std::map<std::string, Caller> callers_;
  std::size_t liveObjects_ = 0;
  uint64_t locks_ = 0;
  std::size_t pendingTotal_ = 0;
};

}  // namespace tembrel
