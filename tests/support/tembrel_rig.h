#pragma once
// The real tembrel registered with -RegServer into a sandbox, and a private
// session bus that activates it from that registration. No GoogleTest: the
// benchmarks use it as the tests do (TembrelOnBus adds the expectations).
// A failure to set up is kept as a text (Error()).
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bus_client.h"
#include "private_bus.h"
#include "tembrel_sandbox.h"

namespace tembrel::test {

class TembrelRig {
 public:
  struct Options {
    bool registered = true;              // false: a bus on which no tembrel is known
    std::string program = kTembrel;      // the program that registers itself
    std::string policy = {};             // <policy> elements the bus reads after its allow-all default
    ChildProcess::Env environment = {};  // added to what the activated server inherits
  };

  TembrelRig() : TembrelRig(Options{}) {}
  explicit TembrelRig(const Options& options) : extraEnv_(options.environment) {
    if (options.registered) {
      registration_ = sandbox_.Run({"-RegServer"}, {}, options.program);
      if (registration_.exitCode != 0) error_ = "tembrel -RegServer failed: " + registration_.output;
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

  // Empty when the registration worked.
  const std::string& Error() const { return error_; }
  // What -RegServer printed and its exit code (none when not registered).
  const RunResult& Registration() const { return registration_; }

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

  // Removes the registration (a running server stays): -UnregServer's result.
  RunResult RemoveRegistration() { return sandbox_.Run({"-UnregServer"}); }

 private:
  ChildProcess::Env extraEnv_;
  Sandbox sandbox_;
  RunResult registration_;
  std::string error_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<BusClient> watcher_;
};

}  // namespace tembrel::test
