#pragma once
// The process image of one VekIoComm object in shared memory: one sealed
// image region that clients map read-only (a seqlock, a futex on its
// sequence word), and an output region per subscriber that only its owner
// writes. The server copies each output region before it looks at it, so
// nothing a client does to its region reaches past that copy. No D-Bus here;
// thread-safe. Layout: tembrel_image_layout.h.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "serial_worker.h"
#include "tembrel_image_layout.h"
#include "text_buffer.h"

namespace tembrel {

class SharedImage {
 public:
  SharedImage() = default;
  ~SharedImage();  // End(), then the server's mappings go
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  // The descriptors it holds (the image, each output region) are counted in
  // *counter from now on; the server's descriptor room includes them.
  void CountDescriptorsIn(std::atomic<std::size_t>* counter) { held_ = counter; }

  // New descriptors for the image region and the caller's output region,
  // both made on first use; a caller that opens again gets its same region.
  // order: the caller's place among the subscribers (the merge order).
  // 0, or -1 with the reason ("Failed ...") in *error.
  int Open(const std::string& caller, uint64_t order, uint32_t ioCount, int* imageFd, int* outputsFd,
           ErrorText* error);
  // The caller's region is no longer read; its slot is freed.
  void Drop(const std::string& caller);
  bool Has(const std::string& caller) const;

  // One region's request as a scan found it, copied out of the region.
  struct Request {
    std::string owner;
    uint32_t slot = 0;
    uint32_t id = 0;  // the region's, so that a slot freed and taken again meanwhile is not acknowledged
    uint64_t request = 0;
    uint8_t values[TEMBREL_IMAGE_BYTES] = {};
    uint8_t mask[TEMBREL_IMAGE_BYTES] = {};
  };
  // The requests of the regions that pass the checks, in merge order, into
  // *requests (its room kept, so a scan allocates nothing once warm);
  // imageBytes: the bytes of the image in use (mask bits past them are refused).
  // refused(owner, mask): a request the fail-safe does not take (its slot says so).
  using Refused = std::function<bool(const std::string&, const uint8_t*)>;
  void Collect(int imageBytes, const Refused& refused, std::vector<Request>* requests);
  std::vector<Request> Collect(int imageBytes, const Refused& refused = {}) {
    std::vector<Request> requests;
    Collect(imageBytes, refused, &requests);
    return requests;
  }
  // The regions' doorbells with the values last taken, for the worker to wait on.
  std::size_t Doorbells(std::span<Doorbell> out) const;
  // Whether a doorbell moved since last taken; takes their values.
  bool TakeRings();
  // The heartbeat word of the caller's region as it stands; none without one.
  std::optional<uint32_t> Heartbeat(const std::string& caller) const;

  struct Scan {
    bool ok = false;
    uint64_t timeNs = 0;
    uint64_t sequence = 0;  // after a good scan, or what a failed one carries
    int32_t state = 0;
    uint32_t ioCount = 0;
    std::span<const uint8_t> inputs;   // good scans: the input image in use
    std::span<const uint8_t> outputs;  // good scans: the output image as written
  };
  // Records a scan and wakes the waiters. requests: what Collect gave for
  // it; on a good scan each is acknowledged.
  void Publish(const Scan& scan, const std::vector<Request>& requests);
  // Records a WriteIo outside a scan (a doorbell's): the output image as
  // written (empty: as it was), the slots' status, each request
  // acknowledged; waiters woken.
  void Acknowledge(std::span<const uint8_t> outputs, const std::vector<Request>& requests);
  // No more scans: the ENDED flag, waiters woken, the server's descriptors
  // closed (clients keep theirs). Later calls do nothing; Open then fails.
  void End();

 private:
  struct Region {
    int fd = -1;
    void* map = nullptr;
    uint32_t slot = 0;
    uint32_t id = 0;
    uint64_t order = 0;
    uint32_t status = TEMBREL_SLOT_WAITING;
    uint32_t bellSeen = 0;  // the doorbell's value when last taken
  };

  bool MakeImageLocked(uint32_t ioCount, ErrorText* error);
  bool MakeRegionLocked(Region* region, ErrorText* error);
  // The seqlock's write side, around every change to the image.
  void BeginWriteLocked();
  void EndWriteLocked();
  void WriteSlotsLocked();
  void WriteOutputsLocked(std::span<const uint8_t> outputs);
  void AcknowledgeLocked(const std::vector<Request>& requests);
  void Unmap(Region& region);
  void CloseLocked(int* fd);  // closes and uncounts one held descriptor

  mutable std::mutex mutex_;
  int imageFd_ = -1;
  // The mapped image, or until there is one the scans' record, so that an
  // image made later starts with the last scan.
  tembrel_image_header local_{};
  tembrel_image_header* image_ = &local_;
  bool mapped_ = false;
  bool ended_ = false;
  uint32_t nextId_ = 1;
  std::map<std::string, Region> regions_;
  std::atomic<std::size_t>* held_ = nullptr;
};

}  // namespace tembrel
