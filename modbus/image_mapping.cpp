/*
 * Maps the server's shared image region and copies scans out of it without a lock. Read retries
 * until the sequence word is even and unchanged around the copy. Wait sleeps on the same word, and
 * only while it still equals the seq of the copy the caller holds.
 */
#include "image_mapping.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tembrel::modbus {

ImageMapping::ImageMapping(int fd) {
  void* p = mmap(nullptr, TEMBREL_IMAGE_REGION_BYTES, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot map the image: ") + std::strerror(errno));
  header_ = static_cast<const tembrel_image_header*>(p);
  if (header_->magic != TEMBREL_IMAGE_MAGIC || header_->version != TEMBREL_IMAGE_VERSION) {
    // The destructor does not run when a constructor throws, so the mapping is released here.
    munmap(p, TEMBREL_IMAGE_REGION_BYTES);
    throw std::runtime_error("the image region has another layout");
  }
}

ImageMapping::~ImageMapping() { munmap(const_cast<tembrel_image_header*>(header_), TEMBREL_IMAGE_REGION_BYTES); }

bool ImageMapping::Read(ImageCopy& out) const {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const uint32_t before = __atomic_load_n(&header_->seq, __ATOMIC_ACQUIRE);
    // Odd marks an update in progress.
    if (before & 1) continue;
    out.flags = header_->flags;
    out.scanCount = header_->scan_count;
    out.scanTimeNs = header_->scan_time_ns;
    out.sequence = header_->sequence;
    out.state = header_->state;
    out.ioCount = header_->io_count;
    std::memcpy(out.inputs, header_->inputs, sizeof out.inputs);
    std::memcpy(out.outputs, header_->outputs, sizeof out.outputs);
    // Keeps the copies above ahead of the second load: 8 before and 10 after means they may mix
    // two scans.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&header_->seq, __ATOMIC_RELAXED) == before) {
      out.seq = before;
      return true;
    }
  }
  return false;
}

void ImageMapping::Wait(uint32_t seq, int timeoutMs) const {
  // 1500 ms becomes 1 s and 500000000 ns.
  const timespec timeout{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
  // A shared mapping: the futex is keyed by the page, not FUTEX_PRIVATE.
  syscall(SYS_futex, &header_->seq, FUTEX_WAIT, seq, &timeout, nullptr, 0);
}

}  // namespace tembrel::modbus
