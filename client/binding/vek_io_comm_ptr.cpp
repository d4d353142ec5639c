#include "vek_io_comm_ptr.h"

#include "tembrel_bus.h"

namespace orlenda {

VekIoCommPtr VekIoCommPtr::Query(ObjectRef& unknown) {
  VekIoCommPtr result;
  result.ref_ = unknown.TakeIfOffers(kCommInterface);
  return result;
}

int32_t VekIoCommPtr::QelState() const {
  return ref_.Invoke([](ObjectProxy& p) { return p.get_QelState(); });
}

int32_t VekIoCommPtr::GetbValue(int16_t nAdr) const {
  return ref_.Invoke([&](ObjectProxy& p) { return p.get_bValue(nAdr); });
}

void VekIoCommPtr::PutbValue(int16_t nAdr, int32_t value) const {
  ref_.Invoke([&](ObjectProxy& p) { p.put_bValue(nAdr, value); });
}

int32_t VekIoCommPtr::GetValue(int16_t nAdr, int16_t nBits) const {
  return ref_.Invoke([&](ObjectProxy& p) { return p.get_Value(nAdr, nBits); });
}

void VekIoCommPtr::PutValue(int16_t nAdr, int16_t nBits, int32_t value) const {
  ref_.Invoke([&](ObjectProxy& p) { p.put_Value(nAdr, nBits, value); });
}

void VekIoCommPtr::UpdateReadCache() const {
  ref_.Invoke([](ObjectProxy& p) { p.UpdateReadCache(); });
}

void VekIoCommPtr::UpdateWriteCache() const {
  ref_.Invoke([](ObjectProxy& p) { p.UpdateWriteCache(); });
}

int32_t VekIoCommPtr::GetAbnormalIdCount() const {
  return ref_.Invoke([](ObjectProxy& p) { return p.GetAbnormalIdCount(); });
}

std::string VekIoCommPtr::DumpAbnormalId() const {
  return ref_.Invoke([](ObjectProxy& p) { return p.DumpAbnormalId(); });
}

}  // namespace orlenda
