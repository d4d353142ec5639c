#pragma once
// A client's view of the shared image for the tests: the two regions mapped
// as a client maps them, a consistent copy of the image, and writes to the
// output region under its seqlock.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "tembrel_image_layout.h"

namespace tembrel::test {

class ImageView {
 public:
  ImageView() = default;
  // Takes both descriptors.
  ImageView(int imageFd, int outputsFd) : imageFd_(imageFd), outputsFd_(outputsFd) {
    void* image = mmap(nullptr, TEMBREL_IMAGE_REGION_BYTES, PROT_READ, MAP_SHARED, imageFd, 0);
    void* outputs = mmap(nullptr, TEMBREL_IMAGE_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, outputsFd, 0);
    if (image != MAP_FAILED) image_ = static_cast<const tembrel_image_header*>(image);
    if (outputs != MAP_FAILED) outputs_ = static_cast<tembrel_outputs_header*>(outputs);
  }
  ImageView(ImageView&& o) noexcept { *this = static_cast<ImageView&&>(o); }
  ImageView& operator=(ImageView&& o) noexcept {
    std::swap(imageFd_, o.imageFd_);
    std::swap(outputsFd_, o.outputsFd_);
    std::swap(image_, o.image_);
    std::swap(outputs_, o.outputs_);
    return *this;
  }
  ~ImageView() {
    if (image_) munmap(const_cast<tembrel_image_header*>(image_), TEMBREL_IMAGE_REGION_BYTES);
    if (outputs_) munmap(outputs_, TEMBREL_IMAGE_REGION_BYTES);
    if (imageFd_ >= 0) close(imageFd_);
    if (outputsFd_ >= 0) close(outputsFd_);
  }

  bool Mapped() const { return image_ && outputs_; }
  int ImageFd() const { return imageFd_; }
  int OutputsFd() const { return outputsFd_; }
  const tembrel_image_header* Image() const { return image_; }
  tembrel_outputs_header* Outputs() const { return outputs_; }

  // The image as one scan left it.
  tembrel_image_header Snapshot() const {
    tembrel_image_header copy;
    for (;;) {
      const uint32_t before = __atomic_load_n(&image_->seq, __ATOMIC_ACQUIRE);
      std::memcpy(&copy, image_, sizeof copy);
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      if ((before & 1) == 0 && __atomic_load_n(&image_->seq, __ATOMIC_RELAXED) == before) return copy;
    }
  }
  const tembrel_image_slot& Slot(const tembrel_image_header& copy) const { return copy.slots[outputs_->slot]; }

  // Sets the bits under mask and raises the request counter; gives it.
  uint64_t Set(const uint8_t* values, const uint8_t* mask, std::size_t n) {
    __atomic_store_n(&outputs_->write_seq, outputs_->write_seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    std::memset(outputs_->values, 0, sizeof outputs_->values);
    std::memset(outputs_->mask, 0, sizeof outputs_->mask);
    std::memcpy(outputs_->values, values, n);
    std::memcpy(outputs_->mask, mask, n);
    const uint64_t request = ++outputs_->request;
    __atomic_store_n(&outputs_->write_seq, outputs_->write_seq + 1, __ATOMIC_RELEASE);
    return request;
  }

  // Waits up to ms for the sequence word to move past seq; false on time-out.
  bool WaitPast(uint32_t seq, int ms) const {
    timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    while (__atomic_load_n(&image_->seq, __ATOMIC_ACQUIRE) == seq) {
      if (syscall(SYS_futex, &image_->seq, FUTEX_WAIT, seq, &t, nullptr, 0) != 0 && errno == ETIMEDOUT)
        return false;
    }
    return true;
  }

 private:
  int imageFd_ = -1;
  int outputsFd_ = -1;
  const tembrel_image_header* image_ = nullptr;
  tembrel_outputs_header* outputs_ = nullptr;
};

}  // namespace tembrel::test
