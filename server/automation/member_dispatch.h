#pragma once
// Every instance member as one table: where it runs (on the bus thread, or
// on the object's worker in arrival order), how its arguments are read from
// the call, what runs them and what the reply carries, each derived from the
// signature of the function that runs it. Arguments are read on the bus
// thread; a worker's task answers the call from the worker.
#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <string>

#include "instance.h"
#include "member_table.h"
#include "object_table.h"
#include "text_buffer.h"

namespace tembrel {

// What a member runs against besides its arguments.
struct MemberContext {
  const InstancePtr& inst;
  const sdbus::MethodCall& call;
  const std::string& caller;
  ObjectHost& host;
  bool notifyZero = false;  // the lock count may be zero once the reply went
};

// A member's failure: the contract's exception with its "Failed ..." text,
// or another error name (access denied, limits) with a message.
struct MemberError {
  const char* name = nullptr;
  ErrorText text;
  void Set(const char* errorName, const char* message) {
    name = errorName;
    text.assign(message);
  }
};

// Results of a member run with a context: 0 the reply with its outputs,
// kAnswered the member answers the call itself (now or later), else the error.
constexpr int kAnswered = 1;

using MemberTask = std::function<void(MemberContext& context)>;
using MemberUnpack = MemberTask (*)(sdbus::MethodCall& call);

enum class RunOn { kBusThread, kWorker };

struct MemberEntry {
  RunOn runOn;
  MemberUnpack unpack;
};

// The member's entry; nullptr for a member no instance has.
const MemberEntry* FindInstanceMember(Member member);

}  // namespace tembrel
