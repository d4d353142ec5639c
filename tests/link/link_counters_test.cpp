// The link's counters: each kind of failure counted once where it happened,
// requests as the gateway received them, and the round-trip percentiles.
#include "link_counters.h"

#include <gtest/gtest.h>

#include <vector>

#include "gateway_commands.h"
#include "sim_link.h"

namespace tembrel {
namespace {

TEST(LinkCounters, EachFaultIsCountedAsItsKind) {
  struct Case {
    sim::FaultKind fault;
    uint64_t timeouts;
    uint64_t rejected;
  } cases[] = {
      {sim::FaultKind::kDrop, 1, 0},        {sim::FaultKind::kWrongBcc, 0, 1},
      {sim::FaultKind::kWrongEcho, 0, 1},   {sim::FaultKind::kLyingLength, 0, 1},
      {sim::FaultKind::kShort, 0, 1},
  };
  for (const Case& c : cases) {
    test::SimLink s({}, 100);
    uint16_t status = 0;
    ASSERT_EQ(cmd::GetStatus(s.link, &status), 0);
    s.sim->AddFault(test::MakeFault(c.fault, kCmdGetStatus));
    EXPECT_EQ(cmd::GetStatus(s.link, &status), -1);
    ASSERT_EQ(cmd::GetStatus(s.link, &status), 0);
    const LinkCounters::Snapshot n = s.comm.Counters().Read();
    EXPECT_EQ(n.requests, s.sim->RequestCount()) << int(c.fault);
    EXPECT_EQ(n.requests, 3u);
    EXPECT_EQ(n.timeouts, c.timeouts) << int(c.fault);
    EXPECT_EQ(n.rejected, c.rejected) << int(c.fault);
    EXPECT_EQ(n.late, 0u) << "a unicast endpoint no longer listens for late answers";
    EXPECT_GT(n.rttMaxUs, 0u);
    EXPECT_LE(n.rttP50Us, n.rttP99Us);
    EXPECT_LE(n.rttP99Us, n.rttMaxUs);
  }
}

TEST(LinkCounters, PercentilesOverTheLastRoundTrips) {
  LinkCounters none;
  EXPECT_EQ(none.Read().rttMaxUs, 0u);

  LinkCounters counters;
  for (uint64_t us = 1000; us >= 1; --us) counters.RoundTrip(us);
  LinkCounters::Snapshot s = counters.Read();
  EXPECT_EQ(s.rttP50Us, 500u);
  EXPECT_EQ(s.rttP99Us, 990u);
  EXPECT_EQ(s.rttMaxUs, 1000u);
  // Only the last 1,024 count: the slow ones above are pushed out.
  for (int i = 0; i < LinkCounters::kRoundTrips; ++i) counters.RoundTrip(7);
  s = counters.Read();
  EXPECT_EQ(s.rttMaxUs, 7u);
  EXPECT_EQ(s.rttP50Us, 7u);
}

// Few samples, where the ranks coincide or lie next to each other, and a
// maximum above the 99th; in an order that is not sorted.
TEST(LinkCounters, PercentilesOfFewRoundTrips) {
  const struct {
    std::vector<uint64_t> us;
    uint64_t p50, p99, max;
  } cases[] = {
      {{42}, 42, 42, 42},
      {{9, 5}, 5, 9, 9},
      {{30, 10, 20}, 20, 30, 30},
      {{}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    LinkCounters counters;
    for (uint64_t us : c.us) counters.RoundTrip(us);
    const LinkCounters::Snapshot s = counters.Read();
    EXPECT_EQ(s.rttP50Us, c.p50) << c.us.size() << " samples";
    EXPECT_EQ(s.rttP99Us, c.p99) << c.us.size() << " samples";
    EXPECT_EQ(s.rttMaxUs, c.max) << c.us.size() << " samples";
  }
  LinkCounters counters;  // 1..101 with a stride: the 99th is 100, the maximum 101
  for (uint64_t i = 0; i < 101; ++i) counters.RoundTrip(i * 37 % 101 + 1);
  const LinkCounters::Snapshot s = counters.Read();
  EXPECT_EQ(s.rttP50Us, 51u);
  EXPECT_EQ(s.rttP99Us, 100u);
  EXPECT_EQ(s.rttMaxUs, 101u);
}

}  // namespace
}  // namespace tembrel
