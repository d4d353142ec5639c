#pragma once
// What the tembrelctl tests run: the built tembrelctl as a program, against
// the real tembrel on a private session bus (tests/support) and the
// simulator on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "command_names.h"
#include "loopback_sim.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::ctl::test {

using namespace std::chrono_literals;
using tembrel::sim::GatewaySim;
using tembrel::sim::SimConfig;
using tembrel::test::ChildProcess;
using tembrel::test::kDeadline;
using tembrel::test::PrivateBus;
using tembrel::test::ReadText;
using tembrel::test::StartLoopbackSim;
using tembrel::test::WaitUntil;

using tembrel::sim::kReadIo;
using tembrel::sim::kStop;
using tembrel::test::CodeNames;

struct CtlRun {
  std::optional<int> exitCode;
  std::string out;
  std::string err;
};

// tembrelctl run against tembrel on a private session bus, with no system bus.
class CtlOnBus {
 public:
  // policy: <policy> elements the bus reads after its allow-all default.
  explicit CtlOnBus(const std::string& policy = {}) : server_(Options(policy)) {}

  const tembrel::test::TembrelOnBus& Server() const { return server_; }
  bool ServerRunning() { return server_.ServerRunning(); }
  pid_t ServerPid() { return server_.ServerPid(); }

  // The environment tembrelctl gets: this bus as the session bus, no system bus.
  ChildProcess::Env Env(const ChildProcess::Env& extra = {}) const {
    ChildProcess::Env env = {{"DBUS_SESSION_BUS_ADDRESS", server_.Address()},
                             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + server_.Box().Dir().File("no-bus")},
                             {"TEMBREL_GATEWAY", ""}};
    for (const auto& e : extra) env.push_back(e);
    return env;
  }

  // tembrelctl started with args (the shell execs it, so its process id is
  // tembrelctl's); its standard error goes to errFile.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const ChildProcess::Env& extra = {},
                                      const std::string& errFile = {}) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$CTL_STDERR\"", TEMBRELCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Env env = Env(extra);
    env.emplace_back("CTL_STDERR", errFile.empty() ? server_.Box().Dir().File("stderr-bg") : errFile);
    return std::make_unique<ChildProcess>(argv, env);
  }

  // tembrelctl run to its end.
  CtlRun Run(const std::vector<std::string>& args, const ChildProcess::Env& extra = {}) const {
    const std::string errFile = server_.Box().Dir().File("stderr");
    auto child = Start(args, extra, errFile);
    CtlRun r;
    r.out = child->ReadRest(kDeadline);
    r.exitCode = child->WaitExit(kDeadline);
    r.err = ReadText(errFile);
    return r;
  }

 private:
  static tembrel::test::TembrelOnBus::Options Options(const std::string& policy) {
    tembrel::test::TembrelOnBus::Options o;
    o.policy = policy;
    return o;
  }

  tembrel::test::TembrelOnBus server_;
};

}  // namespace tembrel::ctl::test
