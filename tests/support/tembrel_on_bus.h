#pragma once
// The real tembrel registered with -RegServer into a sandbox, and a private
// session bus that activates it from that registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bus_client.h"
#include "private_bus.h"
#include "tembrel_sandbox.h"

namespace tembrel::test {

class TembrelOnBus {
 public:
  struct Options {
    bool registered = true;              // false: a bus on which no tembrel is known
    std::string program = kTembrel;      // the program that registers itself
    std::string policy = {};             // <policy> elements the bus reads after its allow-all default
    ChildProcess::Env environment = {};  // added to what the activated server inherits
  };

  TembrelOnBus() : TembrelOnBus(Options{}) {}
  explicit TembrelOnBus(const Options& options) : extraEnv_(options.environment) {
    if (options.registered) {
      const RunResult r = sandbox_.Run({"-RegServer"}, {}, options.program);
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    PrivateBus::Options bus;
    bus.serviceDir = sandbox_.ServiceDir();
    bus.environment = ServerEnv();
    if (!options.policy.empty()) {
      bus.policyDir = sandbox_.Dir().File("policy");
      std::filesystem::create_directories(bus.policyDir);
      std::ofstream(bus.policyDir / "test.conf") << "<busconfig>\n" << options.policy << "\n</busconfig>\n";
    }
    bus_ = std::make_unique<PrivateBus>(bus);
    watcher_ = std::make_unique<BusClient>(bus_->Address());
  }

  const std::string& Address() const { return bus_->Address(); }
  const Sandbox& Box() const { return sandbox_; }

  // What the activated server inherits from the bus: the sandbox's folders,
  // no systemd, no system bus (the bus gives it its own address).
  ChildProcess::Env ServerEnv() const {
    ChildProcess::Env env = sandbox_.Env();
    std::erase_if(env, [](const auto& entry) { return entry.first == "DBUS_SESSION_BUS_ADDRESS"; });
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    return env;
  }

  bool ServerRunning() { return watcher_->HasOwner(kBusName); }
  // The process that owns the name; -1 while none does.
  pid_t ServerPid() { return ServerRunning() ? watcher_->OwnerPid(kBusName) : -1; }

  // Removes the registration (a running server stays).
  void Unregister() {
    const RunResult r = sandbox_.Run({"-UnregServer"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }

 private:
  ChildProcess::Env extraEnv_;
  Sandbox sandbox_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<BusClient> watcher_;
};

}  // namespace tembrel::test
