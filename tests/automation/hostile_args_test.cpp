// Every member against arguments a well-behaved client never sends: wrong
// signatures, texts of a megabyte, extreme integers, calls that expect no
// reply. Each gets an error reply (or its normal one), and the server keeps
// serving.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "automation_fixture.h"
#include "member_table.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// 2^20 characters, far beyond the 255 allowed for an address.
const std::string kMegabyte(1 << 20, '1');

// Walks the member table and calls each method on every object that should offer it. The simulator
// is created as a member, before SetUp opens it, and comm_ is the object most calls go to.
class HostileArgs : public OnBus {
 protected:
  void SetUp() override {
    Reply r = client_->OpenComm(server_, sim_->Address(), "1");
    ASSERT_TRUE(r.ok) << r;
    comm_ = Client::CommOf(r);
  }

  // The objects a member is called on.
  std::vector<std::string> Targets(const MemberSpec& m) const {
    // The factory interface is tried on both class objects. Interfaces named in none of these
    // lines are taken to be common to the server and comm objects, and are tried on both.
    if (std::strcmp(m.interface, iface::kClassFactory) == 0) return {kServerClass, kCommClass};
    if (std::strcmp(m.interface, iface::kVekIoServer) == 0) return {server_};
    if (std::strcmp(m.interface, iface::kVekIoComm) == 0 || std::strcmp(m.interface, iface::kImage) == 0)
      return {comm_};
    if (std::strcmp(m.interface, iface::kManager) == 0) return {contract::kRootPath};
    return {server_, comm_};
  }

  // The check runs once for each method and target path, with both in the trace of a failure. A
  // return or a failed ASSERT inside the check leaves only that one call, and the walk goes on.
  template <typename Check>
  void ForEveryMethod(Check check) {
    for (const MemberSpec& m : MemberTable()) {
      if (m.signal) continue;
      for (const std::string& path : Targets(m)) {
        SCOPED_TRACE(path + " " + m.name);
        check(m, path);
      }
    }
  }

  // One call on the server object and one read through the comm object, so both the service and
  // the open connection are shown to have survived.
  void ExpectStillServing() {
    EXPECT_TRUE(client_->Call(server_, kIServer, "get_Version").ok);
    Reply r = client_->Comm(comm_, "UpdateReadCache");
    EXPECT_TRUE(r.ok) << r;
  }

  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim();
  std::string comm_;
};

// Each argument's type swapped for another.
std::string Swapped(const std::string& signature) {
  std::string out;
  // A text becomes an integer and anything else a text: "si" turns into "is". It goes character by
  // character, so "ay" becomes "ss", which is still a valid signature.
  for (char t : signature) out += t == 's' ? 'i' : 's';
  return out;
}

TEST_F(HostileArgs, WrongSignaturesAreInvalidArgs) {
  ForEveryMethod([&](const MemberSpec& m, const std::string& path) {
    // The wrong forms are one argument too many, swapped types, no arguments at all, and the first
    // character missing.
    std::vector<std::string> wrong = {m.inSignature + "i", Swapped(m.inSignature)};
    if (!m.inSignature.empty()) wrong.push_back("");
    if (m.inSignature.size() > 1) wrong.push_back(m.inSignature.substr(1));
    for (const std::string& signature : wrong) {
      // A method without arguments swaps to the same empty signature, which would be a correct
      // call.
      if (signature == m.inSignature) continue;
      Reply r = client_->Call(path, m.interface, m.name, ArgsFor(signature));
      EXPECT_EQ(r.errorName, kInvalidArgs) << "sent (" << signature << "): " << r;
    }
  });
  ExpectStillServing();
}

TEST_F(HostileArgs, MegabyteTextsGetAReply) {
  ArgMaker big;
  big.text = [] { return kMegabyte; };
  ForEveryMethod([&](const MemberSpec& m, const std::string& path) {
    if (m.inSignature.find('s') == std::string::npos) return;
    Reply r = client_->Call(path, m.interface, m.name, ArgsFor(m.inSignature, big));
    // A missing reply can show in two ways, as the client's own "(no reply)" or as the bus error
    // NoReply. Any other result, an error included, counts as an answer.
    EXPECT_NE(r.errorName, "(no reply)");
    EXPECT_NE(r.errorName, "org.freedesktop.DBus.Error.NoReply");
    if (m.member == Member::SetIoAllocation) {
      EXPECT_EQ(r.description, "Failed Length Less than 16 characters.");
    }
    if (m.member == Member::OpenComm) {
      EXPECT_EQ(r.description, "Failed Address text longer than 255 characters.");
    }
    // A text that names no interface is an ordinary question with the answer false, not an error.
    if (m.member == Member::QueryInterface || m.member == Member::InterfaceSupportsErrorInfo) {
      ASSERT_TRUE(r.ok) << r;
      EXPECT_FALSE(r.Get<bool>());
    }
  });
  // An object without a connection refuses the address before it keeps it.
  const std::string fresh = client_->Create(kCommClass);
  Reply open = client_->Comm(fresh, "Open", [](sdbus::MethodCall& c) { c << kMegabyte << kMegabyte << 500; });
  EXPECT_EQ(open.description, "Failed Address text longer than 255 characters.");
  ExpectStillServing();
}

TEST_F(HostileArgs, ExtremeIntegersGetAReply) {
  for (bool low : {true, false}) {
    ArgMaker extreme;
    // Both integer types are driven to the same end of their range at once, first the lowest
    // values and then the highest.
    extreme.n = low ? INT16_MIN : INT16_MAX;
    extreme.i = low ? INT32_MIN : INT32_MAX;
    // Texts are the simulator's address: an open never goes anywhere else.
    extreme.text = [this] { return sim_->Address(); };
    ForEveryMethod([&](const MemberSpec& m, const std::string& path) {
      if (m.inSignature.find_first_of("ni") == std::string::npos) return;
      Reply r = client_->Call(path, m.interface, m.name, ArgsFor(m.inSignature, extreme));
      EXPECT_NE(r.errorName, "(no reply)");
      // The types are right here and only the values are out of range, so the error is the
      // member's own exception and not InvalidArgs.
      if (m.member == Member::get_Value || m.member == Member::put_Value || m.member == Member::get_bValue ||
          m.member == Member::put_bValue) {
        EXPECT_EQ(r.errorName, kException) << r;
      }
    });
  }
  // The extremes went to every member that takes an integer. A normal count has to be accepted
  // after them, before the final read.
  Reply r = client_->Comm(comm_, "SetIoCount", [](sdbus::MethodCall& c) { c << int32_t(512); });
  EXPECT_TRUE(r.ok) << r;
  ExpectStillServing();
}

TEST_F(HostileArgs, CallsThatExpectNoReply) {
  for (const char* member : {"UpdateReadCache", "DumpId", "Close"}) {
    // The flag tells the service to send no answer, so the outcome of these calls is not looked
    // at. The check is that the server still serves afterwards.
    auto call = [&](sdbus::MethodCall& c) { c.dontExpectReply(); };
    client_->Send(comm_, kIComm, member, call, std::chrono::milliseconds(100));
  }
  client_->Send(kCommClass, kFactory, "CreateInstance", [](sdbus::MethodCall& c) { c.dontExpectReply(); },
                std::chrono::milliseconds(100));
  ExpectStillServing();
}

}  // namespace
}  // namespace tembrel::test
