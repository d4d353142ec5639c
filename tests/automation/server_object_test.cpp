// VekIoServer on the bus: Version, OpenComm with the registry shared by
// address text, and every way an open can fail releasing its object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation_fixture.h"
#include "gateway_commands.h"

namespace tembrel::test {
namespace {

using sim::FaultKind;

// Drives the server object from one or two clients against simulated gateways and compares three
// things: the reply, the object path it names and the command codes the gateway received. The path
// tells whether an object was shared or new, and the codes tell whether an open sequence or a Stop
// really ran. Tests that go on after an open clear the request list first where the exact codes
// matter. The tests at the end compare what live objects answer to Introspect with the contract.
class ServerObject : public OnBus {};

TEST_F(ServerObject, VersionText) {
  Reply r = client_->Call(server_, kIServer, "get_Version");
  ASSERT_TRUE(r.ok) << r;
  EXPECT_EQ(r.Get<std::string>(), "$[THISLibrary]$VERSION=1.01.01");
}

TEST_F(ServerObject, EmptyAddressIsAnIllegalParameter) {
  auto sim = StartLoopbackSim();
  Reply r = client_->OpenComm(server_, "", "1");
  EXPECT_EQ(r.errorName, kException);
  EXPECT_EQ(r.description, "Illegal Parameter");
  // The server object itself reports this failure. Opens that fail later carry the comm object as
  // their source.
  EXPECT_EQ(r.source, "Tembrel.VekIoServer.1");
  // Nothing was made: the next object is number 1.
  Reply ok = client_->OpenComm(server_, sim->Address(), "1");
  ASSERT_TRUE(ok.ok) << ok;
  EXPECT_EQ(Client::CommOf(ok), std::string(contract::kVekIoCommPath) + "/1");
}

TEST_F(ServerObject, OneAddressTextSharesOneObject) {
  auto sim = StartLoopbackSim();
  Reply first = client_->OpenComm(server_, sim->Address(), "0100000000000000", 500);
  ASSERT_TRUE(first.ok) << first;
  const std::string comm = Client::CommOf(first);
  // Taken after the first open, so that an equal count below proves the second open sent nothing.
  const size_t opened = sim->RequestCount();

  // Another client, another allocation and time-out: the same object, its
  // allocation argument as it passed it, nothing sent.
  auto other = NewClient();
  const std::string otherServer = other->Create(kServerClass);
  Reply second = other->OpenComm(otherServer, sim->Address(), "1", 900);
  ASSERT_TRUE(second.ok) << second;
  // CommOf fills this with the allocation text of the reply, next to the path it returns.
  std::string allocation;
  EXPECT_EQ(Client::CommOf(second, &allocation), comm);
  EXPECT_EQ(allocation, "1");
  EXPECT_EQ(sim->RequestCount(), opened);

  // Either client's release leaves the object to the other.
  ASSERT_TRUE(client_->Release(comm).ok);
  EXPECT_TRUE(other->Comm(comm, "UpdateReadCache").ok);
  // The read reached the gateway and is the latest command: the first client's release sent no
  // Stop after it.
  EXPECT_EQ(sim->Codes().back(), kCmdReadIo);
}

TEST_F(ServerObject, TwoTextsForOneGatewayGiveTwoObjects) {
  auto sim = StartLoopbackSim();
  const std::string plain = sim->Address();
  const std::string written = plain + ":second";  // the same host and port, another text
  Reply a = client_->OpenComm(server_, plain, "1");
  Reply b = client_->OpenComm(server_, written, "1");
  ASSERT_TRUE(a.ok && b.ok) << a << " / " << b;
  const std::string commA = Client::CommOf(a), commB = Client::CommOf(b);
  EXPECT_NE(commA, commB);
  const auto requests = sim->Requests();
  ASSERT_GE(requests.size(), 2u);
  // The first request belongs to the first open and the last to the second; different source ports
  // mean the objects do not share a socket.
  EXPECT_NE(requests.front().senderPort, requests.back().senderPort) << "one socket each";

  sim->ClearRequests();
  ASSERT_TRUE(client_->Release(commA).ok);
  ASSERT_TRUE(WaitUntil([&] { return sim->RequestCount() >= 1; }, kDeadline));
  // Compared before the other object is used, since its read would add a code to the list.
  EXPECT_EQ(sim->Codes(), Codes{kCmdStop});
  EXPECT_TRUE(client_->Comm(commB, "UpdateReadCache").ok);
}

TEST_F(ServerObject, AllocationTextComesFromTheGateway) {
  struct Case {
    uint16_t points;
    // The expected length is points / 32, rounded down: 512 gives 16 characters, 100 gives 3 and
    // 16 gives none. The text passed in has 16 characters in each case, so the difference comes
    // from the gateway's point count.
    std::string back;
  } cases[] = {{512, "0100000000000000"}, {256, "01000000"}, {128, "0100"}, {100, "010"}, {16, ""}};
  for (const Case& c : cases) {
    sim::SimConfig config;
    config.points = c.points;
    auto sim = StartLoopbackSim(config);
    Reply r = client_->OpenComm(server_, sim->Address(), "0100000000000000");
    ASSERT_TRUE(r.ok) << r;
    std::string allocation;
    const std::string comm = Client::CommOf(r, &allocation);
    EXPECT_EQ(allocation, c.back) << c.points << " points";
    // The 1 stands second in the text and sets bit 1, hence 0x0002. The word is the same for each
    // point count, even where the text that comes back is empty.
    EXPECT_EQ(sim->Allocation(), 0x0002) << "the text became the word";
    ASSERT_TRUE(client_->Release(comm).ok);
  }
}

// Walks through the failures in the order an open meets them: arguments, address, each command of
// the sequence, then the two queries after it. A case lists the codes the gateway must have seen
// up to the failure.
TEST_F(ServerObject, EveryFailedOpenReleasesItsObject) {
  struct Case {
    const char* what;
    // Decides which path the open takes: a gateway not yet running gets SetIoAllocation and Start,
    // a running one goes from GetIoCount straight to the queries after the open.
    bool running;
    std::vector<sim::Fault> faults;
    std::string address;  // "" for the simulator's
    std::string allocation;
    std::string description;
    Codes sent;  // Stop last wherever the socket was opened
  };
  auto drop = [](int code) { return MakeFault(sim::FaultKind::kDrop, code); };
  // A delay of 0 changes nothing but uses up one matching request. Put before a drop for the same
  // code, it lets the first GetIoCount through and makes the second one fail.
  auto pass = [](int code) { return MakeFault(sim::FaultKind::kDelay, code, 0); };
  const std::string timeout = "Failed Failed received response packet Rcv=0 bytes";
  const Case cases[] = {
      {"empty allocation", false, {}, "", "", "Failed Length mast be 1-16characters.", {}},
      {"17 characters", false, {}, "", std::string(17, '1'), "Failed Length mast be 1-16characters.", {}},
      {"address of 256 characters", false, {}, "127.0.0.1:" + std::string(246, '1'), "1",
       "Failed Address text longer than 255 characters.", {}},
      {"address that does not fit with the port", false, {}, "127.0.0." + std::string(242, '1'), "1",
       "Failed Address text too long: 256 characters, at most 255.", {}},
      {"GetStatus", false, {drop(kCmdGetStatus)}, "", "1", "Failed Open:GetStatus is failed=-1.",
       {kCmdGetStatus, kCmdStop}},
      {"GetIoCount in the sequence", false, {drop(kCmdGetIoCount)}, "", "1", "Failed Open:GetIoCount is failed=-1.",
       {kCmdGetStatus, kCmdGetIoCount, kCmdStop}},
      {"SetIoAllocation", false, {drop(kCmdSetIoAllocation)}, "", "1", "Failed Open:SetIoAllocation is failed=-1.",
       {kCmdGetStatus, kCmdGetIoCount, kCmdSetIoAllocation, kCmdStop}},
      {"Start", false, {drop(kCmdStart)}, "", "1", "Failed Open:Start is failed=-1.",
       {kCmdGetStatus, kCmdGetIoCount, kCmdSetIoAllocation, kCmdStart, kCmdStop}},
      {"GetIoCount after the open", true, {pass(kCmdGetIoCount), drop(kCmdGetIoCount)}, "", "1", timeout,
       {kCmdGetStatus, kCmdGetIoCount, kCmdGetIoCount, kCmdStop}},
      {"GetIoAllocation", true, {drop(kCmdGetIoAllocation)}, "", "1", timeout,
       {kCmdGetStatus, kCmdGetIoCount, kCmdGetIoCount, kCmdGetIoAllocation, kCmdStop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimConfig config;
    config.running = c.running;
    auto sim = StartLoopbackSim(config);
    // Added before the open, as the faults must be in place when its first command arrives.
    for (const sim::Fault& f : c.faults) sim->AddFault(f);
    const std::string address = c.address.empty() ? sim->Address() : c.address;
    // The short time-out of 300 keeps the cases with dropped answers quick.
    Reply r = client_->OpenComm(server_, address, c.allocation, 300);
    EXPECT_EQ(r.errorName, kException);
    EXPECT_EQ(r.description, c.description);
    EXPECT_EQ(r.source, "Tembrel.VekIoComm.1") << "the failing member's report";
    // A Stop whose answer a loaded machine makes late is tried again: the
    // final release's Stop takes up to three tries.
    Codes sent = sim->Codes();
    while (sent.size() >= 2 && sent.back() == kCmdStop && sent[sent.size() - 2] == kCmdStop) sent.pop_back();
    // The loop above leaves one Stop at the end: GetStatus, Stop, Stop, Stop becomes GetStatus,
    // Stop. The list is read right after the reply, without waiting.
    EXPECT_EQ(sent, c.sent) << "the release runs before the reply is sent";

    // Nothing was left in the registry: the same text opens anew.
    if (c.address.empty()) {
      // A fault still pending would hit the second open, which has to succeed.
      sim->ClearFaults();
      sim->ClearRequests();
      // Uses a valid allocation, since some cases failed because of theirs.
      Reply again = client_->OpenComm(server_, address, "1", 300);
      ASSERT_TRUE(again.ok) << again;
      EXPECT_EQ(sim->Codes().front(), kCmdGetStatus);
      ASSERT_TRUE(client_->Release(Client::CommOf(again)).ok);
    }
  }
}

TEST_F(ServerObject, LastReleaseStopsTheGatewayAndTheNextOpenCommStartsAnew) {
  auto sim = StartLoopbackSim();
  Reply r = client_->OpenComm(server_, sim->Address(), "1");
  ASSERT_TRUE(r.ok) << r;
  const std::string comm = Client::CommOf(r);
  // The caller now holds two references, so the first release below must not end the object.
  ASSERT_TRUE(client_->Call(comm, kIUnknown, "AddRef").ok);
  sim->ClearRequests();

  ASSERT_TRUE(client_->Release(comm).ok);  // one reference left
  EXPECT_EQ(sim->RequestCount(), 0u);
  Reply last = client_->Release(comm);
  ASSERT_TRUE(last.ok) << last;
  EXPECT_EQ(last.Get<uint32_t>(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return sim->RequestCount() >= 1; }, kDeadline));
  // The object itself is gone, hence UnknownObject; a live object the caller has no reference to
  // would answer AccessDenied.
  EXPECT_EQ(client_->Comm(comm, "UpdateReadCache").errorName, "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_EQ(sim->Codes(), Codes{kCmdStop}) << "Stop once";

  sim->ClearRequests();
  Reply again = client_->OpenComm(server_, sim->Address(), "1");
  ASSERT_TRUE(again.ok) << again;
  EXPECT_NE(Client::CommOf(again), comm) << "numbers are never reused";
  EXPECT_EQ(sim->Codes().front(), kCmdGetStatus);
}

TEST_F(ServerObject, TwoOpenCommCallsForOneNewTextEndWithOneObject) {
  auto sim = StartLoopbackSim();
  // The first GetStatus answers late, so the second call comes during the open.
  sim->AddFault(MakeFault(sim::FaultKind::kDelay, kCmdGetStatus, 200));
  auto other = NewClient();
  const std::string otherServer = other->Create(kServerClass);
  auto a = client_->SendOpenComm(server_, sim->Address(), "1", 1000);
  // Once the first GetStatus has arrived, its answer is held for 200 ms, well under the time-out
  // of 1000. The second call is sent in that window, while the first open is still under way.
  ASSERT_TRUE(sim->WaitForRequests(1, kDeadline));
  // The allocation differs from the first call's, so the text in the reply tells which call it
  // belongs to.
  auto b = other->SendOpenComm(otherServer, sim->Address(), "0110", 1000);
  Reply ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok && rb.ok) << ra << " / " << rb;
  std::string allocationB;
  EXPECT_EQ(Client::CommOf(ra), Client::CommOf(rb, &allocationB));
  EXPECT_EQ(allocationB, "0110") << "the waiting call shares: its argument comes back as passed";
  size_t statusRequests = 0;
  // Each comparison adds 1 or 0, which counts the GetStatus requests. A second open sequence would
  // make it 2.
  for (uint8_t code : sim->Codes()) statusRequests += code == kCmdGetStatus;
  EXPECT_EQ(statusRequests, 1u) << "one open sequence";
}

// Opens an object made through its class with the same address text that OpenComm then gets. A
// different path shows that OpenComm did not find the direct object, although it was open already.
TEST_F(ServerObject, ACommObjectMadeByItsClassIsNeverShared) {
  auto sim = StartLoopbackSim();
  const std::string direct = client_->Create(kCommClass);
  Reply open = client_->Comm(direct, "Open", [&](sdbus::MethodCall& c) { c << sim->Address() << "1" << 500; });
  ASSERT_TRUE(open.ok) << open;
  Reply r = client_->OpenComm(server_, sim->Address(), "1");
  ASSERT_TRUE(r.ok) << r;
  EXPECT_NE(Client::CommOf(r), direct);
}

}  // namespace
}  // namespace tembrel::test

#include "contract_xml.h"
#include "member_table.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

// What a live object answers to Introspect: the contract's interfaces in the
// fixed order, each with the contract's members and signatures.
std::vector<XmlInterface> Introspect(Client& client, const std::string& path) {
  Reply r = client.Call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
  EXPECT_TRUE(r.ok) << r;
  // A function that returns a value cannot use ASSERT, so it leaves by hand. The empty list then
  // fails the comparison of names in ExpectContract too.
  if (!r.ok) return {};
  std::vector<XmlInterface> ours;
  // Keeps the interfaces whose name starts with the bus name and a dot; standard ones such as
  // Introspectable are dropped, as they are not part of the contract.
  for (auto& i : ParseIntrospection(r.Get<std::string>()))
    if (i.name.rfind(std::string(contract::kBusName) + ".", 0) == 0) ours.push_back(i);
  return ours;
}

void ExpectContract(const std::vector<XmlInterface>& live, const std::vector<std::string>& order) {
  const auto contract = ContractInterfaces();
  std::vector<std::string> names;
  for (const auto& i : live) names.push_back(i.name);
  // Comparing the lists as vectors checks the order as well as the presence of each interface.
  EXPECT_EQ(names, order);
  for (const auto& i : live) {
    auto c = std::find_if(contract.begin(), contract.end(), [&](const auto& x) { return x.name == i.name; });
    // Must stop here when the name is unknown, because c is dereferenced next. ASSERT leaves this
    // function but not the test that called it.
    ASSERT_NE(c, contract.end()) << i.name;
    // Maps keyed by member name make the order of members irrelevant, while a missing, extra or
    // changed member still makes them differ.
    std::map<std::string, std::string> want, got;
    // The arrow keeps the two directions apart: a string in and a boolean out gives "s->b", both
    // as inputs "sb->".
    for (const auto& m : c->members) want[m.name] = m.Signature("in") + "->" + m.Signature("out");
    for (const auto& m : i.members) got[m.name] = m.Signature("in") + "->" + m.Signature("out");
    EXPECT_EQ(got, want) << i.name;
  }
}

// Asks three live objects: the server class's factory, the fixture's server object and a comm
// object from OpenComm.
TEST_F(ServerObject, ObjectsAnswerIntrospectWithTheContract) {
  auto sim = StartLoopbackSim();
  Reply r = client_->OpenComm(server_, sim->Address(), "1");
  ASSERT_TRUE(r.ok) << r;
  ExpectContract(Introspect(*client_, kServerClass), {iface::kClassFactory});
  ExpectContract(Introspect(*client_, server_), {ServerInstanceInterfaces().begin(), ServerInstanceInterfaces().end()});
  ExpectContract(Introspect(*client_, Client::CommOf(r)),
                 {CommInstanceInterfaces().begin(), CommInstanceInterfaces().end()});
}

}  // namespace
}  // namespace tembrel::test
