/*
 * Keeps one unit's gateway open and serves reads and writes on it from three threads that share
 * state under mutex_. The worker opens and closes the gateway and applies queued writes, the
 * watcher follows the image to note the last good scan, and the keeper renews the lease and polls
 * the safety figures. Snapshot answers from the mapped image and lays confirmed writes over it
 * until a later scan shows them. Slow calls are made with the mutex released, on shared_ptr copies
 * that outlive a concurrent Close. Start comes once, before Stop, because stopping_ is never
 * cleared.
 */
#include "unit_link.h"

#include <algorithm>
#include <ctime>

#include "modbus_log.h"
#include "tembrel_client.h"

namespace tembrel::modbus {
namespace {

// Wall clock rather than steady clock, because the result is compared with the scan times in the
// image.
uint64_t RealtimeNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// Failures after which the link opens again: the server or the object is
// gone, or no reply came; a refusal by the gateway leaves it open.
bool LinkLost(const client::ClientError& e) {
  using K = client::ClientError::Kind;
  // Only these three kinds keep the link; a kind added later counts as lost and leads to a reopen.
  const K k = e.GetKind();
  return k != K::kFailed && k != K::kBadArguments && k != K::kOutOfMemory;
}

}  // namespace

// For example, a period of 100 ms and a timeout of 500 ms give 500 + 5000 + 1000 = 6500 ms, stored
// as nanoseconds. The operands are widened first so that the products cannot overflow 32 bits.
UnitLink::UnitLink(std::shared_ptr<sdbus::IConnection> bus, UnitSettings settings)
    : bus_(std::move(bus)), settings_(std::move(settings)) {
  // A scan that fails is reported after the server's repeats (three exchanges
  // of up to timeout_ms each); beyond a generous multiple the server hangs.
  staleAfterNs_ = (uint64_t(settings_.periodMs) * 5 + uint64_t(settings_.timeoutMs) * 10 + 1000) * 1000000ull;
}

UnitLink::~UnitLink() { Stop(); }

void UnitLink::Start() {
  // Set before the keeper exists, so that its first pass finds a live client and kicks.
  lastWriteNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
  worker_ = std::thread([this] { Run(); });
  watcher_ = std::thread([this] { Watch(); });
  keeper_ = std::thread([this] { Keep(); });
}

void UnitLink::Stop() {
  {
    // Set under the mutex, so that a thread which has just tested stopping_ cannot miss the
    // notification before it waits. Must not be called from a Done running on the worker, which
    // would then join itself.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  stopped_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (watcher_.joinable()) watcher_.join();
  if (keeper_.joinable()) keeper_.join();
}

UnitSnapshot UnitLink::Snapshot() const {
  UnitSnapshot s;
  std::shared_ptr<const ImageMapping> image;
  std::array<uint8_t, 64> overlayValues, overlayMask;
  uint64_t overlayScan = 0;
  {
    // Only the pointer and the overlay are copied under the lock; the shared_ptr keeps the mapping
    // alive if the worker closes the link meanwhile.
    std::lock_guard lock(mutex_);
    image = image_;
    overlayValues = overlayValues_;
    overlayMask = overlayMask_;
    overlayScan = overlayScan_;
  }
  uint64_t lastGood = lastGoodNs_.load(std::memory_order_relaxed);
  const uint64_t now = RealtimeNs();
  if (image) {
    ImageCopy c;
    if (image->Read(c)) {
      s.open = true;
      s.ioCount = c.ioCount;
      s.state = c.state;
      s.sequence = c.sequence;
      std::copy(std::begin(c.inputs), std::end(c.inputs), s.inputs.begin());
      std::copy(std::begin(c.outputs), std::end(c.outputs), s.outputs.begin());
      // An image no newer than overlayScan_ may predate the write, so masked bits come from the
      // overlay. With output byte 0x0F, mask 0x81 and value 0x80 the result is 0x0E | 0x80 = 0x8E.
      if (c.scanCount <= overlayScan)
        for (size_t i = 0; i < s.outputs.size(); ++i)
          s.outputs[i] = uint8_t((s.outputs[i] & ~overlayMask[i]) | (overlayValues[i] & overlayMask[i]));
      const bool valid = (c.flags & TEMBREL_IMAGE_VALID) && !(c.flags & TEMBREL_IMAGE_ENDED);
      if (valid) lastGood = std::max(lastGood, c.scanTimeNs);
      // min() makes a scan time ahead of now count as age zero; the unsigned subtraction would
      // otherwise wrap to a huge age.
      s.scanning = valid && now - std::min(now, c.scanTimeNs) <= staleAfterNs_;
    }
  }
  s.trips = trips_.load(std::memory_order_relaxed);
  s.safeHolds = safeHolds_.load(std::memory_order_relaxed);
  if (lastGood != 0) s.ageMs = uint32_t(std::min<uint64_t>((now - std::min(now, lastGood)) / 1000000, 0xFFFF));
  return s;
}

void UnitLink::Submit(WriteJob job, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.emplace_back(std::move(job), std::move(done));
      // The worker and the watcher both wait on wake_, so notify_one could wake the wrong one.
      wake_.notify_all();
      return;
    }
  }
  // After Stop has begun, done runs on the caller's thread, with the mutex free.
  done(false);
}

void UnitLink::Run() {
  auto nextOpen = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // Each pass does one thing and then tests everything again, since the state may have changed
  // while the lock was released. Opening and loss come before jobs; while the link waits to
  // reopen, queued writes fail at once instead of piling up.
  while (!stopping_) {
    if (!gateway_ && std::chrono::steady_clock::now() >= nextOpen) {
      lock.unlock();
      const bool opened = Open();
      lock.lock();
      if (!opened) {
        // Successive failures wait 200, 400, 800, 1600, 3200 and then 5000 ms. A success leaves
        // nextOpen in the past, so a link that is lost later is reopened at once.
        nextOpen = std::chrono::steady_clock::now() + backoff_;
        backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, std::chrono::seconds(5));
      }
      continue;
    }
    if (gateway_ && lost_) {
      lock.unlock();
      Close("tembrel left the bus");
      lock.lock();
      continue;
    }
    if (!jobs_.empty()) {
      auto [job, done] = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      if (gateway_)
        Apply(job, done);
      else
        done(false);
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, gateway_ ? std::chrono::steady_clock::now() + std::chrono::milliseconds(500) : nextOpen);
  }
  // Answer what is left, then let go of the gateway.
  auto left = std::move(jobs_);
  // Submit refuses jobs once stopping_ is set, so nothing can join the queue after it was taken.
  lock.unlock();
  for (auto& [job, done] : left) done(false);
  Close({});
}

// Works on locals and publishes gateway_ and image_ together at the end, so a failure at any step
// leaves the link closed.
bool UnitLink::Open() {
  const std::string unit = "unit " + std::to_string(settings_.unit);
  try {
    client::GatewayOptions options;
    options.address = settings_.address;
    options.allocation = settings_.allocation;
    options.timeoutMs = settings_.timeoutMs;
    options.keepServer = false;
    auto gateway = std::make_shared<client::Gateway>(bus_, options);
    {
      // Cleared before the watch is set up, so that a loss reported during the rest of the open
      // survives and Run closes the link on its next pass.
      std::lock_guard lock(mutex_);
      lost_ = false;
    }
    // Watch the serving process before anything depends on it.
    ownerWatch_ = client::WatchNameOwner(*bus_, gateway->Server(), [this](const std::string& owner) {
      if (!owner.empty()) return;
      std::lock_guard lock(mutex_);
      lost_ = true;
      wake_.notify_all();
    });
    // Outputs confirmed before go back first, so that they do not move.
    const uint32_t ioCount = gateway->Info().ioCount;
    const size_t bytes = std::min<size_t>(ioCount / 8, 64);
    if (std::any_of(confirmedMask_.begin(), confirmedMask_.begin() + long(bytes), [](uint8_t m) { return m != 0; }))
      gateway->Write(std::vector<uint8_t>(confirmedValues_.begin(), confirmedValues_.begin() + long(bytes)),
                     std::vector<uint8_t>(confirmedMask_.begin(), confirmedMask_.begin() + long(bytes)));
    gateway->Comm().SubscribeOnly(settings_.periodMs);
    auto [imageFd, outputsFd] = gateway->OpenImage();
    auto image = std::make_shared<const ImageMapping>(imageFd.get());
    // Armed before the gateway is published, so the keeper cannot kick a lease that is not yet
    // armed.
    if (settings_.safe) Arm(*gateway, ioCount);
    {
      std::lock_guard lock(mutex_);
      gateway_ = std::move(gateway);
      image_ = std::move(image);
    }
    wake_.notify_all();  // the watcher
    backoff_ = std::chrono::milliseconds(200);
    Log(unit + ": open on " + settings_.address);
    return true;
  } catch (const client::ClientError& e) {
    Log(unit + ": cannot open " + settings_.address + ": " + e.Member() + ": " + e.what());
  } catch (const sdbus::Error& e) {
    Log(unit + ": cannot open " + settings_.address + ": " + e.getMessage());
  } catch (const std::exception& e) {
    Log(unit + ": cannot open " + settings_.address + ": " + e.what());
  }
  ownerWatch_.reset();
  return false;
}

void UnitLink::Close(const std::string& why) {
  std::shared_ptr<client::Gateway> gateway;
  {
    std::lock_guard lock(mutex_);
    image_.reset();
    // Moved out under the lock but released after it, so that tearing down the gateway does not
    // hold up readers. The watch's callback takes mutex_, so its slot, too, is released with the
    // mutex free.
    gateway = std::move(gateway_);
  }
  ownerWatch_.reset();
  if (!gateway) return;
  // The references go back once the lease thread, too, is done with it.
  gateway.reset();
  if (!why.empty()) Log("unit " + std::to_string(settings_.unit) + ": closed: " + why);
}

void UnitLink::Apply(WriteJob& job, const Done& done) {
  bool ok = false;
  try {
    if (settings_.safe) {
      // The write renews the lease first: a lapsed lease (a safe state that
      // may hold) is kicked, so that the write is taken.
      const auto now = std::chrono::steady_clock::now();
      // Must be evaluated before lastWriteNs_ is renewed, which would make the client look live.
      const bool lapsed = !ClientsLive(now) || safeHolds_.load();
      lastWriteNs_ = now.time_since_epoch().count();
      if (lapsed) {
        gateway_->Comm().Kick();
        safeHolds_ = false;
      }
    }
    gateway_->Write(job.values, job.mask);
    ok = true;
    // Scans recorded from here on started after the write and carry it.
    ImageCopy c;
    std::lock_guard lock(mutex_);
    if (image_ && image_->Read(c)) {
      // A newer scan already carries the earlier writes, so their bits are dropped; at the same
      // scan count the new write is merged with them. After writes at scan 40 to outputs 0 and 9
      // both stay masked, and a write at scan 42 starts afresh.
      if (c.scanCount > overlayScan_) overlayMask_.fill(0);
      overlayScan_ = c.scanCount;
      for (size_t i = 0; i < job.mask.size() && i < 64; ++i) {
        overlayValues_[i] = uint8_t((overlayValues_[i] & ~job.mask[i]) | (job.values[i] & job.mask[i]));
        overlayMask_[i] |= job.mask[i];
      }
    }
    // Unlike the overlay, this mask only grows, and it is updated even when the image cannot be
    // read, since Open restores from it.
    for (size_t i = 0; i < job.mask.size() && i < 64; ++i) {
      confirmedValues_[i] = uint8_t((confirmedValues_[i] & ~job.mask[i]) | (job.values[i] & job.mask[i]));
      confirmedMask_[i] |= job.mask[i];
    }
  } catch (const client::ClientError& e) {
    Log("unit " + std::to_string(settings_.unit) + ": write failed: " + e.what());
    if (LinkLost(e)) Close(e.what());
  }
  done(ok);
}

void UnitLink::Arm(client::Gateway& gateway, uint32_t ioCount) {
  const size_t bytes = std::min<size_t>(ioCount / 8, 64);
  std::vector<uint8_t> values(bytes), mask(bytes);
  for (size_t i = 0; i < settings_.safe->points.size(); ++i) {
    // Point 13 is byte 1, bit 5 (0x20). A point whose value is false sets only its mask bit, so it
    // is still part of the safe state, as off.
    const size_t p = size_t(settings_.safe->points[i]);
    if (p / 8 >= bytes) continue;  // past the gateway's points
    mask[p / 8] |= uint8_t(1u << (p % 8));
    if (settings_.safe->values[i]) values[p / 8] |= uint8_t(1u << (p % 8));
  }
  gateway.Comm().Arm(settings_.leaseMs, values, mask, client::kSafeExclusive);
  Log("unit " + std::to_string(settings_.unit) + ": armed the fail-safe, lease " + std::to_string(settings_.leaseMs) +
      " ms");
}

bool UnitLink::ClientsLive(std::chrono::steady_clock::time_point now) const {
  const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastWriteNs_.load()));
  return now - last < std::chrono::milliseconds(settings_.leaseMs);
}

void UnitLink::Keep() {
  // Kicks at a third of the lease; the Safety figures at least twice a second.
  const auto every = settings_.safe ? std::chrono::milliseconds(std::clamp<uint32_t>(settings_.leaseMs / 3, 3, 500))
                                    : std::chrono::milliseconds(500);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The copy keeps the gateway alive through the calls below even if the worker closes the link.
    std::shared_ptr<client::Gateway> gateway = gateway_;
    lock.unlock();
    if (gateway) {
      try {
        // While no client writes, the lease runs out and tembrel trips.
        if (settings_.safe && ClientsLive(std::chrono::steady_clock::now())) gateway->Comm().Kick();
        const client::SafetyState safety = gateway->Comm().Safety();
        trips_ = safety.trips;
        safeHolds_ = safety.tripped;
      } catch (const client::ClientError& e) {
        // The worker reopens on its own failures; this one only reports.
        Log("unit " + std::to_string(settings_.unit) + ": " + e.Member() + " failed: " + e.what());
      }
    }
    // Dropped before the wait, so that a closed gateway is not held for another interval, and
    // outside the lock, as this may be the last reference.
    gateway.reset();
    lock.lock();
    stopped_.wait_for(lock, every, [this] { return stopping_; });
  }
}

void UnitLink::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::shared_ptr<const ImageMapping> image = image_;
    if (!image) {
      wake_.wait_for(lock, std::chrono::milliseconds(500));
      continue;
    }
    lock.unlock();
    ImageCopy c;
    if (image->Read(c)) {
      // Moves forward only, so Snapshot can still give the age of the last good scan once the
      // image turns invalid or is gone.
      if ((c.flags & TEMBREL_IMAGE_VALID) && c.scanTimeNs > lastGoodNs_.load(std::memory_order_relaxed))
        lastGoodNs_.store(c.scanTimeNs, std::memory_order_relaxed);
      image->Wait(c.seq, 200);
      lock.lock();
    } else {
      lock.lock();
      // A short pause keeps a failing read from spinning; the next pass takes image_ afresh.
      wake_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
}

}  // namespace tembrel::modbus
