/*
 * Keeps a gateway's process image in memfd regions shared with client processes, and gathers the
 * output requests they write there. Open makes the regions on demand and hands out duplicated
 * descriptors. For a scan, Collect copies the requests out and Publish records the result; for a
 * ring, TakeRings notes it and Acknowledge records the write that follows. mutex_ guards the
 * regions and the image, and once clients can map the image it changes only between
 * BeginWriteLocked and EndWriteLocked. Until the first Open image_ points to local_, so earlier
 * scans are recorded too.
 */
#include "shared_image.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace tembrel {

namespace {

constexpr uint32_t kRegionBytes = TEMBREL_IMAGE_REGION_BYTES;

// Leaves out the private futex flag because the waiters are in other processes; INT_MAX wakes all
// of them.
void Wake(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Whole bytes for a count of I/O bits: 20 gives 2. The count is limited to the image's size before
// it is narrowed to 16 bits, so a large one cannot wrap.
uint16_t ImageBytesOf(uint32_t ioCount) {
  return uint16_t(std::min<uint32_t>(ioCount, TEMBREL_IMAGE_BYTES * 8) / 8);
}

// A memfd of one region, mapped read-write for the server, with the seals
// given (F_SEAL_SEAL among them).
int MakeMemfd(const char* name, unsigned seals, void** map, ErrorText* error) {
  // Without MFD_ALLOW_SEALING the memfd refuses new seals, and F_ADD_SEALS below would fail.
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error->format("Failed Can't make a shared region: %s.", std::strerror(errno));
    return -1;
  }
  // Starts as failed, so a failing ftruncate leaves by the same branch as a failing mmap, with
  // errno still telling the cause.
  void* p = MAP_FAILED;
  if (ftruncate(fd, kRegionBytes) == 0)
    p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error->format("Failed Can't map a shared region: %s.", std::strerror(errno));
    close(fd);
    return -1;
  }
  // F_SEAL_FUTURE_WRITE leaves this mapping writable and refuses every
  // writable mapping and write() made later, through any descriptor.
  if (fcntl(fd, F_ADD_SEALS, seals | F_SEAL_SEAL) != 0) {
    error->format("Failed Can't seal a shared region: %s.", std::strerror(errno));
    munmap(p, kRegionBytes);
    close(fd);
    return -1;
  }
  *map = p;
  // The caller now owns both the descriptor and the mapping; closing the descriptor leaves the
  // mapping in place, which End relies on.
  return fd;
}

int Duplicate(int fd, ErrorText* error) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) error->format("Failed Can't pass a shared region: %s.", std::strerror(errno));
  return copy;
}

}  // namespace

// End locks mutex_ itself, and the mutex is not recursive, so it runs before the lock is taken
// here. By then the descriptors are closed and the mappings are what is left.
SharedImage::~SharedImage() {
  End();
  std::lock_guard lock(mutex_);
  for (auto& [name, region] : regions_) Unmap(region);
  regions_.clear();
  if (mapped_) munmap(image_, kRegionBytes);
  CloseLocked(&imageFd_);
}

// A closed descriptor is kept as -1, so closing it again does nothing and held_ goes down once per
// descriptor counted.
void SharedImage::CloseLocked(int* fd) {
  if (*fd < 0) return;
  close(*fd);
  *fd = -1;
  if (held_) held_->fetch_sub(1);
}

void SharedImage::Unmap(Region& region) {
  if (region.map) munmap(region.map, kRegionBytes);
  CloseLocked(&region.fd);
  region.map = nullptr;
}

bool SharedImage::MakeImageLocked(uint32_t ioCount, ErrorText* error) {
  if (mapped_) return true;
  void* map = nullptr;
  const int fd = MakeMemfd("tembrel-image", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE, &map, error);
  if (fd < 0) return false;
  imageFd_ = fd;
  if (held_) held_->fetch_add(1);
  // Carries over what was recorded before there was a region, so the scan count and the last
  // values go on. It must happen before image_ is turned to the mapping.
  std::memcpy(map, &local_, sizeof local_);
  image_ = static_cast<tembrel_image_header*>(map);
  mapped_ = true;
  // Readers take an odd seq for a write in progress, so a new image has to start even.
  image_->seq &= ~1u;
  image_->magic = TEMBREL_IMAGE_MAGIC;
  image_->version = TEMBREL_IMAGE_VERSION;
  image_->revision = TEMBREL_IMAGE_REVISION;
  image_->header_bytes = sizeof(tembrel_image_header);
  image_->region_bytes = kRegionBytes;
  // The caller's count serves only until a scan has been recorded; after that the count copied
  // from the record stands.
  if (image_->scan_count == 0) {
    image_->io_count = ioCount;
    image_->image_bytes = ImageBytesOf(ioCount);
  }
  image_->slot_count = TEMBREL_IMAGE_SLOTS;
  return true;
}

// Takes the lowest free slot: with 0 and 2 in use, the new region gets 1. The region is not in
// regions_ yet; Open puts it there, and until then its slot still counts as free.
bool SharedImage::MakeRegionLocked(Region* region, ErrorText* error) {
  bool used[TEMBREL_IMAGE_SLOTS] = {};
  for (const auto& [name, r] : regions_) used[r.slot] = true;
  const auto free = std::find(std::begin(used), std::end(used), false);
  if (free == std::end(used)) {
    error->format("Failed Too many output regions on one connection: at most %u.", TEMBREL_IMAGE_SLOTS);
    return false;
  }
  void* map = nullptr;
  // No F_SEAL_FUTURE_WRITE here, unlike the image: the owner has to map this region writable.
  const int fd = MakeMemfd("tembrel-outputs", F_SEAL_SHRINK | F_SEAL_GROW, &map, error);
  if (fd < 0) return false;
  if (held_) held_->fetch_add(1);
  region->fd = fd;
  region->map = map;
  region->slot = uint32_t(free - std::begin(used));
  region->id = nextId_++;
  // Owner 0 is what an emptied slot shows, so when the ids wrap around, 0 is passed over.
  if (nextId_ == 0) nextId_ = 1;
  auto* out = static_cast<tembrel_outputs_header*>(map);
  out->magic = TEMBREL_OUTPUTS_MAGIC;
  out->version = TEMBREL_IMAGE_VERSION;
  out->slot = uint16_t(region->slot);
  out->region_id = region->id;
  out->region_bytes = kRegionBytes;
  return true;
}

// Gives both descriptors or neither: *imageFd and *outputsFd are set only after both copies exist.
// A region made before a copy failed stays and serves the caller's next try. For a caller that
// already has a region, order is not looked at again.
int SharedImage::Open(const std::string& caller, uint64_t order, uint32_t ioCount, int* imageFd, int* outputsFd,
                      ErrorText* error) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    error->assign("Failed The connection is ending.");
    return -1;
  }
  if (!MakeImageLocked(ioCount, error)) return -1;
  auto it = regions_.find(caller);
  if (it == regions_.end()) {
    Region region;
    if (!MakeRegionLocked(&region, error)) return -1;
    region.order = order;
    it = regions_.emplace(caller, region).first;
    BeginWriteLocked();
    image_->slots[region.slot] = tembrel_image_slot{};  // nothing of a former owner's
    WriteSlotsLocked();
    EndWriteLocked();
  }
  const int image = Duplicate(imageFd_, error);
  if (image < 0) return -1;
  const int outputs = Duplicate(it->second.fd, error);
  if (outputs < 0) {
    close(image);
    return -1;
  }
  *imageFd = image;
  *outputsFd = outputs;
  return 0;
}

// The slot number is read before erase, which ends the region's life, and the slot is emptied so
// that readers no longer see the former owner. A client that still has the region mapped keeps its
// mapping; the server just stops reading it.
void SharedImage::Drop(const std::string& caller) {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(caller);
  if (it == regions_.end()) return;
  Unmap(it->second);
  const uint32_t slot = it->second.slot;
  regions_.erase(it);
  BeginWriteLocked();
  image_->slots[slot] = tembrel_image_slot{};
  EndWriteLocked();
}

bool SharedImage::Has(const std::string& caller) const {
  std::lock_guard lock(mutex_);
  return regions_.count(caller) != 0;
}

std::optional<uint32_t> SharedImage::Heartbeat(const std::string& caller) const {
  std::lock_guard lock(mutex_);
  auto it = regions_.find(caller);
  if (it == regions_.end() || !it->second.map) return std::nullopt;
  // A single word needs no seqlock, and relaxed order is enough because nothing else is read along
  // with it.
  return __atomic_load_n(&static_cast<tembrel_outputs_header*>(it->second.map)->heartbeat, __ATOMIC_RELAXED);
}

void SharedImage::Collect(int imageBytes, const Refused& refused, std::vector<Request>* requests) {
  std::lock_guard lock(mutex_);
  // Room for every region, since each holds a slot of its own and MakeRegionLocked refuses one
  // more than TEMBREL_IMAGE_SLOTS.
  std::pair<const std::string*, Region*> inOrder[TEMBREL_IMAGE_SLOTS];
  std::size_t count = 0;
  for (auto& [name, region] : regions_) inOrder[count++] = {&name, &region};
  // The map is sorted by caller name; the merge has to follow the subscribers' order instead.
  std::sort(inOrder, inOrder + count, [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
  std::size_t taken = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [owner, region] = inOrder[i];
    auto* shared = static_cast<tembrel_outputs_header*>(region->map);
    // The owner's own seqlock: a copy taken while it writes is not used.
    const uint32_t before = __atomic_load_n(&shared->write_seq, __ATOMIC_ACQUIRE);
    tembrel_outputs_header copy;
    std::memcpy(&copy, shared, sizeof copy);
    // Keeps the reads of the copy ahead of the second read of write_seq; otherwise a write that
    // began during the copy could go unnoticed.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint32_t after = __atomic_load_n(&shared->write_seq, __ATOMIC_RELAXED);
    // Used when write_seq was 6 throughout; 7 means a write under way, and 6 then 8 means one came
    // in between. There is no retry, so a slow or stuck owner delays nobody and is left out this
    // time.
    if ((before & 1) != 0 || before != after || copy.write_seq != before) {
      region->status = TEMBREL_SLOT_BUSY;
      continue;
    }
    // The owner can write over its header as well, so the copy is compared with what the server
    // itself remembers of the region.
    if (copy.magic != TEMBREL_OUTPUTS_MAGIC || copy.version != TEMBREL_IMAGE_VERSION || copy.slot != region->slot ||
        copy.region_id != region->id || copy.region_bytes != kRegionBytes) {
      region->status = TEMBREL_SLOT_BAD_HEADER;
      continue;
    }
    // The clamp keeps the start of the search within the mask. With 4 bytes in use, mask bytes
    // from 4 on must be zero.
    const int used = std::clamp(imageBytes, 0, int(TEMBREL_IMAGE_BYTES));
    if (std::any_of(copy.mask + used, copy.mask + TEMBREL_IMAGE_BYTES, [](uint8_t b) { return b != 0; })) {
      region->status = TEMBREL_SLOT_PAST_IMAGE;
      continue;
    }
    // Runs with mutex_ held, so the callback must not call back into this object.
    if (refused && refused(*owner, copy.mask)) {
      region->status = TEMBREL_SLOT_REFUSED;
      continue;
    }
    region->status = TEMBREL_SLOT_MERGED;
    // Entries from the last call are filled again and new ones added only when these run out;
    // resize at the end drops leftovers, as when three requests are followed by two.
    if (taken == requests->size()) requests->emplace_back();
    Request& r = (*requests)[taken++];
    r.owner = *owner;
    r.slot = region->slot;
    r.id = region->id;
    r.request = copy.request;
    std::memcpy(r.values, copy.values, sizeof r.values);
    std::memcpy(r.mask, copy.mask, sizeof r.mask);
  }
  requests->resize(taken);
}

std::size_t SharedImage::Doorbells(std::span<Doorbell> out) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  if (ended_) return 0;
  for (const auto& [name, region] : regions_) {
    if (!region.map || n == out.size()) continue;
    // The wait compares the word with bellSeen, so a ring that came after the last TakeRings ends
    // it at once instead of being lost.
    out[n++] = {&static_cast<const tembrel_outputs_header*>(region.map)->doorbell, region.bellSeen};
  }
  return n;
}

// Goes through all regions even after finding a ring: one whose bellSeen stayed old would end the
// next wait at once. Any difference counts, so a doorbell may wrap around.
bool SharedImage::TakeRings() {
  std::lock_guard lock(mutex_);
  bool rung = false;
  for (auto& [name, region] : regions_) {
    if (!region.map) continue;
    // Acquire: what the owner wrote before its ring is seen by the copy after.
    const uint32_t bell = __atomic_load_n(&static_cast<tembrel_outputs_header*>(region.map)->doorbell, __ATOMIC_ACQUIRE);
    if (bell != region.bellSeen) rung = true;
    region.bellSeen = bell;
  }
  return rung;
}

void SharedImage::Publish(const Scan& scan, const std::vector<Request>& requests) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  BeginWriteLocked();
  // Failed scans are counted too, and error_scan below refers to this count.
  image_->scan_count += 1;
  image_->scan_time_ns = scan.timeNs;
  if (scan.ioCount != 0) {
    image_->io_count = scan.ioCount;
    image_->image_bytes = ImageBytesOf(scan.ioCount);
  }
  if (scan.ok) {
    image_->flags |= TEMBREL_IMAGE_VALID;
    image_->sequence = scan.sequence;
    image_->state = scan.state;
    // Cleared first, so a shorter input image leaves no bytes of a longer one behind.
    std::memset(image_->inputs, 0, sizeof image_->inputs);
    std::memcpy(image_->inputs, scan.inputs.data(), std::min<std::size_t>(scan.inputs.size(), TEMBREL_IMAGE_BYTES));
    WriteOutputsLocked(scan.outputs);
  } else {
    // Only the flag and the error fields change: inputs, outputs and state remain those of the
    // last good scan.
    image_->flags &= ~TEMBREL_IMAGE_VALID;
    image_->error_sequence = scan.sequence;
    image_->error_scan = image_->scan_count;
  }
  WriteSlotsLocked();
  // After a failed scan the slots show their status but no request is acknowledged, as its outputs
  // may not have been written.
  if (scan.ok) AcknowledgeLocked(requests);
  EndWriteLocked();
}

void SharedImage::Acknowledge(std::span<const uint8_t> outputs, const std::vector<Request>& requests) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  // A ring that changes nothing (a client ringing in a loop, or scribbling
  // over its doorbell) wakes no waiter: their waits stay for real changes.
  bool same = outputs.empty() || (outputs.size() <= TEMBREL_IMAGE_BYTES &&
                                  std::memcmp(image_->outputs, outputs.data(), outputs.size()) == 0);
  for (const auto& [name, region] : regions_)
    same = same && image_->slots[region.slot].owner == region.id && image_->slots[region.slot].status == region.status;
  // A request whose slot now has another owner is no change, because AcknowledgeLocked would pass
  // over it.
  for (const Request& r : requests)
    same = same && (image_->slots[r.slot].owner != r.id || image_->slots[r.slot].acknowledged == r.request);
  if (same) return;
  BeginWriteLocked();
  if (!outputs.empty()) WriteOutputsLocked(outputs);
  WriteSlotsLocked();
  AcknowledgeLocked(requests);
  EndWriteLocked();
}

void SharedImage::WriteOutputsLocked(std::span<const uint8_t> outputs) {
  std::memset(image_->outputs, 0, sizeof image_->outputs);
  std::memcpy(image_->outputs, outputs.data(), std::min<std::size_t>(outputs.size(), TEMBREL_IMAGE_BYTES));
}

// The slot may have been dropped and taken again since Collect: a request of region 5 must not be
// acknowledged in a slot that region 6 now owns.
void SharedImage::AcknowledgeLocked(const std::vector<Request>& requests) {
  for (const Request& r : requests)
    if (image_->slots[r.slot].owner == r.id) image_->slots[r.slot].acknowledged = r.request;
}

void SharedImage::End() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  // Works without a mapped image as well, since image_ then points to local_.
  BeginWriteLocked();
  image_->flags = (image_->flags & ~TEMBREL_IMAGE_VALID) | TEMBREL_IMAGE_ENDED;
  EndWriteLocked();
  // The mappings stay until the object goes; nothing needs the descriptors.
  CloseLocked(&imageFd_);
  for (auto& [name, region] : regions_) CloseLocked(&region.fd);
}

void SharedImage::WriteSlotsLocked() {
  for (const auto& [name, region] : regions_) {
    image_->slots[region.slot].owner = region.id;
    image_->slots[region.slot].status = region.status;
  }
}

// Takes seq from even to odd, 4 to 5 say, and the fence keeps that visible before the changes that
// follow. EndWriteLocked makes it 6. mutex_ leaves one writer at a time, so no atomic increment is
// needed.
void SharedImage::BeginWriteLocked() {
  __atomic_store_n(&image_->seq, image_->seq + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

void SharedImage::EndWriteLocked() {
  __atomic_store_n(&image_->seq, image_->seq + 1, __ATOMIC_RELEASE);
  if (mapped_) Wake(&image_->seq);
}

}  // namespace tembrel
