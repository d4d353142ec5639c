// tembrelctl against the real tembrel on a private bus and the simulator:
// each command's output (plain and JSON), exit code and the exchanges it
// causes; watch following the simulator; the failure exit codes; hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <regex>

#include "bus_client.h"
#include "ctl_fixture.h"
#include "service_policy_bus.h"
#include "tembrel_names.h"

namespace tembrel::ctl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// What every command's OpenComm of a stopped gateway costs, and the Stop of
// its final release.
const std::string kOpen = "GetStatus GetIoCount SetIoAllocation Start GetIoCount GetIoAllocation";

// The 64 points fill eight input bytes, lowest point in the lowest bit: 0xa5 is points 8 to 15 and
// the closing 0x80 is point 63. The expected outputs below are worked out from these values.
SimConfig Gateway() {
  SimConfig config;
  config.points = 64;
  config.state = 0x08;  // LoVolt
  config.inputs = {0x01, 0xa5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
  config.ids = {3, 17, 200};
  config.abnormal = {5};
  return config;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = StartLoopbackSim(Gateway());
    ASSERT_TRUE(sim_);
    g_ = sim_->Address();
  }

  // The exchanges since the last call, waited for (the final Stop may come
  // after the program ended), then cleared.
  void ExpectExchanges(const std::string& expected, const std::string& what) {
    // The wait compares only the length of the text, so that a wrong exchange ends it as well and
    // the comparison after it can show the difference. Clearing at the end makes the next call
    // start from an empty record.
    WaitUntil([&] { return CodeNames(sim_->Codes()).size() >= expected.size(); }, kDeadline);
    EXPECT_EQ(CodeNames(sim_->Codes()), expected) << what;
    sim_->ClearRequests();
  }
  // The first Read and two scans seen: a watch's subscription is running.
  bool Scanning() const {
    const std::vector<uint8_t> codes = sim_->Codes();
    return std::count(codes.begin(), codes.end(), kReadIo) >= 3;
  }
  // Waits for the final Stop, then clears.
  void ClearAfterStop() {
    // Looking at the last code, not at any Stop, makes sure that the release has been recorded
    // before the record is cleared; a Stop arriving later would count against the next step.
    WaitUntil([&] { const auto c = sim_->Codes(); return !c.empty() && c.back() == kStop; }, kDeadline);
    sim_->ClearRequests();
  }

  std::unique_ptr<GatewaySim> sim_;
  std::string g_;
  // Declared last, so destroyed first: the simulator still exists while the bus and its server are
  // taken down.
  CtlOnBus bus_;
};

TEST_F(Commands, EachCommandsOutputExitCodeAndExchanges) {
  // The numeric get reads bytes 01 a5 00 00 with the lowest first, 0xa501 = 42241, then 00 00 00
  // 80, which is 2147483648; its last value is point 63 alone. An empty jsonKey means that only
  // the shape of the JSON is checked.
  const struct {
    std::vector<std::string> args;
    std::string plain;      // standard output
    std::string exchanges;  // between the open and the final Stop
    std::string jsonKey;    // and its value in the --json output
    Json jsonValue;
  } cases[] = {
      {{"info"},
       "version=1.01.01\naddress=" + g_ + "\nio_count=64\nallocation=01\nstate=0x28 LoVolt Running\nholders=1\n"
       "subscribers=0\n",
       "GetStatus", "state_names", Json{"LoVolt", "Running"}},
      {{"status"}, "state=0x28 LoVolt Running\n", "GetStatus", "state", 0x28},
      {{"get", "0", "5", "8-15"}, "0=1 5=0 8-15=0xa5\n", "GetStatus ReadIo", "points", Json{{"0", 1}, {"5", 0}, {"8-15", 0xa5}}},
      {{"get", "--numeric", "0-31,32-63", "63"}, "42241 2147483648 1\n", "GetStatus ReadIo", "state", 0x28},
      {{"set", "32=on", "40-47=0x0f"}, "", "WriteIo", "sequence", 0},
      {{"ids"}, "3 17 200\n", "DumpId", "ids", Json{3, 17, 200}},
      {{"ids", "--abnormal"}, "5\n", "DumpAbnormalId", "ids", Json{5}},
      {{"start", "--force"}, "", "Start", "", {}},
      {{"stop", "--force"}, "", "Stop", "", {}},
      {{"sizing", "--force"}, "", "ExecuteSizing", "", {}},
  };
  // Each case runs twice, plain and with --json. No other program holds the gateway between runs,
  // so both pay for the whole open and the final Stop. For the stop command that makes two Stops
  // in a row, its own and the release's.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-g", g_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CtlRun plain = bus_.Run(args);
    EXPECT_EQ(plain.exitCode, 0) << c.args[0] << ": " << plain.err;
    EXPECT_EQ(plain.out, c.plain) << c.args[0];
    ExpectExchanges(kOpen + " " + c.exchanges + " Stop", c.args[0]);

    args.push_back("--json");
    const CtlRun json = bus_.Run(args);
    EXPECT_EQ(json.exitCode, 0) << c.args[0] << ": " << json.err;
    // The JSON must be a single line, so that a script can read the output line by line.
    ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    const Json parsed = Json::parse(json.out);
    EXPECT_TRUE(parsed.is_object()) << json.out;
    if (!c.jsonKey.empty() && c.jsonKey != "sequence") {
      EXPECT_EQ(parsed[c.jsonKey], c.jsonValue) << json.out;
    }
    // The value of a sequence number depends on what ran before, so only its type is checked and
    // the 0 in the table is a placeholder.
    if (c.jsonKey == "sequence") {
      EXPECT_TRUE(parsed["sequence"].is_number_unsigned()) << json.out;
    }
    ExpectExchanges(kOpen + " " + c.exchanges + " Stop", c.args[0] + " --json");
  }
  // Point 32 is bit 0 of byte 4, and points 40 to 47 are byte 5. The values are still there after
  // the later start, stop and sizing cases.
  const std::vector<uint8_t> outputs = sim_->Outputs();
  EXPECT_EQ(outputs[4], 0x01);
  EXPECT_EQ(outputs[5], 0x0f);
}

TEST_F(Commands, SetWarnsThatTheLastReleaseStopsTheGateway) {
  const CtlRun r = bus_.Run({"-g", g_, "set", "0=1"});
  EXPECT_EQ(r.exitCode, 0);
  // The warning goes to standard error and leaves the exit code at 0, so standard output stays
  // free for results. With --json the warning is a JSON object too.
  EXPECT_THAT(r.err, HasSubstr("warning"));
  EXPECT_THAT(r.err, HasSubstr("tembrelctl hold"));
  const CtlRun json = bus_.Run({"--json", "-g", g_, "set", "0=0"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_THAT(Json::parse(json.err)["warning"].get<std::string>(), HasSubstr("tembrelctl hold")) << json.err;
}

TEST_F(Commands, APointPastTheGatewaysLastIsAUsageErrorAndNotRead) {
  // With 64 points the last is 63: 64 is the first one out, 60-67 starts inside and ends outside,
  // and 100 is far past. All are below 512, so the parser accepts them and only the opened
  // gateway's point count can refuse them.
  for (const auto& args : std::vector<std::vector<std::string>>{{"get", "64"}, {"set", "60-67=0"}, {"watch", "100"}}) {
    std::vector<std::string> argv = {"-g", g_};
    argv.insert(argv.end(), args.begin(), args.end());
    const CtlRun r = bus_.Run(argv);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_THAT(r.err, HasSubstr("past the gateway's last point")) << args[0];
    ExpectExchanges(kOpen + " Stop", "the open only: " + args[0]);
  }
}

TEST_F(Commands, FailuresHaveTheirExitCodes) {
  // A gateway that does not answer: the server's description as it is.
  auto silent = StartLoopbackSim();
  ASSERT_TRUE(silent);
  // The fault is set on a second simulator, so the fixture's own gateway stays untouched and can
  // show at the end that none of these failures reached it.
  silent->AddFault(tembrel::test::MakeFault(tembrel::sim::FaultKind::kDrop, -1, 0, -1));
  const CtlRun failed = bus_.Run({"-t", "50", "-g", silent->Address(), "status"});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("tembrelctl: Failed")) << failed.err;
  const CtlRun failedJson = bus_.Run({"--json", "-t", "50", "-g", silent->Address(), "status"});
  EXPECT_EQ(failedJson.exitCode, 1);
  // The JSON error repeats the exit code of the process, so a reader of standard error alone can
  // tell the kind of failure.
  EXPECT_EQ(Json::parse(failedJson.err)["exit"], 1) << failedJson.err;

  // No service: a bus that neither has nor can start it, and no system bus.
  PrivateBus bare;
  // Env() appends this entry after its own session bus address and does not replace that one, so
  // these runs depend on the later entry taking effect.
  const ChildProcess::Env onBare = {{"DBUS_SESSION_BUS_ADDRESS", bare.Address()}};
  const CtlRun nowhere = bus_.Run({"-g", g_, "status"}, onBare);
  EXPECT_EQ(nowhere.exitCode, 3) << nowhere.err;
  EXPECT_THAT(nowhere.err, HasSubstr("system bus")) << nowhere.err;
  // Naming the bus changes the message, not the exit code: here it speaks of the session bus
  // alone.
  const CtlRun notOnSession = bus_.Run({"--bus", "session", "-g", g_, "status"}, onBare);
  EXPECT_EQ(notOnSession.exitCode, 3) << notOnSession.err;
  EXPECT_THAT(notOnSession.err, HasSubstr("not found on the session bus")) << notOnSession.err;

  // A bus policy that denies the calls.
  CtlOnBus denying(std::string(R"(<policy context="mandatory"><deny send_destination=")") + contract::kBusName +
                   R"("/></policy>)");
  // A refused call has its own exit code, 4, apart from the 3 for a service that cannot be found,
  // and the message points to the group that would give access.
  const CtlRun denied = denying.Run({"-g", g_, "status"});
  EXPECT_EQ(denied.exitCode, 4) << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("group tembrel")) << denied.err;

  EXPECT_EQ(sim_->RequestCount(), 0u) << CodeNames(sim_->Codes());
}

TEST_F(Commands, TheServicePolicyDeniesAnotherUserAndLetsRootIn) {
  // Changing the user id needs root, and setpriv may not be installed; without either the test is
  // skipped, not failed.
  if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  // The policy -Service writes, on a stand-in for the system bus.
  tembrel::test::Sandbox box;
  ASSERT_EQ(box.Run({"-Service"}).exitCode, 0);
  const std::unique_ptr<PrivateBus> policyBus = tembrel::test::ServicePolicyBus(box);
  PrivateBus& bus = *policyBus;
  auto server = box.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}});
  tembrel::test::BusClient watcher(bus.Address());
  ASSERT_TRUE(WaitUntil([&] { return watcher.HasOwner(contract::kBusName); }, kDeadline));

  const auto run = [&](const std::string& asUser) {
    const std::string errFile = box.Dir().File("stderr");
    // The shell opens the error file before it runs the command in asUser, so the file is opened
    // as root. The other user could not create it in the sandbox, whose folder mkdtemp makes
    // accessible to its owner only.
    ChildProcess ctl({"/bin/sh", "-c", asUser + " \"$0\" \"$@\" 2>\"" + errFile + "\"", TEMBRELCTL_BIN, "--bus",
                      "system", "-g", g_, "status"},
                     {{"DBUS_SYSTEM_BUS_ADDRESS", bus.Address()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    CtlRun r;
    r.out = ctl.ReadRest(kDeadline);
    r.exitCode = ctl.WaitExit(kDeadline);
    // Read only after the wait for the exit, so that the text is complete.
    r.err = ReadText(errFile);
    return r;
  };
  // Clearing the supplementary groups matters: root's own groups would otherwise be kept or the
  // call refused, and the policy decides by group.
  const CtlRun denied = run("exec setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(denied.exitCode, 4) << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("system bus denied access")) << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("group tembrel")) << denied.err;
  EXPECT_EQ(sim_->RequestCount(), 0u) << CodeNames(sim_->Codes());

  // The same command without the change of user must work, which shows that the denial came from
  // the policy and not from a broken bus.
  const CtlRun root = run("exec");
  EXPECT_EQ(root.exitCode, 0) << root.err;
  EXPECT_EQ(root.out, "state=0x28 LoVolt Running\n");
}

TEST_F(Commands, HoldKeepsTheGatewayWhileSetRunsAndStopsOnlyWhenItEnds) {
  auto hold = bus_.Start({"-g", g_, "hold"});
  ASSERT_TRUE(hold->Started()) << hold->Error();
  // A started process has not yet opened the gateway. Without this wait, set could run first, be
  // the last holder itself, and so warn and stop the gateway.
  ASSERT_TRUE(WaitUntil([&] { return bus_.Run({"list"}).out == g_ + " holders=1 subscribers=0\n"; }, kDeadline));

  const CtlRun set = bus_.Run({"-g", g_, "set", "1=on", "8-15=0x5a"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.err, "") << "hold keeps a reference, so no warning";
  EXPECT_EQ(sim_->Outputs()[0], 0x02);
  EXPECT_EQ(sim_->Outputs()[1], 0x5a);
  // Back to one holder: set's own reference went with its process.
  const CtlRun list = bus_.Run({"--json", "list"});
  EXPECT_EQ(Json::parse(list.out)["connections"][0]["holders"], 1) << list.out;
  // The record has not been cleared since hold began, so a single open must cover both programs,
  // and the list calls add no exchange.
  EXPECT_EQ(CodeNames(sim_->Codes()), kOpen + " WriteIo") << "the open object shared, no Stop while hold runs";

  ASSERT_TRUE(hold->Terminate());
  EXPECT_EQ(hold->WaitExit(kDeadline), 0);
  EXPECT_TRUE(WaitUntil([&] { const auto c = sim_->Codes(); return !c.empty() && c.back() == kStop; }, kDeadline))
      << CodeNames(sim_->Codes());
  EXPECT_EQ(bus_.Run({"list"}).out, "");
}

// The lines of a running watch, as they come.
std::string NextLine(ChildProcess& watch) { return watch.ReadLine(kDeadline).value_or("(no line)"); }

TEST_F(Commands, WatchPrintsTheSimulatorsChangesAndEndsAfterN) {
  auto watch = bus_.Start({"-g", g_, "watch", "--period", "10", "-n", "4", "4,5"});
  ASSERT_TRUE(watch->Started()) << watch->Error();
  // Changes made before the scans run could become part of the image the watch starts from and
  // would give no event.
  ASSERT_TRUE(WaitUntil([&] { return Scanning(); }, kDeadline));
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  // Inputs go 0x01, 0x21, 0x71, 0x41. Each line is read before the next change, so that no scan
  // can merge two steps; the last step drops two points in one image, and they come in point
  // order. These four events use up -n 4.
  sim_->SetInputs({0x21, 0xa5});  // point 5 rises
  EXPECT_TRUE(std::regex_match(NextLine(*watch), std::regex(time + "rising 5")));
  sim_->SetInputs({0x71, 0xa5});  // 4 rises; 6 is not watched
  EXPECT_TRUE(std::regex_match(NextLine(*watch), std::regex(time + "rising 4")));
  sim_->SetInputs({0x41, 0xa5});  // 4 and 5 fall
  EXPECT_TRUE(std::regex_match(NextLine(*watch), std::regex(time + "falling 4")));
  EXPECT_TRUE(std::regex_match(NextLine(*watch), std::regex(time + "falling 5")));
  EXPECT_EQ(watch->WaitExit(kDeadline), 0);
  EXPECT_EQ(watch->ReadRest(kDeadline), "");
  // Scanning() counts reads in the whole record, so the first watch's reads must go before the
  // second one is awaited.
  ClearAfterStop();

  auto json = bus_.Start({"--json", "-g", g_, "watch", "--period", "10", "-n", "2"});
  ASSERT_TRUE(WaitUntil([&] { return Scanning(); }, kDeadline));
  sim_->SetState(0x29);
  const Json state = Json::parse(NextLine(*json));
  EXPECT_EQ(state["event"], "state");
  EXPECT_EQ(state["state"], 0x29);
  EXPECT_EQ(state["state_names"], (Json{"DGShort", "LoVolt", "Running"}));
  // The first two bytes repeat the present inputs, so point 63 is the only edge even though this
  // watch names no points and follows all of them.
  sim_->SetInputs({0x41, 0xa5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80});  // point 63 rises
  const Json rising = Json::parse(NextLine(*json));
  EXPECT_EQ(rising["event"], "rising");
  EXPECT_EQ(rising["point"], 63);
  EXPECT_TRUE(rising["sequence"].is_number_unsigned());
  EXPECT_EQ(json->WaitExit(kDeadline), 0);
}

TEST_F(Commands, WatchEndsOnSignalsAndOnIdleTimeout) {
  for (const int signal : {SIGTERM, SIGINT}) {
    auto watch = bus_.Start({"-g", g_, "watch", "--period", "10"});
    ASSERT_TRUE(WaitUntil([&] { return Scanning(); }, kDeadline));
    // Signal 0 sends nothing and only checks that the process exists, so an early exit is not
    // taken for an end by the signal.
    ASSERT_EQ(kill(watch->Pid(), 0), 0);
    // The shell has exec'd tembrelctl, so the signal reaches it.
    kill(watch->Pid(), signal);
    EXPECT_EQ(watch->WaitExit(kDeadline), 0) << signal;
    EXPECT_EQ(watch->ReadRest(kDeadline), "");
    ClearAfterStop();
    // The subscription ended with the process: no more scans.
    EXPECT_EQ(sim_->RequestCount(), 0u) << CodeNames(sim_->Codes());
  }

  const auto start = std::chrono::steady_clock::now();
  const CtlRun idle = bus_.Run({"-g", g_, "watch", "--idle-timeout", "0.3"});
  EXPECT_EQ(idle.exitCode, 5) << idle.err;
  EXPECT_EQ(idle.out, "");
  // Only a lower bound is checked, since starting the program and opening the gateway add time of
  // their own.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(Commands, WatchAndHoldEndWhenTheServiceLeaves) {
  auto watch = bus_.Start({"-g", g_, "watch", "--period", "10"});
  ASSERT_TRUE(WaitUntil([&] { return Scanning(); }, kDeadline));
  // Start() sends standard error to one shared file by default; hold gets its own because its
  // message is checked below while watch runs beside it.
  auto hold = bus_.Start({"-g", g_, "hold"}, {}, bus_.Server().Box().Dir().File("stderr-hold"));
  // Watch and hold each count as a holder, but only watch subscribes.
  ASSERT_TRUE(WaitUntil([&] { return bus_.Run({"list"}).out == g_ + " holders=2 subscribers=1\n"; }, kDeadline));
  const pid_t server = bus_.ServerPid();
  // ServerPid() gives -1 when nobody owns the name, and kill with -1 would signal every process
  // the user may reach. This check must stay before the kill.
  ASSERT_GT(server, 0);
  // The test's own tembrel, activated by its private bus.
  ASSERT_EQ(kill(server, SIGKILL), 0);
  // Losing the service midway gives the same code, 3, as not finding it at the start.
  EXPECT_EQ(watch->WaitExit(kDeadline), 3);
  EXPECT_EQ(hold->WaitExit(kDeadline), 3);
  EXPECT_THAT(ReadText(bus_.Server().Box().Dir().File("stderr-hold")), HasSubstr(std::string(contract::kBusName) + " left the bus"));
}

TEST_F(Commands, WatchReportsALostAndRestoredGateway) {
  auto watch = bus_.Start({"-t", "50", "-g", g_, "watch", "--period", "10", "-n", "2"});
  ASSERT_TRUE(WaitUntil([&] { return Scanning(); }, kDeadline));
  // Set only once the scans run, because the open itself needs answers. The lost line is then read
  // before the faults are cleared, or the outage could pass unseen; lost and restored both count
  // towards -n 2.
  sim_->AddFault(tembrel::test::MakeFault(tembrel::sim::FaultKind::kDrop, -1, 0, -1));
  const std::string lost = NextLine(*watch);
  EXPECT_TRUE(std::regex_match(lost, std::regex(R"(\S+ lost Failed .+)"))) << lost;
  sim_->ClearFaults();
  const std::string restored = NextLine(*watch);
  EXPECT_TRUE(std::regex_match(restored, std::regex(R"(\S+ restored)"))) << restored;
  EXPECT_EQ(watch->WaitExit(kDeadline), 0);
}

}  // namespace
}  // namespace tembrel::ctl::test
