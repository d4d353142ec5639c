// Counts and maps of the registered and the abnormal terminal IDs.
#include <gtest/gtest.h>

#include <vector>

#include "sim_connection.h"

namespace tembrel {
namespace {

TEST(IdReports, CountsAndMaps) {
  test::SimConnection s({.running = true, .ids = {0, 1, 511}, .abnormal = {0, 2, 15}});
  ASSERT_EQ(s.Open(), 0);
  uint16_t count = 0;
  ASSERT_EQ(s.connection->GetIdCount(&count), 0);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(s.connection->GetAbnormalIdCount(&count), 0);
  EXPECT_EQ(count, 3);

  uint8_t map[64] = {};
  ASSERT_EQ(s.connection->DumpAbnormalId(map), 0);
  EXPECT_EQ(map[0], 0x05);
  EXPECT_EQ(map[1], 0x80);
  for (int i = 2; i < 64; ++i) EXPECT_EQ(map[i], 0) << i;
  uint8_t ids[64] = {};
  ASSERT_EQ(s.connection->DumpId(ids), 0);
  EXPECT_EQ(ids[0], 0x03);
  EXPECT_EQ(ids[63], 0x80);
  EXPECT_EQ(s.sim->Codes(), (std::vector<uint8_t>{0x16, 0x18, 0x19, 0x17}));
}

TEST(IdReports, ShortLongAndFailingAnswers) {
  test::SimConnection s({.running = true});
  ASSERT_EQ(s.Open(50), 0);
  // Two data bytes: the rest of the zeroed map stays 0.
  s.sim->OverrideData(0x19, {0x05, 0x80});
  uint8_t map[64] = {};
  ASSERT_EQ(s.connection->DumpAbnormalId(map), 0);
  EXPECT_EQ(map[0], 0x05);
  EXPECT_EQ(map[2], 0x00);
  // 64 bytes of 0xFF mark every ID.
  s.sim->OverrideData(0x17, std::vector<uint8_t>(64, 0xFF));
  uint8_t all[64] = {};
  ASSERT_EQ(s.connection->DumpId(all), 0);
  for (uint8_t b : all) EXPECT_EQ(b, 0xFF);
  // A map longer than 64 bytes is refused.
  s.sim->OverrideData(0x17, std::vector<uint8_t>(65, 0xFF));
  uint8_t guarded[80] = {};
  EXPECT_EQ(s.connection->DumpId(guarded), -1);
  EXPECT_EQ(guarded[64], 0);
  EXPECT_FALSE(s.connection->LastErrorText().empty());
  // No data: a count of 0. A failing count leaves the output as it was.
  s.sim->OverrideData(0x16, {});
  uint16_t count = 5;
  ASSERT_EQ(s.connection->GetIdCount(&count), 0);
  EXPECT_EQ(count, 0);
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, 0x18));
  count = 5;
  EXPECT_EQ(s.connection->GetAbnormalIdCount(&count), -1);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(s.Error(), "Failed received response packet Rcv=0 bytes");
  // The reports do not run the recovery rule.
  s.sim->ClearRequests();
  ASSERT_EQ(s.connection->GetAbnormalIdCount(&count), 0);
  EXPECT_EQ(s.sim->Codes(), (std::vector<uint8_t>{0x18}));
}

}  // namespace
}  // namespace tembrel
