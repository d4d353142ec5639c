// The server registers its members from a table; the table must be the
// contract XML's, in its order, so the two cannot drift apart.
#include "member_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "contract_xml.h"

namespace tembrel {
namespace {

using test::ContractInterfaces;

TEST(MemberTable, IsTheContractInItsOrder) {
  const auto interfaces = ContractInterfaces();
  ASSERT_FALSE(interfaces.empty());
  const auto& table = MemberTable();
  size_t row = 0;
  for (const auto& i : interfaces) {
    for (const auto& m : i.members) {
      SCOPED_TRACE(i.name + "." + m.name);
      ASSERT_LT(row, table.size()) << "missing from the table";
      const MemberSpec& t = table[row++];
      EXPECT_EQ(t.interface, i.name);
      EXPECT_EQ(t.name, m.name);
      EXPECT_EQ(t.signal, m.signal);
      // A signal's arguments are kept as the table's input side.
      EXPECT_EQ(t.inSignature, m.signal ? m.Signature("out") : m.Signature("in"));
      EXPECT_EQ(t.inNames, m.signal ? m.Names("out") : m.Names("in"));
      if (!m.signal) {
        EXPECT_EQ(t.outSignature, m.Signature("out"));
        EXPECT_EQ(t.outNames, m.Names("out"));
      }
    }
  }
  EXPECT_EQ(row, table.size()) << "the table has members the contract lacks";
}

TEST(MemberTable, InstanceInterfacesAreTheContractsInTheFixedOrder) {
  const auto interfaces = ContractInterfaces();
  auto declared = [&](const char* name) {
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
  };
  const std::vector<std::string> server(ServerInstanceInterfaces().begin(), ServerInstanceInterfaces().end());
  const std::vector<std::string> comm(CommInstanceInterfaces().begin(), CommInstanceInterfaces().end());
  EXPECT_EQ(server, (std::vector<std::string>{"io.qel.Tembrel1.IVekIoServer", "io.qel.Tembrel1.IUnknown",
                                              "io.qel.Tembrel1.ISupportErrorInfo",
                                              "io.qel.Tembrel1._IVekIoServerEvents"}));
  EXPECT_EQ(comm, (std::vector<std::string>{"io.qel.Tembrel1.IVekIoComm", "io.qel.Tembrel1.IUnknown",
                                            "io.qel.Tembrel1.ISupportErrorInfo",
                                            "io.qel.Tembrel1._IVekIoCommEvents", "io.qel.Tembrel1.Image"}));
  for (const auto& name : server) EXPECT_TRUE(declared(name.c_str())) << name;
  for (const auto& name : comm) EXPECT_TRUE(declared(name.c_str())) << name;
}

}  // namespace
}  // namespace tembrel
