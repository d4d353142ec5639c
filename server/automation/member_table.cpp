#include "member_table.h"

namespace tembrel {

const std::vector<MemberSpec>& MemberTable() {
  using M = Member;
  static const std::vector<MemberSpec> table = {
      {iface::kClassFactory, "CreateInstance", M::CreateInstance, false, "", {}, "o", {"ppvObject"}},
      {iface::kClassFactory, "LockServer", M::LockServer, false, "b", {"fLock"}, "", {}},

      {iface::kVekIoServer, "get_Version", M::get_Version, false, "", {}, "s", {"pVal"}},
      {iface::kVekIoServer, "OpenComm", M::OpenComm, false, "ssi", {"bstrParam", "pbstrIoAllocatio", "nTimeout"},
       "so", {"pbstrIoAllocatio", "ppunkComm"}},

      {iface::kVekIoComm, "get_QelState", M::get_QelState, false, "", {}, "i", {"pVal"}},
      {iface::kVekIoComm, "get_bValue", M::get_bValue, false, "n", {"nAdr"}, "i", {"pnVal"}},
      {iface::kVekIoComm, "put_bValue", M::put_bValue, false, "ni", {"nAdr", ""}, "", {}},
      {iface::kVekIoComm, "get_Value", M::get_Value, false, "nn", {"nAdr", "nBits"}, "i", {"pnVal"}},
      {iface::kVekIoComm, "put_Value", M::put_Value, false, "nni", {"nAdr", "nBits", ""}, "", {}},
      {iface::kVekIoComm, "UpdateReadCache", M::UpdateReadCache, false, "", {}, "", {}},
      {iface::kVekIoComm, "UpdateWriteCache", M::UpdateWriteCache, false, "", {}, "", {}},
      {iface::kVekIoComm, "GetAbnormalIdCount", M::GetAbnormalIdCount, false, "", {}, "i", {"pnVal"}},
      {iface::kVekIoComm, "DumpAbnormalId", M::DumpAbnormalId, false, "", {}, "s", {"pVal"}},
      {iface::kVekIoComm, "Open", M::Open, false, "ssi", {"bstrParam", "bstrIoAllocation", "nTimeout"}, "", {}},
      {iface::kVekIoComm, "Close", M::Close, false, "", {}, "", {}},
      {iface::kVekIoComm, "GetIoCount", M::GetIoCount, false, "", {}, "i", {"pnVal"}},
      {iface::kVekIoComm, "SetIoCount", M::SetIoCount, false, "i", {"nVal"}, "", {}},
      {iface::kVekIoComm, "GetIoAllocation", M::GetIoAllocation, false, "", {}, "s", {"pbstrIoAllocation"}},
      {iface::kVekIoComm, "SetIoAllocation", M::SetIoAllocation, false, "s", {"bstrIoAllocation"}, "", {}},
      {iface::kVekIoComm, "QelStart", M::QelStart, false, "", {}, "", {}},
      {iface::kVekIoComm, "QelStop", M::QelStop, false, "", {}, "", {}},
      {iface::kVekIoComm, "ExecuteSizing", M::ExecuteSizing, false, "", {}, "", {}},
      {iface::kVekIoComm, "GetIdCount", M::GetIdCount, false, "", {}, "i", {"pnVal"}},
      {iface::kVekIoComm, "DumpId", M::DumpId, false, "", {}, "s", {"pVal"}},

      {iface::kUnknown, "AddRef", M::AddRef, false, "", {}, "u", {"count"}},
      {iface::kUnknown, "Release", M::Release, false, "", {}, "u", {"count"}},
      {iface::kUnknown, "QueryInterface", M::QueryInterface, false, "s", {"name"}, "b", {"supported"}},

      {iface::kSupportErrorInfo, "InterfaceSupportsErrorInfo", M::InterfaceSupportsErrorInfo, false, "s", {"name"},
       "b", {"supported"}},

      {iface::kServerEvents, "OnChangeState", M::OnChangeState, true, "i", {"nState"}, "", {}},
      {iface::kCommEvents, "OnChangeState", M::OnChangeState, true, "i", {"nState"}, "", {}},

      {iface::kImage, "Read", M::Read, false, "", {}, "tiay", {"sequence", "state", "inputs"}},
      {iface::kImage, "Write", M::Write, false, "ayay", {"values", "mask"}, "t", {"sequence"}},
      {iface::kImage, "Exchange", M::Exchange, false, "ayay", {"values", "mask"}, "tiay",
       {"sequence", "state", "inputs"}},
      {iface::kImage, "Info", M::Info, false, "", {}, "ssuuut",
       {"address", "allocation", "ioCount", "holders", "subscribers", "sequence"}},
      {iface::kImage, "Subscribe", M::Subscribe, false, "u", {"periodMs"}, "", {}},
      {iface::kImage, "Unsubscribe", M::Unsubscribe, false, "", {}, "", {}},
      {iface::kImage, "InputsChanged", M::InputsChanged, true, "ttayay", {"sequence", "timestampNs", "inputs", "changed"},
       "", {}},
      {iface::kImage, "StateChanged", M::StateChanged, true, "ti", {"sequence", "state"}, "", {}},
      {iface::kImage, "ScanFailed", M::ScanFailed, true, "ts", {"sequence", "description"}, "", {}},
      {iface::kImage, "ScanRestored", M::ScanRestored, true, "t", {"sequence"}, "", {}},

      {iface::kManager, "ListConnections", M::ListConnections, false, "", {}, "a(ssuuut)", {"connections"}},
  };
  return table;
}

const std::vector<const char*>& ServerInstanceInterfaces() {
  static const std::vector<const char*> list = {iface::kVekIoServer, iface::kUnknown, iface::kSupportErrorInfo,
                                                iface::kServerEvents};
  return list;
}

const std::vector<const char*>& CommInstanceInterfaces() {
  static const std::vector<const char*> list = {iface::kVekIoComm, iface::kUnknown, iface::kSupportErrorInfo,
                                                iface::kCommEvents, iface::kImage};
  return list;
}

}  // namespace tembrel
