/*
 * Builds, from the signature of each listed VekIoComm method, the code that carries a bus call to
 * it and back. FindCommMember yields an unpack function, which reads the inputs from the message
 * and returns a task holding them. Running the task calls the method and sends either its outputs
 * or an error reply. Splitting it this way lets arguments be read on one thread and the method run
 * on another.
 */
#include "comm_dispatch.h"

#include <map>
#include <tuple>
#include <variant>
#include <type_traits>
#include <utility>

#include "byte_arrays.h"
#include "report_error.h"

namespace tembrel {

namespace {

// Where one parameter of a VekIoComm member lives between the bus thread and
// the worker: an input is read from the call, an output (T*) written to the
// reply, the error text is the task's own.
template <typename P>
struct Slot {
  using Type = std::decay_t<P>;
};
template <typename T>
struct Slot<T*> {
  using Type = T;
};
// An empty placeholder keeps the slots in step with the parameters, so both packs can be expanded
// together.
template <>
struct Slot<ErrorText*> {
  using Type = std::monostate;
};

template <typename P>
constexpr bool kIsOutput = std::is_pointer_v<P> && !std::is_same_v<P, ErrorText*>;

// Hands the method its own view of a slot: the task's error text, the address of an output, or a
// const reference to an input.
template <typename P>
decltype(auto) Pass(typename Slot<P>::Type& slot, ErrorText* error) {
  if constexpr (std::is_same_v<P, ErrorText*>) {
    return error;
  } else if constexpr (std::is_pointer_v<P>) {
    return &slot;
  } else {
    return static_cast<const typename Slot<P>::Type&>(slot);
  }
}

template <auto Fn>
struct Bound;

template <typename... P, int (VekIoComm::*Fn)(P...)>
struct Bound<Fn> {
  using Slots = std::tuple<typename Slot<P>::Type...>;

  static CommTask Unpack(sdbus::MethodCall& call) {
    Slots slots;
    // The comma fold runs left to right, so arguments leave the message in parameter order. If a
    // read throws, no task is made and the method is not called.
    std::apply([&](auto&... s) { (Read<P>(call, s), ...); }, slots);
    // The task owns a copy of the slots, since the local ones end with Unpack. It is mutable
    // because the method writes its outputs into that copy.
    return [slots](VekIoComm& comm, const sdbus::MethodCall& call,
                   const std::function<bool()>& registered) mutable {
      ErrorText error;
      const int result = std::apply([&](auto&... s) { return (comm.*Fn)(Pass<P>(s, &error)...); }, slots);
      // Any nonzero result sends the error text alone; outputs the method may already have filled
      // in are not sent.
      if (result != 0) {
        ReportError(call, ReportingClass::kVekIoComm, error.c_str(), registered());
        return;
      }
      auto reply = call.createReply();
      std::apply([&](auto&... s) { (Write<P>(reply, s), ...); }, slots);
      SendReply(reply);
    };
  }

  // Output and error slots take nothing from the message and keep the zero or empty value the
  // tuple gave them.
  template <typename Q>
  static void Read(sdbus::MethodCall& call, typename Slot<Q>::Type& slot) {
    if constexpr (std::is_same_v<std::decay_t<Q>, std::vector<uint8_t>>)
      ReadBytes(call, slot);
    else if constexpr (!std::is_pointer_v<Q>)
      call >> slot;
  }
  template <typename Q>
  static void Write(sdbus::MethodReply& reply, typename Slot<Q>::Type& slot) {
    if constexpr (kIsOutput<Q> && std::is_same_v<typename Slot<Q>::Type, std::vector<uint8_t>>)
      AppendBytes(reply, slot);
    else if constexpr (kIsOutput<Q>)
      reply << slot;
  }
};

template <auto Fn>
constexpr CommUnpack kRun = &Bound<Fn>::Unpack;

}  // namespace

CommUnpack FindCommMember(Member member) {
  using M = Member;
  using C = VekIoComm;
  // Built once, on the first lookup, and constant afterwards. A member without an entry yields
  // nullptr, which the caller has to check for.
  static const std::map<Member, CommUnpack> table = {
      {M::get_QelState, kRun<&C::get_QelState>},
      {M::get_bValue, kRun<&C::get_bValue>},
      {M::put_bValue, kRun<&C::put_bValue>},
      {M::get_Value, kRun<&C::get_Value>},
      {M::put_Value, kRun<&C::put_Value>},
      {M::UpdateReadCache, kRun<&C::UpdateReadCache>},
      {M::UpdateWriteCache, kRun<&C::UpdateWriteCache>},
      {M::GetAbnormalIdCount, kRun<&C::GetAbnormalIdCount>},
      {M::DumpAbnormalId, kRun<&C::DumpAbnormalId>},
      {M::Open, kRun<&C::Open>},
      {M::Close, kRun<&C::Close>},
      {M::GetIoCount, kRun<&C::GetIoCount>},
      {M::SetIoCount, kRun<&C::SetIoCount>},
      {M::GetIoAllocation, kRun<&C::GetIoAllocation>},
      {M::SetIoAllocation, kRun<&C::SetIoAllocation>},
      {M::QelStart, kRun<&C::QelStart>},
      {M::QelStop, kRun<&C::QelStop>},
      {M::ExecuteSizing, kRun<&C::ExecuteSizing>},
      {M::GetIdCount, kRun<&C::GetIdCount>},
      {M::DumpId, kRun<&C::DumpId>},
      {M::Read, kRun<&C::Read>},
      {M::Write, kRun<&C::Write>},
      {M::Exchange, kRun<&C::Exchange>},
  };
  auto it = table.find(member);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace tembrel
