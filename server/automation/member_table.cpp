/*
 * Holds the interface names of each class as a constant list, built on first use and returned by
 * reference, so callers share one list whose order is the export order.
 */
#include "member_table.h"

namespace tembrel {

const std::vector<const char*>& ServerInstanceInterfaces() {
  static const std::vector<const char*> list = {iface::kVekIoServer, iface::kUnknown, iface::kSupportErrorInfo,
                                                iface::kVekIoServerEvents};
  return list;
}

const std::vector<const char*>& CommInstanceInterfaces() {
  static const std::vector<const char*> list = {iface::kVekIoComm, iface::kUnknown, iface::kSupportErrorInfo,
                                                iface::kVekIoCommEvents, iface::kImage};
  return list;
}

}  // namespace tembrel
