// References counted per caller: admission by reference, AddRef and Release
// on the caller's own count, a caller that leaves losing everything, the cap
// on objects per caller; QueryInterface and ISupportErrorInfo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "automation_fixture.h"
#include "gateway_commands.h"
#include "member_table.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

// Runs clients against a server on a test bus, with a simulated gateway on loopback, and checks
// that use of an object depends on the references the calling client itself holds. A test usually
// opens a comm object with one client, then tries the same path from a second connection or
// process. Replies show what the caller is told; the simulator's request list shows what reached
// the gateway. That list is cleared after the set-up opens, so that later checks see just the
// requests caused by the step under test.
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

class References : public OnBus {
 protected:
  // gtest builds a new fixture object per test, so each test starts with its own simulator and an
  // empty request list.
  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim();
};

TEST_F(References, ACallerWithoutAReferenceIsDeniedEveryMember) {
  Reply opened = client_->OpenComm(server_, sim_->Address(), "1");
  ASSERT_TRUE(opened.ok) << opened;
  const std::string comm = Client::CommOf(opened);
  sim_->ClearRequests();

  // A second connection is a second caller to the server. It knows the valid paths but was never
  // given a reference to them.
  auto stranger = NewClient();
  int checked = 0;
  for (const MemberSpec& m : MemberTable()) {
    // The server-wide view needs no reference.
    if (m.signal || std::strcmp(m.interface, iface::kClassFactory) == 0 ||
        std::strcmp(m.interface, iface::kManager) == 0)
      continue;
    const bool onServer = std::strcmp(m.interface, iface::kVekIoServer) == 0;
    const bool onComm =
        std::strcmp(m.interface, iface::kVekIoComm) == 0 || std::strcmp(m.interface, iface::kImage) == 0;
    // The server's interface exists on one path, the comm and image interfaces on the other. What
    // is left, such as AddRef or QueryInterface, belongs to both objects and is tried at both.
    std::vector<std::string> targets;
    if (!onComm) targets.push_back(server_);
    if (!onServer) targets.push_back(comm);
    for (const std::string& path : targets) {
      // The arguments match the member's signature, so a refusal cannot come from a malformed
      // call.
      Reply r = stranger->Call(path, m.interface, m.name, ArgsFor(m.inSignature));
      EXPECT_EQ(r.errorName, kAccessDenied) << path << " " << m.name << ": " << r;
      ++checked;
    }
  }
  // Guards against a loop that skips members unnoticed: 42 calls are expected. The term 2 * 4
  // stands for the four members both objects share, each tried at two paths. A member added to the
  // table changes this sum.
  EXPECT_EQ(checked, 2 + 20 + 2 * 4 + 12);
  EXPECT_EQ(sim_->RequestCount(), 0u) << "nothing reached the gateway";
  // The owner's references are untouched.
  EXPECT_TRUE(client_->Comm(comm, "UpdateReadCache").ok);
}

// A text the bus carries but the server's bus library cannot read (a Unicode
// noncharacter; dbus-send's library sends it, ours would refuse to): a caller
// without a reference is denied before its arguments are read.
TEST_F(References, ACallerWithoutAReferenceIsDeniedBeforeItsArgumentsAreRead) {
  Reply opened = client_->OpenComm(server_, sim_->Address(), "1");
  ASSERT_TRUE(opened.ok) << opened;
  const std::string comm = Client::CommOf(opened);
  const std::string unreadable = "string:\xEF\xBF\xBE";  // U+FFFE
  struct Case {
    std::string path, member;
    std::vector<std::string> args;
  };
  // Each case is a member that takes a string, on either object, with the unreadable text as its
  // first argument. If the arguments were read first, the error would be another one.
  const std::vector<Case> cases = {
      {server_, std::string(kIServer) + ".OpenComm", {unreadable, "string:1", "int32:500"}},
      {server_, std::string(kIUnknown) + ".QueryInterface", {unreadable}},
      {comm, std::string(kIComm) + ".SetIoAllocation", {unreadable}},
      {comm, std::string(kIErrorInfo) + ".InterfaceSupportsErrorInfo", {unreadable}},
  };
  auto send = [&](const Case& c) {
    std::vector<std::string> argv = {"dbus-send", "--bus=" + bus_.Address(), "--print-reply",
                                     std::string("--dest=") + kBusName, c.path, c.member};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess dbusSend(argv, {}, {}, true);
    std::string out = dbusSend.ReadRest(kDeadline);
    dbusSend.WaitExit(kDeadline);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // dbus-send prints the error as text, so the name is looked for within its output and the
    // message after it is left open.
    EXPECT_THAT(send(c), ::testing::HasSubstr("Error org.freedesktop.DBus.Error.AccessDenied"));
  }
  EXPECT_TRUE(client_->Comm(comm, "UpdateReadCache").ok);
}

TEST_F(References, AddRefAndReleaseChangeOnlyTheCallersOwnCount) {
  Reply opened = client_->OpenComm(server_, sim_->Address(), "1");
  ASSERT_TRUE(opened.ok) << opened;
  const std::string comm = Client::CommOf(opened);
  // The open gave the first reference, AddRef the second.
  EXPECT_EQ(client_->Call(comm, kIUnknown, "AddRef").Get<uint32_t>(), 2u);

  auto other = NewClient();
  const std::string otherServer = other->Create(kServerClass);
  // The same address text leads to the object already open, so this client now holds one reference
  // to the path in comm.
  ASSERT_TRUE(other->OpenComm(otherServer, sim_->Address(), "1").ok);
  // The answer is the caller's own count: 0 here, although the first client still holds two.
  EXPECT_EQ(other->Release(comm).Get<uint32_t>(), 0u);
  EXPECT_EQ(other->Release(comm).errorName, kAccessDenied) << "its own count is spent";
  EXPECT_EQ(other->Comm(comm, "UpdateReadCache").errorName, kAccessDenied);

  sim_->ClearRequests();
  EXPECT_EQ(client_->Release(comm).Get<uint32_t>(), 1u);
  EXPECT_TRUE(client_->Comm(comm, "UpdateReadCache").ok);
  EXPECT_EQ(client_->Release(comm).Get<uint32_t>(), 0u);
  // The UpdateReadCache above ran after the list was cleared and sent a read, so back() has an
  // element even before the Stop arrives.
  ASSERT_TRUE(WaitUntil([&] { return sim_->Codes().back() == kCmdStop; }, kDeadline));
}

TEST_F(References, AKilledClientsObjectsAreReclaimed) {
  // The holder has to be a process of its own: it is killed outright and gets no chance to release
  // anything.
  ChildProcess holder({HOLDING_CLIENT_BIN, bus_.Address(), sim_->Address()});
  ASSERT_TRUE(holder.Started()) << holder.Error();
  const auto line = holder.ReadLine(kDeadline);
  // The holder's first line is the path of the object it opened; rfind with position 0 tests for a
  // prefix. Waiting for that line also means the open is over before the list is cleared.
  ASSERT_TRUE(line && line->rfind(std::string(contract::kVekIoCommPath) + "/", 0) == 0) << line.value_or("(nothing)");
  sim_->ClearRequests();

  ASSERT_TRUE(holder.Kill());
  ASSERT_TRUE(holder.WaitExit(kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() >= 1; }, kDeadline)) << "no Stop";
  EXPECT_EQ(sim_->Codes(), Codes{kCmdStop});

  // Its registry entry went too: the same text opens the gateway again.
  sim_->ClearRequests();
  Reply again = client_->OpenComm(server_, sim_->Address(), "1");
  ASSERT_TRUE(again.ok) << again;
  // A new path and a fresh GetStatus together show a new open, not a share of the dead client's
  // object.
  EXPECT_NE(Client::CommOf(again), *line);
  EXPECT_EQ(sim_->Codes().front(), kCmdGetStatus);
}

// The loop makes 255 objects, which with the fixture's own server object comes to 256, so the next
// one is over the cap.
TEST_F(References, ObjectsPerCallerAreCapped) {
  // The caller holds one VekIoServer object already; the default cap is 256.
  for (int i = 1; i < 256; ++i) ASSERT_FALSE(client_->Create(kServerClass).empty()) << i;
  // Called directly rather than through Create, because the error reply itself is checked.
  Reply refused = client_->Call(kServerClass, kFactory, "CreateInstance");
  EXPECT_EQ(refused.errorName, kException);
  EXPECT_EQ(refused.description, "Failed Too many objects for one caller: at most 256.");
  // OpenComm would make a comm object, so it meets the same cap; the count of 0 below shows it was
  // refused before a request was sent.
  Reply open = client_->OpenComm(server_, sim_->Address(), "1");
  EXPECT_EQ(open.description, "Failed Too many objects for one caller: at most 256.");
  EXPECT_EQ(sim_->RequestCount(), 0u);

  // Another caller is not held back, and a release makes room.
  auto other = NewClient();
  EXPECT_FALSE(other->Create(kCommClass).empty());
  // The fixture's object has number 1 and the loop made 2 to 256, so this path is the last one
  // made.
  const std::string last = std::string(contract::kVekIoServerPath) + "/256";
  ASSERT_TRUE(client_->Release(last).ok);
  EXPECT_TRUE(client_->OpenComm(server_, sim_->Address(), "1").ok);
}

TEST_F(References, QueryInterfaceAndErrorInfo) {
  const std::string comm = client_->Create(kCommClass);
  // A failed call is reported as a test failure and also yields false, so an error cannot pass
  // unnoticed where false is the expected answer.
  auto ask = [&](const std::string& path, const char* iface, const char* member, const std::string& name) {
    Reply r = client_->Call(path, iface, member, [&](sdbus::MethodCall& c) { c << name; });
    EXPECT_TRUE(r.ok) << r;
    return r.ok && r.Get<bool>();
  };
  for (const char* name : {iface::kVekIoComm, iface::kUnknown,
                           iface::kSupportErrorInfo, iface::kVekIoCommEvents,
                           "org.freedesktop.DBus.Introspectable"})
    EXPECT_TRUE(ask(comm, kIUnknown, "QueryInterface", name)) << name;
  for (const char* name : {iface::kVekIoServer, "IDispatch", ""})
    EXPECT_FALSE(ask(comm, kIUnknown, "QueryInterface", name)) << name;

  // The answer is narrower than QueryInterface's: each object says yes for its own main interface
  // and no for the other object's.
  EXPECT_TRUE(ask(comm, kIErrorInfo, "InterfaceSupportsErrorInfo", iface::kVekIoComm));
  EXPECT_FALSE(ask(comm, kIErrorInfo, "InterfaceSupportsErrorInfo", iface::kVekIoServer));
  EXPECT_FALSE(ask(comm, kIErrorInfo, "InterfaceSupportsErrorInfo", "IDispatch"));
  EXPECT_TRUE(ask(server_, kIErrorInfo, "InterfaceSupportsErrorInfo", iface::kVekIoServer));
  EXPECT_FALSE(ask(server_, kIErrorInfo, "InterfaceSupportsErrorInfo", iface::kVekIoComm));
}

}  // namespace
}  // namespace tembrel::test
