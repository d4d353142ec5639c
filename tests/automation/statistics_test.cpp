// Manager.ListStatistics on the bus, with the real tembrel and the
// simulator: the counters against what the simulator received and the
// faults it was told to make (drops, wrong and garbage answers, a late
// answer), the scans' counts, the state and up, and a safe trip.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "gateway_commands.h"
#include "image_fixture.h"

namespace tembrel::test {
namespace {

using Counters = std::map<std::string, uint64_t>;
using sim::FaultKind;

// One open connection to a simulated gateway for each test. The simulator is started by its member
// initialiser, so its address is known when SetUp opens the connection.
class Statistics : public OnBus {
 protected:
  void SetUp() override {
    Reply r = client_->OpenComm(server_, sim_->Address(), "1", 200);
    ASSERT_TRUE(r.ok) << r;
    comm_ = Client::CommOf(r);
  }
  // This gateway's counters; empty when it is not listed.
  Counters Of(const std::string& address) {
    // Asks the manager, whose list has a row for each gateway, and picks the row by address. An
    // empty result makes the at() calls in the tests throw, which fails the test.
    Reply r = client_->Call(kRoot, kManager, "ListStatistics");
    EXPECT_TRUE(r.ok) << r;
    if (!r.ok) return {};
    std::vector<sdbus::Struct<std::string, Counters>> rows;
    r.message >> rows;
    for (const auto& row : rows)
      if (row.get<0>() == address) return row.get<1>();
    return {};
  }
  Counters Now() { return Of(sim_->Address()); }
  Reply Read() { return client_->Call(comm_, kImage, "Read"); }

  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim(RunningGateway(64));
  std::string comm_;
};

TEST_F(Statistics, RequestsAreTheDatagramsTheSimulatorReceivedAndTheRoundTripsOrdered) {
  const Counters opened = Now();
  ASSERT_FALSE(opened.empty());
  // The key names are what a bus client relies on, so each must be present even while its value is
  // 0.
  for (const char* key : {"requests", "timeouts", "rejected", "late", "retries", "recoveries", "scans",
                          "scan_failures", "scan_overruns", "signals_dropped", "safe_trips", "state", "up",
                          "rtt_p50_us", "rtt_p99_us", "rtt_max_us"})
    EXPECT_EQ(opened.count(key), 1u) << key;
  // Compared with the simulator's own count and not with a fixed number, so it does not matter how
  // many requests the opening takes.
  EXPECT_EQ(opened.at("requests"), sim_->RequestCount());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Read().ok);
  const Counters c = Now();
  EXPECT_EQ(c.at("requests"), sim_->RequestCount());
  // The counters are unsigned and cannot cancel out, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(c.at("timeouts") + c.at("rejected") + c.at("late") + c.at("retries") + c.at("recoveries"), 0u);
  EXPECT_EQ(c.at("up"), 1u);
  EXPECT_EQ(c.at("state"), 0x20u) << "a Read refreshes it";
  EXPECT_GT(c.at("rtt_p50_us"), 0u);
  EXPECT_LE(c.at("rtt_p50_us"), c.at("rtt_p99_us"));
  EXPECT_LE(c.at("rtt_p99_us"), c.at("rtt_max_us"));
}

TEST_F(Statistics, EachFaultIsCountedByItsKind) {
  // The last two columns are the expected rises: a missing answer counts as a time-out, while one
  // that arrives but does not fit counts as rejected.
  const struct {
    const char* what;
    FaultKind kind;
    std::string raw;
    uint64_t timeouts, rejected;
  } cases[] = {
      {"a dropped answer", FaultKind::kDrop, "", 1, 0},
      {"a wrong check byte", FaultKind::kWrongBcc, "", 0, 1},
      {"another code echoed", FaultKind::kWrongEcho, "", 0, 1},
      {"a short datagram", FaultKind::kShort, "", 0, 1},
      {"a lying length", FaultKind::kLyingLength, "", 0, 1},
      {"garbage", FaultKind::kRaw, "\x01\x02garbage\r\n", 0, 1},
      {"an oversized datagram", FaultKind::kOversize, "", 0, 1},
  };
  for (const auto& c : cases) {
    // The counters run on from case to case on the same connection, so each case is judged by the
    // difference across its one Read.
    const Counters before = Now();
    const size_t received = sim_->RequestCount();
    sim::Fault fault = MakeFault(c.kind, kCmdReadIo);
    fault.raw = c.raw;
    sim_->AddFault(fault);
    EXPECT_TRUE(Read().ok) << c.what << ": the Read tries again";
    const Counters after = Now();
    // The failed try and its repeat are both datagrams, and both sides must count them.
    EXPECT_EQ(after.at("requests") - before.at("requests"), sim_->RequestCount() - received) << c.what;
    EXPECT_EQ(after.at("timeouts") - before.at("timeouts"), c.timeouts) << c.what;
    EXPECT_EQ(after.at("rejected") - before.at("rejected"), c.rejected) << c.what;
    EXPECT_EQ(after.at("retries") - before.at("retries"), 1u) << c.what;
    EXPECT_EQ(after.at("up"), 1u) << c.what;
  }
  // Answers that are no fault: an empty datagram first, a stranger's first.
  for (const FaultKind kind : {FaultKind::kZeroLength, FaultKind::kForeignSenderFirst}) {
    // Neither datagram ends the wait: the right answer follows within the same try, so there is no
    // time-out and no retry.
    const Counters before = Now();
    sim_->AddFault(MakeFault(kind, kCmdReadIo));
    EXPECT_TRUE(Read().ok);
    const Counters after = Now();
    EXPECT_EQ(after.at("timeouts"), before.at("timeouts")) << int(kind);
    EXPECT_EQ(after.at("retries"), before.at("retries")) << int(kind);
  }
}

// Whether the UDP socket on this local port has a datagram waiting
// (/proc/net/udp: local address, then tx_queue:rx_queue in hexadecimal).
bool DatagramWaiting(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  // The first line is the table's heading.
  std::getline(table, line);
  char local[16];
  // The table prints ports as four upper-case hexadecimal digits: port 8080 is looked for as
  // ":1F90".
  std::snprintf(local, sizeof local, ":%04X", unsigned(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remote, state, queues;
    fields >> slot >> localAddress >> remote >> state >> queues;
    // Only the last five characters are compared, so the socket may be bound to any address. For
    // queues of "00000000:00000300" the part after the colon is the receive queue, and not being
    // all zeros it means that something is waiting.
    if (localAddress.size() > 5 && localAddress.substr(localAddress.size() - 5) == local &&
        queues.substr(queues.find(':') + 1) != "00000000")
      return true;
  }
  return false;
}

TEST_F(Statistics, AnAnswerAfterItsTimeOutIsLateWhereTheEndpointStillListens) {
  // One try only: the state's answer comes 300 ms late against 200 ms.
  sim_->AddFault(MakeFault(FaultKind::kDelay, kCmdGetStatus, 300));
  const Counters before = Now();
  EXPECT_FALSE(client_->Call(comm_, kIComm, "get_QelState").ok);
  // The port the server sent its last request from is the one the late answer goes to.
  const uint16_t port = sim_->Requests().back().senderPort;
  // Without this wait the Read could begin before the late answer has arrived and would not find
  // it, and late would stay as it was.
  ASSERT_TRUE(WaitUntil([&] { return DatagramWaiting(port); }, kDeadline)) << "the late answer on port " << port;
  EXPECT_TRUE(Read().ok);
  const Counters after = Now();
  EXPECT_EQ(after.at("timeouts") - before.at("timeouts"), 1u);
  EXPECT_EQ(after.at("late") - before.at("late"), 1u);
  EXPECT_EQ(after.at("recoveries") - before.at("recoveries"), 1u) << "the failed call's open is run again";
  EXPECT_EQ(after.at("up"), 1u);
  EXPECT_EQ(after.at("requests"), sim_->RequestCount());
}

TEST_F(Statistics, ScansTheirFailuresOverrunsAndUp) {
  ASSERT_TRUE(client_->Call(comm_, kImage, "Subscribe", Period(20)).ok);
  // Scans run on the server's own time, so the test polls the counters instead of expecting exact
  // numbers.
  ASSERT_TRUE(WaitUntil([&] { return Now().at("scans") >= 5; }, kDeadline));
  EXPECT_EQ(Now().at("scan_failures"), 0u);

  // Answers 50 ms late against a 20 ms period: the next scan begins late.
  sim_->AddFault(MakeFault(FaultKind::kDelay, kCmdReadIo, 50, 3));
  // 50 ms is past the 20 ms period but well within the 200 ms time-out, so these scans overrun
  // without failing.
  ASSERT_TRUE(WaitUntil([&] { return Now().at("scan_overruns") >= 1; }, kDeadline));

  sim_->AddFault(MakeFault(FaultKind::kDrop, -1, 0, -1));
  ASSERT_TRUE(WaitUntil([&] { return Now().at("up") == 0; }, kDeadline));
  const Counters down = Now();
  // Lower bounds only, since scans go on while the counters are read.
  EXPECT_GE(down.at("scan_failures"), 1u);
  EXPECT_GE(down.at("timeouts"), 3u);
  sim_->ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return Now().at("up") == 1; }, kDeadline));
  const Counters back = Now();
  // The counters carry on through the outage and do not start again from 0 when the gateway is
  // back.
  EXPECT_GT(back.at("scans"), down.at("scans"));
  EXPECT_GE(back.at("recoveries"), 1u);
}

TEST_F(Statistics, ASafeTripIsCounted) {
  ASSERT_TRUE(client_->Call(comm_, kImage, "Subscribe", Period(10)).ok);
  EXPECT_EQ(Now().at("safe_trips"), 0u);
  // The explicit uint32_t matters: the D-Bus signature is built from the argument types, and a
  // plain int would be sent as a signed one.
  ASSERT_TRUE(client_->Call(comm_, kImage, "Arm", [](sdbus::MethodCall& c) {
                       c << uint32_t(100) << Bytes{0x02} << Bytes{0x03} << uint32_t(0);
                     }).ok);
  // Nothing more is sent after arming. The wait is for exactly 1, so a counter that rose further
  // while the test polls would fail it.
  ASSERT_TRUE(WaitUntil([&] { return Now().at("safe_trips") == 1; }, kDeadline));
}

}  // namespace
}  // namespace tembrel::test
