/*
 * Forwards each operation on a remote comm object to its D-Bus proxy and turns failures into
 * ClientError. Nearly every method is a lambda run by BusCall, which refuses an empty holder
 * before anything is sent and attaches the member name given beside the lambda. Plain members use
 * the generated proxy; those with byte arrays, and Safety, build the message through Raw() and
 * must keep to the wire order by hand. The methods are const because they change the remote
 * object, not this holder. Subscribe alone has several steps whose order matters.
 */
#include "comm_object.h"

#include "bus_call.h"
#include "byte_arrays.h"
#include "contract_proxies.h"
#include "tembrel_names.h"

namespace tembrel::client {

using detail::BusCall;
using detail::InstanceProxy;

namespace {

// Read and Exchange reply alike: (t sequence, i state, ay inputs).
ImageState ReadImageState(sdbus::MethodReply& reply) {
  // The reply is a stream, so the fields have to be taken in wire order: the bytes can only be
  // read once sequence and state are out of the way.
  ImageState s;
  reply >> s.sequence >> s.state;
  ReadBytes(reply, s.inputs);
  return s;
}

}  // namespace

// The member name is plain text that ends up in ClientError::Member(), so it has to be changed
// together with the call in the lambda.
int32_t CommObject::QelState() const {
  return BusCall(ref_.Proxy(), "get_QelState", [](InstanceProxy& p) { return p.get_QelState(); });
}

// Capturing by reference is fine here and below: BusCall runs the lambda before it returns and
// does not store it.
int32_t CommObject::GetbValue(int16_t nAdr) const {
  return BusCall(ref_.Proxy(), "get_bValue", [&](InstanceProxy& p) { return p.get_bValue(nAdr); });
}

void CommObject::PutbValue(int16_t nAdr, int32_t value) const {
  BusCall(ref_.Proxy(), "put_bValue", [&](InstanceProxy& p) { p.put_bValue(nAdr, value); });
}

int32_t CommObject::GetValue(int16_t nAdr, int16_t nBits) const {
  return BusCall(ref_.Proxy(), "get_Value", [&](InstanceProxy& p) { return p.get_Value(nAdr, nBits); });
}

void CommObject::PutValue(int16_t nAdr, int16_t nBits, int32_t value) const {
  BusCall(ref_.Proxy(), "put_Value", [&](InstanceProxy& p) { p.put_Value(nAdr, nBits, value); });
}

void CommObject::UpdateReadCache() const {
  BusCall(ref_.Proxy(), "UpdateReadCache", [](InstanceProxy& p) { p.UpdateReadCache(); });
}

void CommObject::UpdateWriteCache() const {
  BusCall(ref_.Proxy(), "UpdateWriteCache", [](InstanceProxy& p) { p.UpdateWriteCache(); });
}

int32_t CommObject::GetAbnormalIdCount() const {
  return BusCall(ref_.Proxy(), "GetAbnormalIdCount", [](InstanceProxy& p) { return p.GetAbnormalIdCount(); });
}

std::string CommObject::DumpAbnormalId() const {
  return BusCall(ref_.Proxy(), "DumpAbnormalId", [](InstanceProxy& p) { return p.DumpAbnormalId(); });
}

// The connection is opened on the existing remote object; the reference held in ref_ stays the
// same.
void CommObject::Open(const std::string& address, const std::string& allocation, int32_t timeoutMs) const {
  BusCall(ref_.Proxy(), "Open", [&](InstanceProxy& p) { p.Open(address, allocation, timeoutMs); });
}

void CommObject::Close() const {
  BusCall(ref_.Proxy(), "Close", [](InstanceProxy& p) { p.Close(); });
}

int32_t CommObject::GetIoCount() const {
  return BusCall(ref_.Proxy(), "GetIoCount", [](InstanceProxy& p) { return p.GetIoCount(); });
}

void CommObject::SetIoCount(int32_t count) const {
  BusCall(ref_.Proxy(), "SetIoCount", [&](InstanceProxy& p) { p.SetIoCount(count); });
}

std::string CommObject::GetIoAllocation() const {
  return BusCall(ref_.Proxy(), "GetIoAllocation", [](InstanceProxy& p) { return p.GetIoAllocation(); });
}

void CommObject::SetIoAllocation(const std::string& allocation) const {
  BusCall(ref_.Proxy(), "SetIoAllocation", [&](InstanceProxy& p) { p.SetIoAllocation(allocation); });
}

void CommObject::QelStart() const {
  BusCall(ref_.Proxy(), "QelStart", [](InstanceProxy& p) { p.QelStart(); });
}

void CommObject::QelStop() const {
  BusCall(ref_.Proxy(), "QelStop", [](InstanceProxy& p) { p.QelStop(); });
}

void CommObject::ExecuteSizing() const {
  BusCall(ref_.Proxy(), "ExecuteSizing", [](InstanceProxy& p) { p.ExecuteSizing(); });
}

int32_t CommObject::GetIdCount() const {
  return BusCall(ref_.Proxy(), "GetIdCount", [](InstanceProxy& p) { return p.GetIdCount(); });
}

std::string CommObject::DumpId() const {
  return BusCall(ref_.Proxy(), "DumpId", [](InstanceProxy& p) { return p.DumpId(); });
}

// The three image members move their byte arrays in one piece (byte_arrays.h);
// the generated proxy would move them a byte at a time.
ImageState CommObject::Read() const {
  // The reply is decoded inside the lambda, so an sdbus error while reading it also becomes a
  // ClientError for Read.
  return BusCall(ref_.Proxy(), "Read", [](InstanceProxy& p) {
    auto reply = p.Raw().callMethod(p.Raw().createMethodCall(iface::kImage, "Read"));
    return ReadImageState(reply);
  });
}

uint64_t CommObject::Write(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask) const {
  return BusCall(ref_.Proxy(), "Write", [&](InstanceProxy& p) {
    auto call = p.Raw().createMethodCall(iface::kImage, "Write");
    // Both arrays have the same wire type, so swapping them would still be a valid message: values
    // go first, then mask.
    AppendBytes(call, values);
    AppendBytes(call, mask);
    auto reply = p.Raw().callMethod(call);
    // Write answers with a sequence number only; use Exchange to get the inputs back in the same
    // round trip.
    uint64_t sequence = 0;
    reply >> sequence;
    return sequence;
  });
}

ImageState CommObject::Exchange(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask) const {
  // Takes Write's arguments and gives Read's reply, which is why it shares ReadImageState.
  return BusCall(ref_.Proxy(), "Exchange", [&](InstanceProxy& p) {
    auto call = p.Raw().createMethodCall(iface::kImage, "Exchange");
    AppendBytes(call, values);
    AppendBytes(call, mask);
    auto reply = p.Raw().callMethod(call);
    return ReadImageState(reply);
  });
}

ConnectionInfo CommObject::Info() const {
  return BusCall(ref_.Proxy(), "Info", [](InstanceProxy& p) {
    // The names are bound by position, so their order must follow the proxy's result, and the
    // braces below must follow the order of ConnectionInfo's fields.
    const auto [address, allocation, ioCount, holders, subscribers, sequence] = p.Info();
    return ConnectionInfo{address, allocation, ioCount, holders, subscribers, sequence};
  });
}

std::unique_ptr<Subscription> CommObject::Subscribe(uint32_t periodMs, SubscriptionHandlers handlers) const {
  // Checked here because the Subscription is built from ref_ before SubscribeOnly reaches BusCall,
  // which would otherwise make this test.
  if (ref_.Empty()) throw ClientError(ClientError::Kind::kNoObject, "Subscribe", {});
  auto subscription = std::make_unique<Subscription>(ref_.Bus(), ref_.Server(), ref_.Path(), std::move(handlers));
  // The Subscription object exists before the server is asked. If this call throws, the unique_ptr
  // destroys it and Activate is not reached; on success Activate runs last.
  SubscribeOnly(periodMs);
  subscription->Activate();
  return subscription;
}

void CommObject::SubscribeOnly(uint32_t periodMs) const {
  // The server's half alone: no Subscription is created, so no handlers are attached. The error
  // names the member "Subscribe", as for the full version.
  BusCall(ref_.Proxy(), "Subscribe", [&](InstanceProxy& p) { p.Subscribe(periodMs); });
}

void CommObject::Unsubscribe() const {
  BusCall(ref_.Proxy(), "Unsubscribe", [](InstanceProxy& p) { p.Unsubscribe(); });
}

std::pair<sdbus::UnixFd, sdbus::UnixFd> CommObject::OpenImage() const {
  return BusCall(ref_.Proxy(), "OpenImage", [](InstanceProxy& p) {
    auto [image, outputs] = p.OpenImage();
    // Names from a structured binding are not moved on their own, and copying a UnixFd duplicates
    // the descriptor. The moves hand over the received ones: image first, outputs second. The
    // caller owns both through the pair.
    return std::make_pair(std::move(image), std::move(outputs));
  });
}

void CommObject::Arm(uint32_t leaseMs, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
                     uint32_t flags) const {
  BusCall(ref_.Proxy(), "Arm", [&](InstanceProxy& p) {
    auto call = p.Raw().createMethodCall(iface::kImage, "Arm");
    // The appends make up the call's signature, lease, values, mask, flags (uayayu), so their
    // order is fixed.
    call << leaseMs;
    AppendBytes(call, values);
    AppendBytes(call, mask);
    call << flags;
    // The reply has no content to read, but callMethod waits for it, so a refusal by the server is
    // thrown from here.
    p.Raw().callMethod(call);
  });
}

void CommObject::Kick() const {
  BusCall(ref_.Proxy(), "Kick", [](InstanceProxy& p) { p.Kick(); });
}

void CommObject::Disarm() const {
  BusCall(ref_.Proxy(), "Disarm", [](InstanceProxy& p) { p.Disarm(); });
}

void CommObject::Clear() const {
  BusCall(ref_.Proxy(), "Clear", [](InstanceProxy& p) { p.Clear(); });
}

SafetyState CommObject::Safety() const {
  return BusCall(ref_.Proxy(), "Safety", [](InstanceProxy& p) {
    auto reply = p.Raw().callMethod(p.Raw().createMethodCall(iface::kImage, "Safety"));
    SafetyState s;
    // Each field's C++ type decides which D-Bus type is read, so a changed type or order in
    // SafetyState has to match the reply; a mismatch surfaces as an error on "Safety".
    reply >> s.owner >> s.leaseMs >> s.flags >> s.remainingMs >> s.tripped >> s.trips >> s.reason;
    return s;
  });
}

}  // namespace tembrel::client
