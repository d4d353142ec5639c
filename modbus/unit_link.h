#pragma once
// One configured unit as tembrel serves it: the face's reference on the
// gateway's VekIoComm object, a subscription at the unit's period and the
// image in shared memory that reads are answered from (no bus call per
// read), the writes one after another on the link's own worker (a slow
// gateway delays only its own unit's writes), and reopening with back-off
// when a call fails or tembrel goes away. With `safe` the link arms the
// gateway's fail-safe (exclusive) at every open and renews the lease from a
// thread of its own while a client has written within it.
#include <sdbus-c++/sdbus-c++.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "image_mapping.h"
#include "modbus_config.h"
#include "unit_table.h"

namespace tembrel::client {
class Gateway;
}

namespace tembrel::modbus {

class UnitLink {
 public:
  // ok: the gateway confirmed the write.
  using Done = std::function<void(bool ok)>;

  UnitLink(std::shared_ptr<sdbus::IConnection> bus, UnitSettings settings);
  ~UnitLink();  // Stop()
  UnitLink(const UnitLink&) = delete;
  UnitLink& operator=(const UnitLink&) = delete;

  void Start();
  // Ends the worker and the watcher; a queued write is answered as failed.
  void Stop();

  // The unit as the latest scan left it; any thread.
  UnitSnapshot Snapshot() const;
  // Queues a write; done runs on the worker once it is answered.
  void Submit(WriteJob job, Done done);

  const UnitSettings& Settings() const { return settings_; }

 private:
  void Run();
  bool Open();
  void Close(const std::string& why);
  void Apply(WriteJob& job, const Done& done);
  void Watch();  // keeps lastGoodNs_ at every scan
  void Arm(client::Gateway& gateway, uint32_t ioCount);
  void Keep();   // the lease thread: kicks while clients write, and the Safety figures
  bool ClientsLive(std::chrono::steady_clock::time_point now) const;

  std::shared_ptr<sdbus::IConnection> bus_;
  UnitSettings settings_;
  uint64_t staleAfterNs_;  // an image this old counts as failing (a server that hangs)

  mutable std::mutex mutex_;  // guards what follows up to the worker's own
  std::condition_variable wake_;
  std::condition_variable stopped_;  // the lease thread's: only Stop wakes it early
  bool stopping_ = false;
  bool lost_ = false;  // the server process left the bus
  std::deque<std::pair<WriteJob, Done>> jobs_;
  std::shared_ptr<const ImageMapping> image_;  // null while closed
  std::atomic<uint64_t> lastGoodNs_{0};        // CLOCK_REALTIME of the last good scan seen
  // The outputs confirmed by writes that no scan has recorded yet: a client
  // reading back right after its write sees it. Up to scan overlayScan_.
  std::array<uint8_t, 64> overlayValues_{}, overlayMask_{};
  uint64_t overlayScan_ = 0;
  // Every output this face had confirmed, written back when tembrel is opened
  // again (a new tembrel starts with an output image of zeros).
  std::array<uint8_t, 64> confirmedValues_{}, confirmedMask_{};

  // Registers 107 and 108, as Safety last gave them.
  std::atomic<uint32_t> trips_{0};
  std::atomic<bool> safeHolds_{false};
  // When a client last wrote (steady clock, ns); the face's start counts as one.
  std::atomic<int64_t> lastWriteNs_{0};

  // Set by the worker under mutex_; the lease thread takes a copy.
  std::shared_ptr<client::Gateway> gateway_;
  sdbus::Slot ownerWatch_;
  std::chrono::milliseconds backoff_{200};

  std::thread worker_;
  std::thread watcher_;
  std::thread keeper_;
};

}  // namespace tembrel::modbus
