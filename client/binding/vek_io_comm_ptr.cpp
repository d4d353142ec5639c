/*
 * Forwards each call to the wrapped comm object from inside Com(), which runs the lambda and hands
 * its result back unchanged.
 */
#include "vek_io_comm_ptr.h"

namespace orlenda {

int32_t VekIoCommPtr::QelState() const {
  return Com([&] { return comm_.QelState(); });
}

int32_t VekIoCommPtr::GetbValue(int16_t nAdr) const {
  return Com([&] { return comm_.GetbValue(nAdr); });
}

// The lambda yields no value, so nothing comes back to tell the caller how the write went; a
// failure shows only as the ComError raised through Com().
void VekIoCommPtr::PutbValue(int16_t nAdr, int32_t value) const {
  Com([&] { comm_.PutbValue(nAdr, value); });
}

int32_t VekIoCommPtr::GetValue(int16_t nAdr, int16_t nBits) const {
  return Com([&] { return comm_.GetValue(nAdr, nBits); });
}

void VekIoCommPtr::PutValue(int16_t nAdr, int16_t nBits, int32_t value) const {
  Com([&] { comm_.PutValue(nAdr, nBits, value); });
}

void VekIoCommPtr::UpdateReadCache() const {
  Com([&] { comm_.UpdateReadCache(); });
}

void VekIoCommPtr::UpdateWriteCache() const {
  Com([&] { comm_.UpdateWriteCache(); });
}

int32_t VekIoCommPtr::GetAbnormalIdCount() const {
  return Com([&] { return comm_.GetAbnormalIdCount(); });
}

std::string VekIoCommPtr::DumpAbnormalId() const {
  return Com([&] { return comm_.DumpAbnormalId(); });
}

}  // namespace orlenda
