/*
 * Gives the tests typed access to the image interface: argument builders for calls, structs that
 * replies are decoded into, and a log of signals. Each decoder extracts fields in the order they
 * were sent, so a change of a signature has to be made here too. SignalLog registers handlers
 * through Client::Watch; they decode a signal and append it to a state guarded by a mutex, and
 * tests read copies of it or wait on it. Create the log before the action whose signals matter,
 * since earlier ones are not recorded.
 */
#pragma once
// The image interface from a client's side: its calls, and the signals a
// client receives, logged in arrival order.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation_fixture.h"
#include "tembrel_names.h"

namespace tembrel::test {

inline constexpr const char* kImage = iface::kImage;
inline constexpr const char* kManager = iface::kManager;
inline constexpr const char* kRoot = contract::kRootPath;
using Bytes = std::vector<uint8_t>;

struct ImageReply {
  uint64_t sequence = 0;
  int32_t state = 0;
  Bytes inputs;
};
// Extraction moves the message's read position, hence the non-const reference: decode a reply
// once, and only after checking that it is ok.
inline ImageReply ReadReply(Reply& r) {
  ImageReply out;
  r.message >> out.sequence >> out.state >> out.inputs;
  return out;
}

struct InfoReply {
  std::string address, allocation;
  uint32_t ioCount = 0, holders = 0, subscribers = 0;
  uint64_t sequence = 0;
};
// A failed call marks the test as failed and returns empty texts and zeros.
inline InfoReply Info(Client& client, const std::string& comm) {
  Reply r = client.Call(comm, kImage, "Info");
  EXPECT_TRUE(r.ok) << r;
  InfoReply out;
  if (r.ok) r.message >> out.address >> out.allocation >> out.ioCount >> out.holders >> out.subscribers >> out.sequence;
  return out;
}

// Captured by value, so the lambda can outlive the vectors passed in.
inline Args Pair(const Bytes& values, const Bytes& mask) {
  return [=](sdbus::MethodCall& c) { c << values << mask; };
}
inline Args Period(uint32_t ms) {
  return [=](sdbus::MethodCall& c) { c << ms; };
}

// One signal of the image interface as received.
struct Received {
  std::string member;
  uint64_t sequence = 0;
  // Filled for InputsChanged only, like inputs and changed; it stays 0 for the other signals.
  uint64_t timestampNs = 0;
  uint64_t receivedNs = 0;  // the wall clock when it arrived
  int32_t state = 0;
  Bytes inputs, changed;
  std::string description;
};

// The image signals one client receives from one object.
class SignalLog {
 public:
  SignalLog(Client& client, const std::string& comm) {
    for (const char* member :
         {"InputsChanged", "StateChanged", "ScanFailed", "ScanRestored", "SafeStateEntered", "SafeStateCleared"}) {
      // The log's state lives as long as the client's handlers.
      client.Watch(comm, kImage, member, [state = state_, m = std::string(member)](sdbus::Signal& s) {
        Received r;
        r.member = m;
        r.receivedNs = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
        // Every signal starts with its sequence, and what follows depends on the member.
        // ScanRestored and SafeStateCleared are read no further.
        s >> r.sequence;
        if (m == "InputsChanged") s >> r.timestampNs >> r.inputs >> r.changed;
        if (m == "StateChanged") s >> r.state;
        if (m == "ScanFailed" || m == "SafeStateEntered") s >> r.description;
        // Taken only after decoding, so a test reading the log is blocked just for the append.
        std::lock_guard lock(state->mutex);
        state->log.push_back(std::move(r));
      });
    }
  }

  std::vector<Received> All() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
  }
  std::vector<Received> Of(const std::string& member) const {
    std::vector<Received> out;
    for (auto& r : All())
      if (r.member == member) out.push_back(r);
    return out;
  }
  std::size_t Count(const std::string& member) const { return Of(member).size(); }
  // Waits for a signal of the member that satisfies the check.
  bool WaitFor(const std::string& member, const std::function<bool(const Received&)>& check = {},
               std::chrono::milliseconds deadline = kDeadline) const {
    // Each try looks at the whole log, so a signal that arrived before the call satisfies it at
    // once. Call Clear first to wait for a new one. The check runs on a copy, without the lock
    // held.
    return WaitUntil(
        [&] {
          for (auto& r : Of(member))
            if (!check || check(r)) return true;
          return false;
        },
        deadline);
  }
  void Clear() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Received> log;
  };
  // Shared with the handlers, which each hold a reference, so a signal that arrives after the log
  // is destroyed still has somewhere to go.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tembrel::test
