// VekIoComm on the bus: the twenty members against the simulator, texts of
// allocations and ID maps, error descriptions and their source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation_fixture.h"
#include "gateway_commands.h"

namespace tembrel::test {
namespace {

using sim::FaultKind;

// Gives each test its own simulator beside the bus, client and VekIoServer object of OnBus. A call
// travels over the bus to the server, which talks to the simulator, so a test can check both the
// reply and the requests recorded at the far end.
class CommObject : public OnBus {
 protected:
  // A VekIoComm made by its class and opened on the simulator; the record cleared.
  std::string Opened(const std::string& allocation = "1") {
    const std::string comm = client_->Create(kCommClass);
    Reply r = Open(comm, allocation);
    EXPECT_TRUE(r.ok) << r;
    // Drops the requests of the open sequence, so that a test counts only what its own calls send.
    sim_->ClearRequests();
    return comm;
  }
  // Long enough that a simulator held up by a loaded machine still answers in
  // time: only the dropped answers wait it out.
  Reply Open(const std::string& comm, const std::string& allocation, int32_t timeoutMs = 1000) {
    return client_->Comm(comm, "Open", [&](sdbus::MethodCall& c) { c << sim_->Address() << allocation << timeoutMs; });
  }
  template <typename... T>
  Reply Comm(const std::string& comm, const std::string& member, T... args) {
    // The fold streams the arguments left to right, and each C++ type picks the D-Bus type:
    // int16_t goes out as "n", int32_t as "i". Callers therefore spell the types out, as a plain
    // int would not match a 16-bit parameter.
    return client_->Comm(comm, member, [&](sdbus::MethodCall& c) { (void)(c << ... << args); });
  }
  // Descriptions are compared letter for letter, so the expected texts must stay spelled as the
  // server sends them.
  static void ExpectFailure(const Reply& r, const std::string& description) {
    EXPECT_EQ(r.errorName, kException) << r;
    EXPECT_EQ(r.description, description);
    EXPECT_EQ(r.source, "Tembrel.VekIoComm.1");
  }

  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim();
};

// The object is created but not opened. Each call carries arguments of the right types, so the
// failure can come only from the missing connection and not from a signature mismatch.
TEST_F(CommObject, EveryMemberWithoutAConnectionSaysSo) {
  const std::string comm = client_->Create(kCommClass);
  const std::vector<std::pair<std::string, Args>> members = {
      {"get_QelState", {}},
      {"get_bValue", [](sdbus::MethodCall& c) { c << int16_t(0); }},
      {"put_bValue", [](sdbus::MethodCall& c) { c << int16_t(0) << int32_t(1); }},
      {"get_Value", [](sdbus::MethodCall& c) { c << int16_t(0) << int16_t(1); }},
      {"put_Value", [](sdbus::MethodCall& c) { c << int16_t(0) << int16_t(1) << int32_t(1); }},
      {"UpdateReadCache", {}},
      {"UpdateWriteCache", {}},
      {"GetAbnormalIdCount", {}},
      {"DumpAbnormalId", {}},
      {"GetIoCount", {}},
      {"SetIoCount", [](sdbus::MethodCall& c) { c << int32_t(64); }},
      {"GetIoAllocation", {}},
      {"SetIoAllocation", [](sdbus::MethodCall& c) { c << std::string("1"); }},
      {"QelStart", {}},
      {"QelStop", {}},
      {"ExecuteSizing", {}},
      {"GetIdCount", {}},
      {"DumpId", {}},
  };
  for (const auto& [member, args] : members) {
    SCOPED_TRACE(member);
    ExpectFailure(client_->Comm(comm, member, args), "Failed Can't opened connection.");
  }
  // Close is the exception: it succeeds without a connection.
  EXPECT_TRUE(client_->Comm(comm, "Close").ok);
}

TEST_F(CommObject, OpenChecksTheAllocationAndOpensOnce) {
  const std::string comm = client_->Create(kCommClass);
  // Lengths 0 and 17 lie just outside 1-16. Both are refused before anything is sent, and the
  // object stays unopened, so the next Open still runs the full sequence.
  ExpectFailure(Open(comm, ""), "Failed Length mast be 1-16characters.");
  ExpectFailure(Open(comm, std::string(17, '0')), "Failed Length mast be 1-16characters.");
  EXPECT_EQ(sim_->RequestCount(), 0u);

  ASSERT_TRUE(Open(comm, "0110").ok);
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdGetStatus, kCmdGetIoCount, kCmdSetIoAllocation, kCmdStart}));
  // The first character is bit 0: "0110" sets bits 1 and 2, 0x0002 + 0x0004 = 0x0006.
  EXPECT_EQ(sim_->Allocation(), 0x0006);

  // Open again: success at once, the arguments not looked at, nothing sent.
  sim_->ClearRequests();
  EXPECT_TRUE(Open(comm, std::string(20, '1')).ok);
  EXPECT_EQ(sim_->RequestCount(), 0u);
}

TEST_F(CommObject, AnOpenThatFailedAtTheGatewayKeepsItsConnection) {
  const std::string comm = client_->Create(kCommClass);
  // Drops the answer to the first request of the open sequence. The fault must be spent after
  // that, because the recovery below sends GetStatus again and needs its answer.
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, kCmdGetStatus));
  ExpectFailure(Open(comm, "1"), "Failed Open:GetStatus is failed=-1.");
  sim_->ClearRequests();
  EXPECT_TRUE(Open(comm, "1").ok) << "attached: a later Open succeeds at once";
  // The second Open does not retry the sequence; that is left to the next member that needs an
  // exchange.
  EXPECT_EQ(sim_->RequestCount(), 0u);
  EXPECT_TRUE(Comm(comm, "UpdateReadCache").ok);
  EXPECT_EQ(sim_->Codes().front(), kCmdGetStatus) << "the recovery runs the open sequence first";
  EXPECT_EQ(sim_->Codes().back(), kCmdReadIo);
}

// Character k sets bit k only if it is '1'; other characters count as 0, so "2x1" gives just bit
// 2, 0x0004. Short texts are filled up with zeros, and reading back gives all 16 characters. An
// empty text is accepted here, though Open refuses it.
TEST_F(CommObject, AllocationTextsBothWays) {
  const std::string comm = Opened();
  struct Case {
    std::string text;
    uint16_t word;
    std::string back;  // 512 points: 16 characters
  } cases[] = {
      {"0100000000000000", 0x0002, "0100000000000000"},
      {"0110", 0x0006, "0110000000000000"},
      {"2x1", 0x0004, "0010000000000000"},
      {"", 0x0000, "0000000000000000"},
      {"1111111111111111", 0xFFFF, "1111111111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(Comm(comm, "SetIoAllocation", c.text).ok);
    EXPECT_EQ(sim_->Allocation(), c.word);
    Reply r = Comm(comm, "GetIoAllocation");
    ASSERT_TRUE(r.ok) << r;
    EXPECT_EQ(r.Get<std::string>(), c.back);
  }
  sim_->ClearRequests();
  ExpectFailure(Comm(comm, "SetIoAllocation", std::string(17, '1')), "Failed Length Less than 16 characters.");
  EXPECT_EQ(sim_->RequestCount(), 0u);
}

TEST_F(CommObject, PointsThroughTheImages) {
  // 0x05 has bits 0 and 2 set: point 0 reads 1, point 1 reads 0, and three bits from point 0 read
  // 5.
  sim_->SetInputs({0x05, 0x00, 0x00, 0x00});
  const std::string comm = Opened();
  // The getters read an image held by the object, which stays zero until UpdateReadCache fetches
  // the inputs.
  EXPECT_EQ(Comm(comm, "get_Value", int16_t(0), int16_t(3)).Get<int32_t>(), 0) << "before the first update";
  ASSERT_TRUE(Comm(comm, "UpdateReadCache").ok);
  EXPECT_EQ(Comm(comm, "get_bValue", int16_t(0)).Get<int32_t>(), 1);
  EXPECT_EQ(Comm(comm, "get_bValue", int16_t(1)).Get<int32_t>(), 0);
  EXPECT_EQ(Comm(comm, "get_Value", int16_t(0), int16_t(3)).Get<int32_t>(), 5);

  // The value 3 in two bits from point 3 sets points 3 and 4: 3 << 3 = 0x18. The outputs are
  // checked after UpdateWriteCache, which sends the image.
  ASSERT_TRUE(Comm(comm, "put_Value", int16_t(3), int16_t(2), int32_t(3)).ok);
  ASSERT_TRUE(Comm(comm, "UpdateWriteCache").ok);
  EXPECT_EQ(sim_->Outputs()[0], 0x18);
  // Bit 0 of 2 is 0, so point 3 is cleared while point 4 keeps its earlier value: 0x18 becomes
  // 0x10.
  ASSERT_TRUE(Comm(comm, "put_bValue", int16_t(3), int32_t(2)).ok) << "only bit 0 counts";
  ASSERT_TRUE(Comm(comm, "UpdateWriteCache").ok);
  EXPECT_EQ(sim_->Outputs()[0], 0x10);

  ExpectFailure(Comm(comm, "get_Value", int16_t(0), int16_t(33)), "Failed Illegal nBits number =33 [0-32]");
  ExpectFailure(Comm(comm, "get_bValue", int16_t(-1)), "Failed Illegal Adr number =-1 [0-512]");
  // Point 511 is the last of 512, so two bits from there would run past the end; the error names
  // the start address.
  ExpectFailure(Comm(comm, "put_Value", int16_t(511), int16_t(2), int32_t(0)),
                "Failed Illegal Adr number =511 [0-512]");
}

TEST_F(CommObject, StatusCountsAndIdMaps) {
  sim_->SetIds({0, 2, 15});
  sim_->SetAbnormal({511});
  const std::string comm = Opened();
  sim_->SetState(0x21);
  EXPECT_EQ(Comm(comm, "get_QelState").Get<int32_t>(), 0x21);
  // The top bit is set: widening with the sign would give -96 instead of 160.
  sim_->SetState(0xA0);
  EXPECT_EQ(Comm(comm, "get_QelState").Get<int32_t>(), 0xA0) << "widened with zeros";

  EXPECT_EQ(Comm(comm, "GetIdCount").Get<int32_t>(), 3);
  // The dump holds one character per ID, with ID n at index n.
  std::string ids(512, '0');
  ids[0] = ids[2] = ids[15] = '1';
  EXPECT_EQ(Comm(comm, "DumpId").Get<std::string>(), ids);
  EXPECT_EQ(Comm(comm, "GetAbnormalIdCount").Get<int32_t>(), 1);
  std::string abnormal(512, '0');
  abnormal[511] = '1';
  EXPECT_EQ(Comm(comm, "DumpAbnormalId").Get<std::string>(), abnormal);
  // With no abnormal IDs the dump keeps its full length and is not an empty text.
  sim_->SetAbnormal({});
  EXPECT_EQ(Comm(comm, "DumpAbnormalId").Get<std::string>(), std::string(512, '0'));
}

// Each of these members must cost exactly one request, with no status query or recovery around it.
TEST_F(CommObject, OneCommandMembers) {
  const std::string comm = Opened();
  struct Case {
    const char* member;
    uint8_t code;
  } cases[] = {{"QelStop", kCmdStop}, {"QelStart", kCmdStart}, {"ExecuteSizing", kCmdExecuteSizing},
               {"GetIoCount", kCmdGetIoCount}};
  for (const Case& c : cases) {
    sim_->ClearRequests();
    EXPECT_TRUE(Comm(comm, c.member).ok) << c.member;
    EXPECT_EQ(sim_->Codes(), Codes{c.code}) << c.member;
  }
  EXPECT_EQ(Comm(comm, "GetIoCount").Get<int32_t>(), 512);
  sim_->ClearRequests();
  ASSERT_TRUE(Comm(comm, "SetIoCount", int32_t(0x10040)).ok);
  // An ASSERT, because the next line indexes the first request. 0x10040 is cut to 0x0040 and sent
  // high byte first: 00 40.
  ASSERT_EQ(sim_->Requests().size(), 1u);
  EXPECT_EQ(sim_->Requests()[0].payload, (std::vector<uint8_t>{0x00, 0x40})) << "the low 16 bits";
}

TEST_F(CommObject, CloseDoesNothing) {
  const std::string comm = Opened();
  EXPECT_TRUE(Comm(comm, "Close").ok);
  EXPECT_EQ(sim_->RequestCount(), 0u);
  EXPECT_TRUE(Comm(comm, "UpdateReadCache").ok);
  // A lone read shows that the connection outlived Close; a lost one would have brought the
  // recovery requests first.
  EXPECT_EQ(sim_->Codes(), Codes{kCmdReadIo});
}

TEST_F(CommObject, AFailedExchangeReportsTheConnectionsTextAndRecoversNextTime) {
  const std::string comm = Opened();
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, kCmdReadIo));
  // The first "Failed" is the prefix the object's other errors carry too; the rest is the
  // connection's own text, with 0 bytes received because the answer was dropped.
  ExpectFailure(Comm(comm, "UpdateReadCache"), "Failed Failed received response packet Rcv=0 bytes");
  sim_->ClearRequests();
  EXPECT_TRUE(Comm(comm, "UpdateReadCache").ok);
  // After a failed read the recovery asks for status and count, then repeats the read; the
  // allocation and Start are not sent again.
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdGetStatus, kCmdGetIoCount, kCmdReadIo}));
}

TEST_F(CommObject, ReleasingAnOpenedObjectStopsItsGatewayOnce) {
  const std::string comm = Opened();
  ASSERT_TRUE(client_->Release(comm).ok);
  // Waits for the request itself, since the reply to Release does not show that the Stop has
  // reached the gateway.
  ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() >= 1; }, kDeadline));
  // The object is unexported one interface at a time once the Stop is
  // answered: a call in between finds the path without this member.
  EXPECT_TRUE(WaitUntil(
      [&] { return client_->Release(comm).errorName == "org.freedesktop.DBus.Error.UnknownObject"; }, kDeadline));
  // Compared only once the object is gone, so a second Stop caused by the repeated Release calls
  // would show up here.
  EXPECT_EQ(sim_->Codes(), Codes{kCmdStop});
}

// The source text depends on the registration at the time of the error: the same running objects
// give their class names first and an empty source after Unregister, while error name and
// description stay.
TEST_F(CommObject, WithoutTheRegistrationTheSourceIsEmpty) {
  const std::string comm = client_->Create(kCommClass);
  EXPECT_EQ(Comm(comm, "UpdateReadCache").source, "Tembrel.VekIoComm.1");
  // An empty address makes OpenComm fail by itself, so no gateway is needed.
  EXPECT_EQ(client_->OpenComm(server_, "", "1").source, "Tembrel.VekIoServer.1");
  bus_.Unregister();
  Reply comm_ = Comm(comm, "UpdateReadCache");
  EXPECT_EQ(comm_.errorName, kException);
  EXPECT_EQ(comm_.description, "Failed Can't opened connection.");
  EXPECT_EQ(comm_.source, "");
  Reply server = client_->OpenComm(server_, "", "1");
  EXPECT_EQ(server.description, "Illegal Parameter");
  EXPECT_EQ(server.source, "");
}

}  // namespace
}  // namespace tembrel::test
