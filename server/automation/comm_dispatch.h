#pragma once
// The IVekIoComm members as one table: for each member, how its arguments are
// read from the call, which VekIoComm member runs them and what the reply
// carries. Arguments are read on the bus thread; the task
// runs on the object's worker and answers the call from there.
#include <sdbus-c++/sdbus-c++.h>

#include <functional>

#include "member_table.h"
#include "vek_io_comm.h"

namespace tembrel {

// Runs the member on the object and sends its reply or its error reply.
// registered: asked only for an error reply (false gives it an empty source),
// since finding the registration costs a look at the file system.
using CommTask =
    std::function<void(VekIoComm& comm, const sdbus::MethodCall& call, const std::function<bool()>& registered)>;
// Reads the member's arguments from the call into the task that runs it.
using CommUnpack = CommTask (*)(sdbus::MethodCall& call);

// The member's entry; nullptr when it is not run on a VekIoComm.
CommUnpack FindCommMember(Member member);

}  // namespace tembrel
