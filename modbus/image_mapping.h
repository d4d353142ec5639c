#pragma once
// The image region of OpenImage, mapped read-only: consistent copies under
// the server's seqlock, and waiting for the next scan on its futex word.
#include <cstdint>
#include <memory>
#include <string>

#include "tembrel_image_layout.h"

namespace tembrel::modbus {

// The fields of one scan a unit answers from.
struct ImageCopy {
  uint32_t seq = 0;
  uint32_t flags = 0;
  uint64_t scanCount = 0;   // scans recorded, failed ones too
  uint64_t scanTimeNs = 0;  // CLOCK_REALTIME
  uint64_t sequence = 0;
  int32_t state = 0;
  uint32_t ioCount = 0;
  uint8_t inputs[TEMBREL_IMAGE_BYTES] = {};
  uint8_t outputs[TEMBREL_IMAGE_BYTES] = {};
};

class ImageMapping {
 public:
  // Maps the descriptor (kept open by the mapping only); throws
  // std::runtime_error when it is not an image region.
  explicit ImageMapping(int fd);
  ~ImageMapping();
  ImageMapping(const ImageMapping&) = delete;
  ImageMapping& operator=(const ImageMapping&) = delete;

  // A consistent copy; false when none came after many tries (a server
  // stopped in the middle of an update).
  bool Read(ImageCopy& out) const;
  // Until the sequence word differs from seq, or timeoutMs passed.
  void Wait(uint32_t seq, int timeoutMs) const;

 private:
  const tembrel_image_header* header_ = nullptr;
};

}  // namespace tembrel::modbus
