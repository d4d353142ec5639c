/*
 * Derives bus call handling from function signatures. FindInstanceMember looks a member up in a
 * fixed table, whose entry gives the thread to run on and an Unpack function. Unpack reads the
 * arguments at once and returns a task that owns them, so the task can run later on another
 * thread. Run with a MemberContext, the task calls the bound function on its slots, then sends the
 * outputs as the reply or the failure as an error.
 */
#include "member_dispatch.h"

#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "byte_arrays.h"
#include "member_handlers.h"
#include "report_error.h"
#include "vek_io_comm.h"

namespace tembrel {

namespace {

template <typename P>
constexpr bool kIsError = std::is_same_v<P, ErrorText*> || std::is_same_v<P, MemberError*>;

// Where one parameter lives between the bus thread and the worker: an input
// is read from the call, an output (T*) written to the reply, the error is
// the task's own.
template <typename P>
struct Slot {
  using Type = std::decay_t<P>;
};
// An error parameter still gets a slot, an empty monostate, so that the tuple has one element per
// parameter and the slots and the pack P expand in step.
template <typename T>
struct Slot<T*> {
  using Type = std::conditional_t<kIsError<T*>, std::monostate, T>;
};

template <typename P>
constexpr bool kIsOutput = std::is_pointer_v<P> && !kIsError<P>;

// Turns a slot into the argument the function expects. decltype(auto) keeps the input case a const
// reference, so a vector or string reaches a const& parameter without a copy.
template <typename P, typename E>
decltype(auto) Pass(typename Slot<P>::Type& slot, E* error) {
  if constexpr (kIsError<P>) {
    return error;
  } else if constexpr (std::is_pointer_v<P>) {
    return &slot;
  } else {
    return static_cast<const typename Slot<P>::Type&>(slot);
  }
}

template <typename P>
void ReadArg(sdbus::MethodCall& call, typename Slot<P>::Type& slot) {
  // Output and error parameters match neither branch: nothing is taken from the call for them.
  if constexpr (std::is_same_v<std::decay_t<P>, std::vector<uint8_t>>)
    ReadBytes(call, slot);
  else if constexpr (!std::is_pointer_v<P>)
    call >> slot;
}

template <typename P>
void WriteArg(sdbus::MethodReply& reply, typename Slot<P>::Type& slot) {
  if constexpr (kIsOutput<P> && std::is_same_v<typename Slot<P>::Type, std::vector<uint8_t>>)
    AppendBytes(reply, slot);
  else if constexpr (kIsOutput<P>)
    reply << slot;
}

template <typename... P>
std::tuple<typename Slot<P>::Type...> ReadAll(sdbus::MethodCall& call) {
  // The tuple value-initialises its elements, so an output the function leaves untouched is
  // replied as zero, false or empty.
  std::tuple<typename Slot<P>::Type...> slots;
  // The comma fold runs left to right, so arguments leave the message in the order the signature
  // declares them.
  std::apply([&](auto&... s) { (ReadArg<P>(call, s), ...); }, slots);
  return slots;
}

template <typename... P, typename Slots>
void Reply(const sdbus::MethodCall& call, Slots& slots) {
  auto reply = call.createReply();
  // Inputs and the error write nothing. For Exchange the reply holds sequence, state and inputs,
  // in that order; values, mask and error are skipped.
  std::apply([&](auto&... s) { (WriteArg<P>(reply, s), ...); }, slots);
  SendReply(reply);
}

ReportingClass Reporting(const Instance& inst) {
  return inst.cls == ObjectClass::kVekIoServer ? ReportingClass::kVekIoServer : ReportingClass::kVekIoComm;
}

// The type of Fn picks the specialization: a member function of VekIoComm, or a free function
// whose first parameter is MemberContext&. Anything else stays undefined and fails to compile.
template <auto Fn>
struct Bound;

// An IVekIoComm or Image member of VekIoComm itself.
template <typename... P, int (VekIoComm::*Fn)(P...)>
struct Bound<Fn> {
  static MemberTask Unpack(sdbus::MethodCall& call) {
    // ReadAll runs while the capture is initialised, on the thread that calls Unpack. The lambda
    // is mutable because the function writes its outputs into the captured slots.
    return [slots = ReadAll<P...>(call)](MemberContext& c) mutable {
      ErrorText error;
      const int result = std::apply([&](auto&... s) { return ((*c.inst->comm).*Fn)(Pass<P>(s, &error)...); }, slots);
      if (result != 0) {
        ReportError(c.call, ReportingClass::kVekIoComm, error.c_str(), c.host.Registered());
        return;
      }
      Reply<P...>(c.call, slots);
    };
  }
};

// A member that runs with the context.
template <typename... P, int (*Fn)(MemberContext&, P...)>
struct Bound<Fn> {
  // The context is not part of P, so it is never read from the call. For GetVersion, P is
  // std::string* and MemberError*: nothing is read and one string is replied.
  static MemberTask Unpack(sdbus::MethodCall& call) {
    return [slots = ReadAll<P...>(call)](MemberContext& c) mutable {
      MemberError error;
      const int result = std::apply([&](auto&... s) { return Fn(c, Pass<P>(s, &error)...); }, slots);
      // Must come before the nonzero test: kAnswered is 1, and taking it for a failure would
      // answer the call a second time.
      if (result == kAnswered) return;
      if (result != 0) {
        // A name is present only if the function chose its own bus error; text alone is reported
        // as the failure of the object's class.
        if (error.name)
          SendError(c.call, error.name, error.text.c_str());
        else
          ReportError(c.call, Reporting(*c.inst), error.text.c_str(), c.host.Registered());
        return;
      }
      Reply<P...>(c.call, slots);
    };
  }
};

template <auto Fn>
constexpr MemberEntry kBus{RunOn::kBusThread, &Bound<Fn>::Unpack};
template <auto Fn>
constexpr MemberEntry kWorker{RunOn::kWorker, &Bound<Fn>::Unpack};

}  // namespace

const MemberEntry* FindInstanceMember(Member member) {
  using M = Member;
  using C = VekIoComm;
  namespace m = members;
  // Built on the first call and not changed afterwards, so the entry pointers handed out stay
  // valid and can be read without a lock.
  static const std::map<Member, MemberEntry> table = {
      {M::AddRef, kBus<&m::AddRef>},
      {M::Release, kBus<&m::Release>},
      {M::QueryInterface, kBus<&m::QueryInterface>},
      {M::InterfaceSupportsErrorInfo, kBus<&m::InterfaceSupportsErrorInfo>},
      {M::get_Version, kBus<&m::GetVersion>},
      {M::OpenComm, kBus<&m::OpenComm>},
      {M::get_QelState, kWorker<&C::get_QelState>},
      {M::get_bValue, kWorker<&C::get_bValue>},
      {M::put_bValue, kWorker<&m::PutBValue>},
      {M::get_Value, kWorker<&C::get_Value>},
      {M::put_Value, kWorker<&m::PutValue>},
      {M::UpdateReadCache, kWorker<&C::UpdateReadCache>},
      {M::UpdateWriteCache, kWorker<&m::UpdateWriteCache>},
      {M::GetAbnormalIdCount, kWorker<&C::GetAbnormalIdCount>},
      {M::DumpAbnormalId, kWorker<&C::DumpAbnormalId>},
      {M::Open, kWorker<&C::Open>},
      {M::Close, kWorker<&C::Close>},
      {M::GetIoCount, kWorker<&C::GetIoCount>},
      {M::SetIoCount, kWorker<&C::SetIoCount>},
      {M::GetIoAllocation, kWorker<&C::GetIoAllocation>},
      {M::SetIoAllocation, kWorker<&C::SetIoAllocation>},
      {M::QelStart, kWorker<&C::QelStart>},
      {M::QelStop, kWorker<&C::QelStop>},
      {M::ExecuteSizing, kWorker<&C::ExecuteSizing>},
      {M::GetIdCount, kWorker<&C::GetIdCount>},
      {M::DumpId, kWorker<&C::DumpId>},
      {M::Read, kWorker<&C::Read>},
      {M::Write, kWorker<&m::Write>},
      {M::Exchange, kWorker<&m::Exchange>},
      {M::Info, kWorker<&m::Info>},
      {M::Subscribe, kWorker<&m::Subscribe>},
      {M::Unsubscribe, kWorker<&m::Unsubscribe>},
      {M::OpenImage, kWorker<&m::OpenImage>},
      {M::Arm, kWorker<&m::Arm>},
      {M::Kick, kWorker<&m::Kick>},
      {M::Disarm, kWorker<&m::Disarm>},
      {M::Clear, kWorker<&m::Clear>},
      {M::Safety, kWorker<&m::Safety>},
  };
  auto it = table.find(member);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace tembrel
