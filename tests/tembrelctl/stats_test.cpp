// tembrelctl stats: the rates between two reads as units, then the program
// against the real tembrel and the simulator: the totals agree with what
// the simulator received, --watch gives rates (0 for an idle gateway, more
// for a scanned one) and ends on -n or a signal, and the failures' exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <regex>

#include "ctl_fixture.h"
#include "statistics_table.h"

namespace tembrel::ctl::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Tests the statistics of tembrelctl at two levels. StatisticsTable::Rates gets two hand-made
// reads, so that a counter's difference, a reset, a gauge and a new address can be checked with
// exact numbers. The Stats fixture then runs the program on a bus of its own against a simulated
// gateway; Hold must come first where a test needs a connection in the list, since without a
// holder the list is empty.
TEST(StatisticsTable, RatesCountAResetFromZeroAndWaitForASecondRead) {
  const std::vector<GatewayCounters> earlier = {
      {"127.0.0.1:10001", {{"requests", 100}, {"timeouts", 4}, {"up", 1}, {"rtt_p99_us", 900}}},
      {"127.0.0.2:10001", {{"requests", 50}}},
  };
  const std::vector<GatewayCounters> now = {
      {"127.0.0.1:10001", {{"requests", 300}, {"timeouts", 4}, {"up", 0}, {"rtt_p99_us", 700}}},
      {"127.0.0.2:10001", {{"requests", 10}}},  // the server restarted in between
      {"127.0.0.3:10001", {{"requests", 7}}},   // new: no rate yet
  };
  const Json j = Json::parse(StatisticsTable::Rates(earlier, now, 2.0).ToJson().dump());
  EXPECT_EQ(j["interval_s"], 2.0);
  // The third address is only in the later read, so two rows remain.
  ASSERT_EQ(j["connections"].size(), 2u) << j;
  // (300 - 100) requests over 2 seconds make 100 per second.
  EXPECT_EQ(j["connections"][0]["requests_per_s"], 100.0);
  EXPECT_EQ(j["connections"][0]["timeouts_per_s"], 0.0);
  EXPECT_EQ(j["connections"][0]["up"], 0) << "a gauge as read now";
  EXPECT_EQ(j["connections"][0]["rtt_p99_us"], 700);
  // 10 is less than the earlier 50, so the counter began again and the 10 counts from zero: 10 / 2
  // s = 5 per second, not a negative rate.
  EXPECT_EQ(j["connections"][1]["requests_per_s"], 5.0);

  const std::string text = StatisticsTable::Rates(earlier, now, 2.0).Text();
  EXPECT_THAT(text, HasSubstr("REQUESTS/S"));
  // up is a gauge, so its column keeps its plain name while the counters' columns end in /S.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("UP/S")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\n127\\.0\\.0\\.1:10001 +100\\.0 +0\\.0 ")));
}

class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = StartLoopbackSim(RunningGatewayConfig());
    ASSERT_TRUE(sim_);
    g_ = sim_->Address();
  }
  static SimConfig RunningGatewayConfig() {
    SimConfig c;
    c.points = 64;
    c.running = true;
    // The totals test expects this value back, as a number in the JSON and as 0x20 in the plain
    // row.
    c.state = 0x20;
    c.allocation = 1;
    return c;
  }
  Json StatsJson(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--json", "stats"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CtlRun r = bus_.Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A failed run gives a null value after the recorded failure, as its output may not be JSON.
    return r.exitCode == 0 ? Json::parse(r.out) : Json();
  }
  // Holds the gateway until the test ends; true once tembrel lists it.
  bool Hold() {
    hold_ = bus_.Start({"-g", g_, "hold"});
    // Waiting for the one connection makes sure that the hold is in place before a test counts
    // requests or reads rates.
    return WaitUntil([&] { return StatsJson()["connections"].size() == 1; }, kDeadline);
  }

  std::unique_ptr<GatewaySim> sim_;
  std::string g_;
  CtlOnBus bus_;
  std::unique_ptr<ChildProcess> hold_;
};

TEST_F(Stats, TheTotalsAreWhatTheSimulatorReceived) {
  const CtlRun none = bus_.Run({"stats"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_TRUE(std::regex_match(none.out, std::regex("ADDRESS +REQUESTS +TIMEOUTS .* MAX_US\n"))) << none.out;
  // With no gateway held the plain table is its heading alone and the JSON an empty array, not an
  // error.
  EXPECT_EQ(StatsJson()["connections"], Json::array());

  ASSERT_TRUE(Hold());
  ASSERT_EQ(bus_.Run({"-g", g_, "status"}).exitCode, 0);  // the state refreshed: a QelState
  const Json c = StatsJson()["connections"][0];
  EXPECT_EQ(c["address"], g_);
  // The table was read before the simulator's count, so the two agree only if nothing is sent in
  // between.
  EXPECT_EQ(c["requests"], sim_->RequestCount()) << "an open sends nothing more while held";
  EXPECT_EQ(c["timeouts"], 0);
  EXPECT_EQ(c["up"], 1);
  EXPECT_EQ(c["state"], 0x20);
  EXPECT_GT(c["rtt_max_us"].get<uint64_t>(), 0u);
  EXPECT_GE(c["rtt_max_us"], c["rtt_p99_us"]);
  EXPECT_GE(c["rtt_p99_us"], c["rtt_p50_us"]);

  const CtlRun plain = bus_.Run({"stats"});
  EXPECT_EQ(plain.exitCode, 0);
  // The address goes into a pattern, so its dots are escaped to match only dots. The row's end is
  // up, the state and the three round-trip times.
  EXPECT_TRUE(std::regex_search(
      plain.out, std::regex("\n" + std::regex_replace(g_, std::regex("\\."), "\\.") + " +" +
                            std::to_string(sim_->RequestCount()) + " +0 +0 +0 .* +1 +0x20 +\\d+ +\\d+ +\\d+\n$")))
      << plain.out;
}

TEST_F(Stats, WatchGivesRatesEndsAfterNAndOnASignal) {
  ASSERT_TRUE(Hold());
  // Two reports need an earlier read to compare with; the interval above 0 in each line shows that
  // none was printed without one.
  const CtlRun idle = bus_.Run({"--json", "stats", "--watch", "0.2", "-n", "2"});
  EXPECT_EQ(idle.exitCode, 0) << idle.err;
  std::istringstream lines(idle.out);
  std::string line;
  int reports = 0;
  while (std::getline(lines, line)) {
    const Json j = Json::parse(line);
    EXPECT_GT(j["interval_s"].get<double>(), 0.0);
    ASSERT_EQ(j["connections"].size(), 1u) << line;
    EXPECT_EQ(j["connections"][0]["requests_per_s"], 0.0) << "a held gateway is not asked";
    EXPECT_EQ(j["connections"][0]["up"], 1);
    ++reports;
  }
  EXPECT_EQ(reports, 2);

  // A subscription's scans make requests and scans at a rate.
  auto watch = bus_.Start({"-g", g_, "watch", "--period", "10"});
  // More than 20 requests show that the scans are running before stats takes its first read, so
  // its first interval has something to count.
  ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() > 20; }, kDeadline));
  auto stats = bus_.Start({"--json", "stats", "--watch", "0.2"});
  const Json scanned = Json::parse(stats->ReadLine(kDeadline).value_or("{}"));
  ASSERT_EQ(scanned["connections"].size(), 1u) << scanned;
  EXPECT_GT(scanned["connections"][0]["requests_per_s"].get<double>(), 0.0);
  EXPECT_GT(scanned["connections"][0]["scans_per_s"].get<double>(), 0.0);
  // Without -n this stats goes on until a signal, and SIGINT is a normal end: exit code 0.
  EXPECT_EQ(kill(stats->Pid(), SIGINT), 0);
  EXPECT_EQ(stats->WaitExit(kDeadline), 0);
  EXPECT_TRUE(watch->Terminate());
  EXPECT_EQ(watch->WaitExit(kDeadline), 0);
}

TEST_F(Stats, BadInputAndNoServiceHaveTheirExitCodes) {
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {{"stats", "-n", "2"}, 2, "add --watch"},
      {{"stats", "--watch", "0"}, 2, "--watch"},
      {{"stats", "--watch", "x"}, 2, "--watch"},
      {{"--bus", "system", "stats"}, 3, "system bus"},
  };
  for (const auto& c : cases) {
    const CtlRun r = bus_.Run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.args.back() << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tembrel::ctl::test
