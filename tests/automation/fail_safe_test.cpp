// The fail-safe as a unit: arming and who may, the lease, each way of
// tripping, latch and exclusive, and the writes refused meanwhile.
#include "fail_safe.h"

#include <gtest/gtest.h>

#include <array>

namespace tembrel {
namespace {

using std::chrono::milliseconds;
using Image = std::array<uint8_t, FailSafe::kImageBytes>;

// Point p is bit p % 8 of byte p / 8. Point 33 is thus 0x02 in byte 4, and points 32 to 34
// together are 0x07 in the same byte.
Image Bits(std::initializer_list<int> points) {
  Image image{};
  for (int p : points) image[p / 8] |= uint8_t(1u << (p % 8));
  return image;
}

// A fail-safe armed by ":1.1" at t0. The tests pass every later time as an offset from t0 instead
// of sleeping, so expiry is exact to the millisecond. With the default lease of 100 ms it is due
// at t0 + 100.
struct Armed {
  FailSafe safe;
  FailSafe::Clock::time_point t0 = FailSafe::Clock::now();
  Image values = Bits({33});
  Image mask = Bits({32, 33, 34});
  explicit Armed(uint32_t flags = 0, uint32_t leaseMs = 100) {
    EXPECT_TRUE(safe.Arm(":1.1", leaseMs, values, mask, flags, t0).ok);
  }
};

TEST(FailSafe, ArmRefusesBadLeasesFlagsAndAnotherOwner) {
  struct Case {
    uint32_t lease;
    uint32_t flags;
    const char* why;
  } cases[] = {
      {9, 0, "Failed lease of 9 ms: it must be 10 to 60000 ms."},
      {60001, 0, "Failed lease of 60001 ms: it must be 10 to 60000 ms."},
      {100, 4, "Failed unknown flags 0x4: only latch (1) and exclusive (2)."},
  };
  for (const Case& c : cases) {
    FailSafe safe;
    const FailSafe::Outcome out = safe.Arm(":1.1", c.lease, Image{}, Image{}, c.flags, FailSafe::Clock::now());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.why, c.why);
    EXPECT_FALSE(safe.Armed());
  }
  Armed a;
  const FailSafe::Outcome other = a.safe.Arm(":1.2", 100, Image{}, Image{}, 0, a.t0);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.why, "Failed the outputs are owned by :1.1.");
  EXPECT_TRUE(a.safe.Arm(":1.1", 500, a.values, a.mask, FailSafe::kLatch, a.t0).ok) << "the owner re-arms";
  EXPECT_EQ(a.safe.Read(a.t0).leaseMs, 500u);
  EXPECT_FALSE(a.safe.Kick(":1.2", a.t0).ok);
  EXPECT_FALSE(a.safe.Disarm(":1.2").ok);
}

TEST(FailSafe, TheLeaseTripsOnceUnlessRenewedInTime) {
  Armed a;
  EXPECT_FALSE(a.safe.CheckLease(a.t0 + milliseconds(99)));
  // The kick at 90 moves the expiry from 100 to 190, and the renewal at 180 moves it to 280. The
  // lease is good at 279 and expired at exactly 280.
  EXPECT_TRUE(a.safe.Kick(":1.1", a.t0 + milliseconds(90)).ok);
  EXPECT_TRUE(a.safe.Renew(":1.1", a.t0 + milliseconds(180)) == false) << "a write renews; nothing to clear";
  // Had this counted, the lease would run to 500 and the check at 280 would not trip. The clock is
  // a parameter, so the later checks may use earlier times.
  EXPECT_FALSE(a.safe.Renew(":1.2", a.t0 + milliseconds(400))) << "another's write renews nothing";
  EXPECT_FALSE(a.safe.CheckLease(a.t0 + milliseconds(279)));
  EXPECT_TRUE(a.safe.CheckLease(a.t0 + milliseconds(280)));
  EXPECT_FALSE(a.safe.CheckLease(a.t0 + milliseconds(900))) << "one trip, not one per check";
  FailSafe::State s = a.safe.Read(a.t0 + milliseconds(900));
  EXPECT_TRUE(s.tripped);
  EXPECT_EQ(s.trips, 1u);
  EXPECT_EQ(s.reason, "lease expired");
  EXPECT_EQ(s.owner, ":1.1") << "a hung owner stays the owner";
  // A trip leaves the safe write pending until SafeWritten reports it done. Being tripped and
  // having the write outstanding are separate states: the first stays after the second ends.
  EXPECT_TRUE(a.safe.SafeWritePending());
  a.safe.SafeWritten();
  EXPECT_FALSE(a.safe.SafeWritePending());
  // Without latch the owner's next renewal ends it.
  EXPECT_TRUE(a.safe.Kick(":1.1", a.t0 + milliseconds(950)).cleared);
  EXPECT_FALSE(a.safe.Tripped());
}

TEST(FailSafe, LatchHoldsUntilClearOrANewArm) {
  Armed a(FailSafe::kLatch);
  ASSERT_TRUE(a.safe.CheckLease(a.t0 + milliseconds(100)));
  EXPECT_FALSE(a.safe.Kick(":1.1", a.t0 + milliseconds(110)).cleared);
  EXPECT_TRUE(a.safe.Tripped());
  EXPECT_FALSE(a.safe.Clear(":1.2", a.t0).ok) << "only the owner while there is one";
  // Clear also starts a new lease: from 120 it runs to 220, where the next check trips again.
  EXPECT_TRUE(a.safe.Clear(":1.1", a.t0 + milliseconds(120)).cleared);
  ASSERT_TRUE(a.safe.CheckLease(a.t0 + milliseconds(220)));
  // Arming again as the owner ends a latched trip too, and the outcome reports it as cleared.
  EXPECT_TRUE(a.safe.Arm(":1.1", 100, a.values, a.mask, FailSafe::kLatch, a.t0 + milliseconds(230)).cleared);
}

TEST(FailSafe, AnOwnerThatGoesTripsAndAnybodyMayClear) {
  for (const char* reason : {FailSafe::kOwnerLeft, FailSafe::kOwnerReleased}) {
    Armed a(FailSafe::kLatch | FailSafe::kExclusive);
    EXPECT_FALSE(a.safe.OwnerGone(":1.2", reason, a.t0)) << "not the owner";
    EXPECT_TRUE(a.safe.OwnerGone(":1.1", reason, a.t0));
    FailSafe::State s = a.safe.Read(a.t0);
    EXPECT_EQ(s.owner, "");
    EXPECT_EQ(s.reason, reason);
    EXPECT_FALSE(a.safe.LeaseDue()) << "no lease without an owner";
    // With the owner gone even a caller that never armed may clear, although latch and exclusive
    // were both set.
    EXPECT_TRUE(a.safe.Clear(":1.7", a.t0).cleared);
  }
  Armed disarmed;
  EXPECT_TRUE(disarmed.safe.Disarm(":1.1").ok);
  EXPECT_FALSE(disarmed.safe.OwnerGone(":1.1", FailSafe::kOwnerLeft, disarmed.t0)) << "disarmed: no trip";
  // Once disarmed there is nothing to protect, so neither a departing owner nor a direct Trip has
  // an effect.
  EXPECT_FALSE(disarmed.safe.Trip(FailSafe::kServiceStopping, disarmed.t0));
}

TEST(FailSafe, WritesRefusedToOthersWhileExclusiveAndToAllOnSafePoints) {
  Armed exclusive(FailSafe::kExclusive);
  // Point 40 is outside the safe mask of 32 to 34, and nothing has tripped: the exclusive flag
  // alone refuses it.
  EXPECT_EQ(exclusive.safe.RefuseWrite(":1.2", Bits({40})).value_or(""), "Failed the outputs are owned by :1.1.");
  EXPECT_FALSE(exclusive.safe.RefuseWrite(":1.1", Bits({40})));
  EXPECT_FALSE(exclusive.safe.RefuseWrite(":1.2", Image{})) << "a zero mask writes nothing";

  Armed shared;
  EXPECT_FALSE(shared.safe.RefuseWrite(":1.2", Bits({32}))) << "not exclusive: others write";
  ASSERT_TRUE(shared.safe.Trip(FailSafe::kServiceStopping, shared.t0));
  // While tripped even the owner is refused, here for point 34, which is in the mask. Point 35
  // just beside it stays writable for others.
  EXPECT_EQ(shared.safe.RefuseWrite(":1.1", Bits({34})).value_or(""),
            "Failed the outputs are in their safe state (service stopping).");
  EXPECT_FALSE(shared.safe.RefuseWrite(":1.2", Bits({35}))) << "points outside the safe mask";
  uint8_t values[64], mask[64];
  shared.safe.SafeImage(values, mask);
  EXPECT_EQ(values[4], 0x02);
  EXPECT_EQ(mask[4], 0x07);
}

}  // namespace
}  // namespace tembrel
