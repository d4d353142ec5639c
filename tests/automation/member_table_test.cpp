// The server registers its members from a table generated from the contract
// XML; the table must be the XML's as an independent reading sees it, in its
// order, with its annotations.
#include "member_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "contract_xml.h"

namespace tembrel {
namespace {

using test::ContractInterfaces;

// Walks the contract's members and the generated table side by side, so a member that is missing,
// extra or out of place fails at its row. The second test fixes which interfaces the two kinds of
// instance carry, and in what order, and checks that the contract declares each of them.
TEST(MemberTable, IsTheContractInItsOrder) {
  const auto interfaces = ContractInterfaces();
  ASSERT_FALSE(interfaces.empty());
  const auto& table = MemberTable();
  size_t row = 0;
  for (const auto& i : interfaces) {
    for (const auto& m : i.members) {
      SCOPED_TRACE(i.name + "." + m.name);
      // ASSERT, not EXPECT: the next step indexes the table and must not run past its end.
      ASSERT_LT(row, table.size()) << "missing from the table";
      const MemberSpec& t = table[row++];
      EXPECT_EQ(t.interface, i.name);
      EXPECT_EQ(t.name, m.name);
      EXPECT_EQ(t.signal, m.signal);
      // A signal's arguments are kept as the table's input side.
      EXPECT_EQ(t.inSignature, m.signal ? m.Signature("out") : m.Signature("in"));
      EXPECT_EQ(t.inNames, m.signal ? m.Names("out") : m.Names("in"));
      // For a signal the out arguments were already compared above, so the table's output side is
      // left unchecked.
      if (!m.signal) {
        EXPECT_EQ(t.outSignature, m.Signature("out"));
        EXPECT_EQ(t.outNames, m.Names("out"));
      }
      // Gives an empty string when the member lacks the annotation.
      const auto annotation = [&](const std::string& name) {
        auto it = m.annotations.find(std::string(contract::kBusName) + "." + name);
        return it == m.annotations.end() ? std::string() : it->second;
      };
      // Without a DispId the table must hold -1; an annotation of "7" would have to give 7.
      EXPECT_EQ(t.dispId, annotation("DispId").empty() ? -1 : std::stoi(annotation("DispId")));
      EXPECT_EQ(t.hidden, annotation("Hidden") == "true");
      EXPECT_EQ(t.helpString, annotation("HelpString"));
    }
  }
  // Rows left over after the last contract member show up here.
  EXPECT_EQ(row, table.size()) << "the table has members the contract lacks";
}

TEST(MemberTable, InstanceInterfacesAreTheContractsInTheFixedOrder) {
  const auto interfaces = ContractInterfaces();
  auto declared = [&](const char* name) {
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
  };
  const std::vector<std::string> server(ServerInstanceInterfaces().begin(), ServerInstanceInterfaces().end());
  const std::vector<std::string> comm(CommInstanceInterfaces().begin(), CommInstanceInterfaces().end());
  const std::string ns = std::string(contract::kBusName) + ".";
  // Compared as whole vectors, so a changed order fails as well as a changed name.
  EXPECT_EQ(server, (std::vector<std::string>{ns + "IVekIoServer", ns + "IUnknown", ns + "ISupportErrorInfo",
                                              ns + "_IVekIoServerEvents"}));
  EXPECT_EQ(comm, (std::vector<std::string>{ns + "IVekIoComm", ns + "IUnknown", ns + "ISupportErrorInfo",
                                            ns + "_IVekIoCommEvents", ns + "Image"}));
  for (const auto& name : server) EXPECT_TRUE(declared(name.c_str())) << name;
  for (const auto& name : comm) EXPECT_TRUE(declared(name.c_str())) << name;
}

}  // namespace
}  // namespace tembrel
