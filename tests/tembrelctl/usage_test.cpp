// tembrelctl's command line as a user meets it: help, and usage errors
// (exit 2, nothing sent, the service not even started).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "ctl_commands.h"
#include "ctl_fixture.h"

namespace tembrel::ctl::test {
namespace {

using ::testing::HasSubstr;

// Runs tembrelctl with help options and with faulty command lines, and looks at the exit code, the
// text and the side effects. Help is checked against kCommands, both in the general list and in
// each command's own page. For bad input a simulator stands by as witness: its request count must
// stay 0, and the bus must show no running server.
TEST(CommandLine, HelpListsEveryCommand) {
  CtlOnBus bus;
  const CtlRun help = bus.Run({"--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  for (const std::string& command : kCommands) {
    EXPECT_TRUE(std::regex_search(help.out, std::regex("\n  " + command + " ")))
        << command << " missing in:\n" << help.out;
    const CtlRun own = bus.Run({command, "--help"});
    EXPECT_EQ(own.exitCode, 0) << own.err;
    EXPECT_THAT(own.out, HasSubstr("tembrelctl " + command)) << own.out;
  }
  EXPECT_FALSE(bus.ServerRunning());
}

TEST(CommandLine, BadInputIsAUsageErrorAndSendsNothing) {
  auto sim = StartLoopbackSim();
  ASSERT_TRUE(sim);
  CtlOnBus bus;
  const std::string g = sim->Address();
  // Each row pairs arguments with text that the error must contain. The point numbers sit just
  // outside the limits: 512 is one past 511, 0-32 is 33 points, and 8-15 is 8 points, which hold
  // at most 255, so 256 does not fit.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "command"},
      {{"frobnicate"}, "'frobnicate' is not a command"},
      {{"-g", g, "status", "--frobnicate"}, "--frobnicate"},
      {{"-g", g, "get"}, "POINTS is required"},
      {{"-g", g, "get", "512"}, "past the last possible point 511"},
      {{"-g", g, "get", "0-32"}, "wider than 32 points"},
      {{"-g", g, "get", "5,"}, "empty point"},
      {{"-g", g, "set", "5=2"}, "0, 1, on or off"},
      {{"-g", g, "set", "8-15=256"}, "does not fit in 8 points"},
      {{"-g", g, "set", "5"}, "not an assignment"},
      {{"-g", g, "watch", "--period", "0"}, "--period"},
      {{"-g", g, "watch", "--period", "60001"}, "--period"},
      {{"-g", g, "watch", "-n", "0"}, "--count"},
      {{"-g", g, "start"}, "add --force"},
      {{"-g", g, "sizing"}, "add --force"},
      {{"--bus", "both", "-g", g, "status"}, "--bus"},
      {{"-t", "0", "-g", g, "status"}, "--timeout"},
      {{"status"}, "needs a gateway"},
  };
  for (const auto& c : cases) {
    const CtlRun r = bus.Run(c.args);
    const std::string what = c.args.empty() ? "(no arguments)" : c.args.back();
    EXPECT_EQ(r.exitCode, 2) << what << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << what;
    EXPECT_THAT(r.err, HasSubstr("Usage: tembrelctl")) << what;
    EXPECT_EQ(r.out, "") << what;
  }
  // The gateway from the environment is checked the same way.
  EXPECT_EQ(bus.Run({"get", "600"}, {{"TEMBREL_GATEWAY", g}}).exitCode, 2);

  // With --json the error is an object on stderr, and its exit field repeats the process's exit
  // code.
  const CtlRun json = bus.Run({"--json", "-g", g, "set", "5=2"});
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_EQ(nlohmann::json::parse(json.err)["exit"], 2) << json.err;

  // Checked after the last run, so one count covers the table, the environment case and the JSON
  // case.
  EXPECT_EQ(sim->RequestCount(), 0u) << CodeNames(sim->Codes());
  EXPECT_FALSE(bus.ServerRunning()) << "a usage error must not even start the service";
}

}  // namespace
}  // namespace tembrel::ctl::test
