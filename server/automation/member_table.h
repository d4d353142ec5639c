#pragma once
// Every member the server exports, in the contract's order: interface, name,
// signatures and argument names. Objects are registered from this table, and
// a unit test holds it against the contract XML.
#include <string>
#include <vector>

namespace tembrel {

namespace iface {
constexpr const char* kClassFactory = "io.qel.Tembrel1.IClassFactory";
constexpr const char* kVekIoServer = "io.qel.Tembrel1.IVekIoServer";
constexpr const char* kVekIoComm = "io.qel.Tembrel1.IVekIoComm";
constexpr const char* kUnknown = "io.qel.Tembrel1.IUnknown";
constexpr const char* kSupportErrorInfo = "io.qel.Tembrel1.ISupportErrorInfo";
constexpr const char* kServerEvents = "io.qel.Tembrel1._IVekIoServerEvents";
constexpr const char* kCommEvents = "io.qel.Tembrel1._IVekIoCommEvents";
constexpr const char* kImage = "io.qel.Tembrel1.Image";
constexpr const char* kManager = "io.qel.Tembrel1.Manager";
}  // namespace iface

enum class Member {
  CreateInstance,
  LockServer,
  get_Version,
  OpenComm,
  get_QelState,
  get_bValue,
  put_bValue,
  get_Value,
  put_Value,
  UpdateReadCache,
  UpdateWriteCache,
  GetAbnormalIdCount,
  DumpAbnormalId,
  Open,
  Close,
  GetIoCount,
  SetIoCount,
  GetIoAllocation,
  SetIoAllocation,
  QelStart,
  QelStop,
  ExecuteSizing,
  GetIdCount,
  DumpId,
  AddRef,
  Release,
  QueryInterface,
  InterfaceSupportsErrorInfo,
  OnChangeState,  // a signal, declared and never emitted
  Read,
  Write,
  Exchange,
  Info,
  Subscribe,
  Unsubscribe,
  InputsChanged,
  StateChanged,
  ScanFailed,
  ScanRestored,
  ListConnections,
};

struct MemberSpec {
  const char* interface;
  const char* name;
  Member member;
  bool signal;
  std::string inSignature;  // a signal's arguments are here
  std::vector<std::string> inNames;  // "" for an argument without a name
  std::string outSignature;
  std::vector<std::string> outNames;
};

// In the contract's order: interfaces as the XML lists them, members in each
// interface in type-library order.
const std::vector<MemberSpec>& MemberTable();

// The interfaces an object of the class answers, in the order they are
// exported: its dual interface, IUnknown, ISupportErrorInfo, its events, and
// for VekIoComm the image interface.
const std::vector<const char*>& ServerInstanceInterfaces();
const std::vector<const char*>& CommInstanceInterfaces();

}  // namespace tembrel
