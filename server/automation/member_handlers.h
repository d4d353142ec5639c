#pragma once
// The instance members that run with a context (the object, the caller, the
// server's table) rather than on a VekIoComm alone; member_dispatch.cpp lists
// them with the rest. Each gives 0 (the reply carries its outputs), kAnswered
// or a failure in *error.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <string>
#include <vector>

#include "member_dispatch.h"

namespace tembrel::members {

// On the bus thread, from the server's own state (instance_members.cpp).
int AddRef(MemberContext& c, uint32_t* count, MemberError* error);
int Release(MemberContext& c, uint32_t* count, MemberError* error);
int QueryInterface(MemberContext& c, const std::string& name, bool* supported, MemberError* error);
int InterfaceSupportsErrorInfo(MemberContext& c, const std::string& name, bool* supported, MemberError* error);
int GetVersion(MemberContext& c, std::string* version, MemberError* error);
// VekIoServer's OpenComm: shares, waits or opens; it answers itself.
int OpenComm(MemberContext& c, const std::string& address, const std::string& allocation, int32_t timeout,
             MemberError* error);

// On the object's worker (image_members.cpp).
int Info(MemberContext& c, std::string* address, std::string* allocation, uint32_t* ioCount, uint32_t* holders,
         uint32_t* subscribers, uint64_t* sequence, MemberError* error);
int Subscribe(MemberContext& c, uint32_t periodMs, MemberError* error);
int Unsubscribe(MemberContext& c, MemberError* error);
// Answers itself with the two descriptors.
int OpenImage(MemberContext& c, MemberError* error);

// The fail-safe and the writes it checks, on the worker (safety_members.cpp).
int Arm(MemberContext& c, uint32_t leaseMs, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
        uint32_t flags, MemberError* error);
int Kick(MemberContext& c, MemberError* error);
int Disarm(MemberContext& c, MemberError* error);
int Clear(MemberContext& c, MemberError* error);
int Safety(MemberContext& c, std::string* owner, uint32_t* leaseMs, uint32_t* flags, uint32_t* remainingMs,
           bool* tripped, uint32_t* trips, std::string* reason, MemberError* error);
int Write(MemberContext& c, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
          uint64_t* sequence, MemberError* error);
int Exchange(MemberContext& c, const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask,
             uint64_t* sequence, int32_t* state, std::vector<uint8_t>* inputs, MemberError* error);
int PutValue(MemberContext& c, int16_t nAdr, int16_t nBits, int32_t value, MemberError* error);
int PutBValue(MemberContext& c, int16_t nAdr, int32_t value, MemberError* error);
int UpdateWriteCache(MemberContext& c, MemberError* error);

// The caller holds a reference to the live object; else *error says why.
bool Admitted(MemberContext& c, MemberError* error);

}  // namespace tembrel::members
