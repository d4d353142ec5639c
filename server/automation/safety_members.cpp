// The fail-safe's members (Arm, Kick, Disarm, Clear, Safety) and the members
// that write outputs, which ask it first: Write, Exchange and the original
// put_Value, put_bValue and UpdateWriteCache. All on the object's worker.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "member_handlers.h"

namespace tembrel::members {

namespace {

// The points under mask (the pair's own bytes, padded) refused to the
// caller: *error says why. A pair of bad lengths is left to the member.
bool Refused(MemberContext& c, const std::vector<uint8_t>& mask, bool renew, MemberError* error) {
  if (mask.size() > std::size_t(kImageBytes)) return false;
  uint8_t m[kImageBytes] = {};
  std::copy(mask.begin(), mask.end(), m);
  const auto why = c.inst->scanner->RefuseWrite(c.caller, m, renew);
  if (why) error->text.assign(why->c_str());
  return why.has_value();
}

// nBits points from nAdr as a mask; the points past the image are left to the member.
std::vector<uint8_t> Points(int nAdr, int nBits) {
  std::vector<uint8_t> mask(kImageBytes, 0);
  for (int p = nAdr; p < nAdr + nBits; ++p)
    if (p >= 0 && p < kImageBytes * 8) mask[std::size_t(p / 8)] |= uint8_t(1u << (p % 8));
  return mask;
}

int Done(const FailSafe::Outcome& out, MemberError* error) {
  if (out.ok) return 0;
  error->text.assign(out.why.c_str());
  return -1;
}

}  // namespace

int Arm(MemberContext& c, uint32_t leaseMs, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
        uint32_t flags, MemberError* error) {
  return Done(c.inst->scanner->Arm(c.caller, leaseMs, values, mask, flags), error);
}

int Kick(MemberContext& c, MemberError* error) { return Done(c.inst->scanner->Kick(c.caller), error); }

int Disarm(MemberContext& c, MemberError* error) { return Done(c.inst->scanner->Disarm(c.caller), error); }

int Clear(MemberContext& c, MemberError* error) { return Done(c.inst->scanner->Clear(c.caller), error); }

int Safety(MemberContext& c, std::string* owner, uint32_t* leaseMs, uint32_t* flags, uint32_t* remainingMs,
           bool* tripped, uint32_t* trips, std::string* reason, MemberError*) {
  FailSafe::State s = c.inst->scanner->Safety();
  *owner = std::move(s.owner);
  *leaseMs = s.leaseMs;
  *flags = s.flags;
  *remainingMs = s.remainingMs;
  *tripped = s.tripped;
  *trips = s.trips;
  *reason = std::move(s.reason);
  return 0;
}

int Write(MemberContext& c, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
          uint64_t* sequence, MemberError* error) {
  if (values.size() == mask.size() && Refused(c, mask, true, error)) return -1;
  return c.inst->comm->Write(values, mask, sequence, &error->text);
}

int Exchange(MemberContext& c, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
             uint64_t* sequence, int32_t* state, std::vector<uint8_t>* inputs, MemberError* error) {
  if (values.size() == mask.size() && Refused(c, mask, true, error)) return -1;
  return c.inst->comm->Exchange(values, mask, sequence, state, inputs, &error->text);
}

int PutValue(MemberContext& c, int16_t nAdr, int16_t nBits, int32_t value, MemberError* error) {
  if (Refused(c, Points(nAdr, nBits), false, error)) return -1;
  return c.inst->comm->put_Value(nAdr, nBits, value, &error->text);
}

int PutBValue(MemberContext& c, int16_t nAdr, int32_t value, MemberError* error) {
  if (Refused(c, Points(nAdr, 1), false, error)) return -1;
  return c.inst->comm->put_bValue(nAdr, value, &error->text);
}

int UpdateWriteCache(MemberContext& c, MemberError* error) {
  if (const auto why = c.inst->scanner->RefuseImageWrite(c.caller)) {
    error->text.assign(why->c_str());
    return -1;
  }
  return c.inst->comm->UpdateWriteCache(&error->text);
}

}  // namespace tembrel::members
