// Open sequence, recovery rule and one-command operations against the simulator.
#include "gateway_connection.h"

#include <gtest/gtest.h>


#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "comm_probe.h"
#include "connection_probe.h"
#include "sim_connection.h"

namespace tembrel {
namespace {

using Codes = std::vector<uint8_t>;

// A text without a colon gets the default port appended; one with a colon is kept as it is, even
// if the host is empty. The two long cases both come to 255 characters, the most that fits: 249 +
// 6 for ":10001" and 250 + 5 for ":1234".
TEST(GatewayConnection, AddressText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:10001"},
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {":7", ":7"},
      {"", ":10001"},
      {std::string(249, 'h'), std::string(249, 'h') + ":10001"},
      {std::string(250, 'h') + ":1234", std::string(250, 'h') + ":1234"},
  };
  for (const Case& c : cases) {
    // The second argument may be null when the reason for a refusal is not wanted.
    auto connection = CreateConnection(c.in.c_str(), nullptr);
    ASSERT_TRUE(connection) << c.in;
    EXPECT_EQ(connection->AddressText().c_str(), c.out);
    EXPECT_EQ(connection->IoCount(), 0);
    EXPECT_TRUE(connection->LastErrorText().empty());
  }
}

// Both texts come to 256 characters, one too many: 250 + 6 for the appended port, and 253 + 3 as
// given. The limit thus applies to the completed text.
TEST(GatewayConnection, AddressTextThatDoesNotFitIsRefused) {
  for (const std::string& text : {std::string(250, 'h'), std::string(253, 'h') + ":12"}) {
    ErrorText why;
    EXPECT_FALSE(CreateConnection(text.c_str(), &why)) << text.size();
    // rfind with position 0 tests for a prefix, so the message may go on after it.
    EXPECT_EQ(std::string(why.c_str()).rfind("Address text too long: 256 characters, at most 255.", 0), 0u)
        << why.c_str();
  }
}

// The open sequence asks for the state first (0x14) and then the I/O count (0x1B). A running
// gateway is left alone after that; a stopped one also gets the allocation (0x10) and Start
// (0x12).
TEST(GatewayConnection, OpenAgainstRunningAndStoppedGateways) {
  test::SimConnection running({.points = 128, .running = true});
  ASSERT_EQ(running.connection->Open(0x0005, 500), 0) << running.Error();
  EXPECT_EQ(running.sim->Codes(), (Codes{0x14, 0x1B}));
  EXPECT_EQ(running.connection->IoAllocation(), 0x0005);  // kept although the gateway was not told
  // The count is the gateway's answer, not something the caller passed in.
  EXPECT_EQ(running.connection->IoCount(), 128);
  EXPECT_EQ(test::ConnectionProbe::Comm(*running.connection)->TimeoutMs(), 500);

  test::SimConnection stopped;
  ASSERT_EQ(stopped.connection->Open(0x0005, 700), 0) << stopped.Error();
  EXPECT_EQ(stopped.sim->Codes(), (Codes{0x14, 0x1B, 0x10, 0x12}));
  EXPECT_EQ(stopped.sim->Allocation(), 0x0005);
  EXPECT_TRUE(stopped.sim->Running());
}

// Lets each step of the open sequence fail in turn. The simulator is a stopped one, as otherwise
// the last two commands would not be sent.
TEST(GatewayConnection, OpenFailuresAndRecovery) {
  struct Case {
    int command;  // the one that goes unanswered
    const char* error;
  } cases[] = {
      {0x14, "Open:GetStatus is failed=-1."},
      {0x1B, "Open:GetIoCount is failed=-1."},
      {0x10, "Open:SetIoAllocation is failed=-1."},
      {0x12, "Open:Start is failed=-1."},
  };
  for (const Case& c : cases) {
    test::SimConnection s;
    s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, c.command));
    EXPECT_EQ(s.connection->Open(0x0002, 50), -1);
    EXPECT_EQ(s.Error(), c.error);
    // The frame-level reason stays in the endpoint.
    EXPECT_STREQ(test::ConnectionProbe::Comm(*s.connection)->ErrorText.c_str(), "Failed received response packet Rcv=0 bytes");
    // The next cache update runs the open sequence again, from GetStatus.
    s.sim->ClearRequests();
    // The fault hit one answer, so this call can recover and then do its own refresh.
    EXPECT_EQ(s.connection->UpdateReadCache(), 0) << s.Error();
    Codes codes = s.sim->Codes();
    // Three codes are the least: GetStatus, GetIoCount and the refresh, if the gateway already
    // runs. One still stopped adds the allocation and Start, which makes five. The check also
    // guards front() and back().
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), 0x14);
    EXPECT_EQ(codes.back(), 0x07);
    EXPECT_TRUE(s.connection->LastErrorText().empty());
  }
}

// A pending error makes the next call run the open sequence before its own request. If that fails,
// the call gives up without sending its request, and the caller's variable stays untouched.
TEST(GatewayConnection, QelStateWithPendingErrorAndFailingSequence) {
  test::SimConnection s;
  ASSERT_EQ(s.Open(50), 0);
  test::ConnectionProbe::SetError(*s.connection, "pending");
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, 0x14));
  // Any value the gateway would not report will do, here to show that nothing was stored.
  uint16_t status = 99;
  EXPECT_EQ(s.connection->QelState(&status), -1);
  EXPECT_EQ(status, 99);
  EXPECT_EQ(s.sim->Codes(), (Codes{0x14}));  // no second GetStatus
  EXPECT_EQ(s.Error(), "Open:GetStatus is failed=-1.");
  // Next call recovers and reads the state.
  s.sim->ClearRequests();
  EXPECT_EQ(s.connection->QelState(&status), 0);
  EXPECT_EQ(status, 0x20);
  // The first two codes are the recovery; the last 0x14 is the state read that was asked for.
  EXPECT_EQ(s.sim->Codes(), (Codes{0x14, 0x1B, 0x14}));
}

// Each operation sends exactly one request when no error is pending, so the log at the end matches
// the calls one by one, with no GetStatus between them.
TEST(GatewayConnection, OneCommandOperations) {
  test::SimConnection s({.points = 64});
  ASSERT_EQ(s.Open(), 0);
  uint16_t value = 0;
  EXPECT_EQ(s.connection->SetIoAllocation(0x00F0), 0);
  EXPECT_EQ(s.sim->Allocation(), 0x00F0);
  EXPECT_EQ(s.connection->GetIoAllocation(&value), 0);
  EXPECT_EQ(value, 0x00F0);
  EXPECT_EQ(s.connection->QelStop(), 0);
  EXPECT_FALSE(s.sim->Running());
  EXPECT_EQ(s.connection->QelStart(), 0);
  EXPECT_TRUE(s.sim->Running());
  EXPECT_EQ(s.connection->ExecuteSizing(), 0);
  EXPECT_EQ(s.connection->SetIoCount(32), 0);
  EXPECT_EQ(s.sim->Points(), 32);
  EXPECT_EQ(s.connection->GetIoCount(&value), 0);
  EXPECT_EQ(value, 32);
  EXPECT_EQ(s.sim->Codes(), (Codes{0x10, 0x11, 0x13, 0x12, 0x15, 0x1A, 0x1B}));
}

// A set stores its value before the exchange succeeds, so the connection works with the new value
// even when the gateway's answer is lost.
TEST(GatewayConnection, FailedSetsKeepTheirValueAndSuccessEndsAPendingError) {
  test::SimConnection s({.points = 64});
  ASSERT_EQ(s.Open(50), 0);
  // Drops the next two answers, whatever the command: one for each set below.
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, -1, 0, 2));
  EXPECT_EQ(s.connection->SetIoCount(256), -1);
  EXPECT_EQ(s.connection->IoCount(), 256);
  EXPECT_EQ(s.connection->SetIoAllocation(0x0101), -1);
  EXPECT_EQ(s.connection->IoAllocation(), 0x0101);
  // This is the text of a lost answer and not one starting with "Open:", so the second set was
  // sent directly, without a recovery before it.
  EXPECT_EQ(s.Error(), "Failed received response packet Rcv=0 bytes");
  // Point access is now checked against 256.
  int32_t v = 0;
  // Point 255 is the last one of 256, and 256 the first beyond it.
  EXPECT_EQ(s.connection->GetValue(255, 1, &v), 0);
  EXPECT_EQ(s.connection->GetValue(256, 1, &v), -1);
  // After a successful start no error is pending, whatever failed before.
  EXPECT_EQ(s.connection->QelStart(), 0);
  EXPECT_TRUE(s.connection->LastErrorText().empty());
}

// An answer that arrives after its time-out lies in the socket and must not be taken for the
// answer to the next request.
TEST(GatewayConnection, LateAnswerIsFollowedByFullRecovery) {
  test::SimConnection s;
  ASSERT_EQ(s.Open(100), 0);
  // The refresh's answer comes after its time-out.
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDelay, 0x07, 300));
  // The answer is delayed by 300 ms and the time-out is 100 ms, so the call fails although the
  // gateway did answer.
  EXPECT_EQ(s.connection->UpdateReadCache(), -1);
  EXPECT_EQ(s.Error(), "Failed received response packet Rcv=0 bytes");
  // Let the late answer arrive on the socket before the next request.
  ASSERT_TRUE(test::CommProbe::WaitForDatagram(*test::ConnectionProbe::Comm(*s.connection)));
  s.sim->ClearRequests();
  // Recovery (GetStatus, GetIoCount) and the refresh each take their own answer.
  EXPECT_EQ(s.connection->UpdateReadCache(), 0) << s.Error();
  EXPECT_EQ(s.sim->Codes(), (Codes{0x14, 0x1B, 0x07}));
  uint16_t status = 0;
  EXPECT_EQ(s.connection->QelState(&status), 0) << s.Error();
  EXPECT_EQ(status, 0x20);
  EXPECT_EQ(s.connection->UpdateWriteCache(), 0) << s.Error();
}

// Stop is the one request sent on closing. The log begins empty here because Open() of the helper
// leaves no requests in it.
TEST(GatewayConnection, CloseTellsStopAndClosesTheSocket) {
  test::SimConnection s;
  ASSERT_EQ(s.Open(), 0);
  EXPECT_EQ(s.connection->Close(), 0);
  EXPECT_EQ(s.sim->Codes(), (Codes{0x13}));
  EXPECT_FALSE(s.sim->Running());
  EXPECT_FALSE(test::ConnectionProbe::Comm(*s.connection)->IsOpen());
}

// A lost exchange of a command that may be repeated is sent again within the
// call when it asks for more tries; the gateway never sees a repeated Start.
TEST(GatewayConnection, TriesRepeatOnlyTheRepeatableExchanges) {
  struct Case {
    const char* name;
    uint8_t code;
    int lost;  // answers dropped in a row
    int tries;
    std::function<int(GatewayConnection&)> run;
    int result;
    size_t sent;  // requests of that code
  } cases[] = {
      {"GetStatus once lost", 0x14, 1, 3, [](GatewayConnection& c) { uint16_t v; return c.QelState(&v, 3); }, 0, 2},
      {"ReadIo twice lost", 0x07, 2, 3, [](GatewayConnection& c) { return c.UpdateReadCache(3); }, 0, 3},
      {"WriteIo three times lost", 0x06, 3, 3, [](GatewayConnection& c) { return c.UpdateWriteCache(3); }, -1, 3},
      {"ReadIo with one try", 0x07, 1, 1, [](GatewayConnection& c) { return c.UpdateReadCache(); }, -1, 1},
      {"Start is never repeated", 0x12, 1, 1, [](GatewayConnection& c) { return c.QelStart(); }, -1, 1},
  };
  for (const Case& c : cases) {
    test::SimConnection s;
    ASSERT_EQ(s.Open(100), 0) << c.name;
    s.sim->ClearRequests();
    // Added after the open, so that its GetStatus does not use up the fault.
    s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, c.code, 0, c.lost));
    EXPECT_EQ(c.run(*s.connection), c.result) << c.name << ": " << s.Error();
    size_t sent = 0;
    for (uint8_t code : s.sim->Codes()) sent += code == c.code;
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(s.connection->LastErrorText().empty(), c.result == 0) << c.name;
    // The first request is no retry, so the counter is one below the requests sent.
    EXPECT_EQ(s.connection->Counters().retries, sent - 1) << c.name;
  }
}

// A recovery counts when it is attempted, not when it succeeds. The first refresh fails without
// one, the second fails in its recovery and the third recovers: two in all.
TEST(GatewayConnection, EachRecoveryIsCounted) {
  test::SimConnection s;
  ASSERT_EQ(s.Open(100), 0);
  EXPECT_EQ(s.connection->Counters().recoveries, 0u) << "the first open is no recovery";
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, 0x07));
  EXPECT_EQ(s.connection->UpdateReadCache(), -1);
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, 0x14));
  EXPECT_EQ(s.connection->UpdateReadCache(), -1) << "the recovery failed";
  EXPECT_EQ(s.connection->UpdateReadCache(), 0) << s.Error();
  EXPECT_EQ(s.connection->Counters().recoveries, 2u);
  size_t received = 0;
  for (const auto& [code, count] : s.sim->CommandTally()) received += count;
  // Requests whose answer was dropped count on both sides, as the gateway did receive them.
  EXPECT_EQ(s.connection->Counters().requests, received);
}

// With two answers lost the third try succeeds; with three lost Close reports failure. Both send
// three requests, so just the result tells them apart.
TEST(GatewayConnection, CloseTriesStopUntilTheGatewayAnswers) {
  for (int lost : {2, 3}) {
    test::SimConnection s;
    ASSERT_EQ(s.Open(100), 0);
    s.sim->ClearRequests();
    s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, 0x13, 0, lost));
    EXPECT_EQ(s.connection->Close(), lost < GatewayConnection::kStopTries ? 0 : -1) << lost;
    EXPECT_EQ(s.sim->Codes(), (Codes{0x13, 0x13, 0x13})) << "three tries at most, " << lost << " lost";
    EXPECT_FALSE(s.sim->Running()) << "a lost answer still stopped the bus";
  }
}

// Without the Comm object each operation must fail with a message and send nothing. Open and Close
// put their own name before the text; the others do not.
TEST(GatewayConnection, NoCommObject) {
  test::SimConnection s;
  test::ConnectionProbe::DropComm(*s.connection);
  uint16_t value = 0;
  int32_t v = 0;
  uint8_t map[64] = {};
  EXPECT_EQ(s.connection->Open(1, 100), -1);
  EXPECT_EQ(s.Error(), "Open:Comm object is not initialized.");
  EXPECT_EQ(s.connection->Close(), -1);
  EXPECT_EQ(s.Error(), "Close:Comm object is not initialized.");
  const std::vector<std::function<int()>> ops = {
      [&] { return s.connection->QelState(&value); },     [&] { return s.connection->SetIoCount(3); },
      [&] { return s.connection->GetIoCount(&value); },   [&] { return s.connection->SetIoAllocation(3); },
      [&] { return s.connection->GetIoAllocation(&value); }, [&] { return s.connection->QelStart(); },
      [&] { return s.connection->QelStop(); },            [&] { return s.connection->ExecuteSizing(); },
      [&] { return s.connection->UpdateReadCache(); },    [&] { return s.connection->UpdateWriteCache(); },
      [&] { return s.connection->GetIdCount(&value); },   [&] { return s.connection->DumpId(map); },
      [&] { return s.connection->GetAbnormalIdCount(&value); }, [&] { return s.connection->DumpAbnormalId(map); },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    // Clears the text of the operation before, so each one has to set the message itself.
    test::ConnectionProbe::SetError(*s.connection, "");
    EXPECT_EQ(ops[i](), -1) << i;
    EXPECT_EQ(s.Error(), "Comm object is not initialized.") << i;
  }
  EXPECT_EQ(s.connection->SetIoCount(3), -1);
  // Here the value is not kept, unlike after an exchange that was sent and lost its answer.
  EXPECT_EQ(s.connection->IoCount(), 0);
  EXPECT_EQ(s.connection->GetValue(0, 0, &v), 0);  // point access needs no endpoint
  EXPECT_EQ(s.sim->RequestCount(), 0u);
}

}  // namespace
}  // namespace tembrel
