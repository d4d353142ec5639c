// The scan engine as a unit: periods, schedule, back-off, change detection,
// signals per subscriber, the flow-control window; and the merge arguments.
#include "image_subscriptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vek_io_comm.h"

namespace tembrel {
namespace {

using Kind = ImageSubscriptions::Signal::Kind;
using Clock = ImageSubscriptions::Clock;
using std::chrono::milliseconds;

// Stands in for a refresh that worked. The sequence is handed in, so each test decides what the
// engine sees and can check that a signal carries that same number.
ImageRead Good(uint64_t sequence, int32_t state, std::vector<uint8_t> inputs) {
  ImageRead r;
  r.sequence = sequence;
  r.state = state;
  r.inputs = std::move(inputs);
  return r;
}

// A failed refresh carries only a sequence: state and inputs keep their defaults, and the error
// text goes to AfterScan separately. The tests pass the sequence of the last good scan, as in
// Good(5, ...) followed by Failed(5).
ImageRead Failed(uint64_t sequence) {
  ImageRead r;
  r.sequence = sequence;
  return r;
}

// "dest:Kind" for each signal, in order.
std::vector<std::string> Names(const std::vector<ImageSubscriptions::Signal>& signals) {
  std::vector<std::string> out;
  for (const auto& s : signals) {
    // Whatever is not one of the first three kinds reads as "restored", so a kind added to the
    // enum needs its own branch here or the expected lists would mislead.
    const char* k = s.kind == Kind::kInputsChanged  ? "inputs"
                    : s.kind == Kind::kStateChanged ? "state"
                    : s.kind == Kind::kScanFailed   ? "failed"
                                                    : "restored";
    out.push_back(s.destination + ":" + k);
  }
  return out;
}

TEST(ImageSubscriptions, PeriodsAreTheSmallestOfTheSubscribersAndBounded) {
  // The bounds are inclusive, 1 to 60000 ms; 4294967295 is the largest uint32_t and would pass as
  // -1 if the check went through a signed type.
  for (uint32_t p : {0u, 60001u, 4294967295u}) EXPECT_FALSE(ImageSubscriptions::ValidPeriod(p)) << p;
  for (uint32_t p : {1u, 10u, 60000u}) EXPECT_TRUE(ImageSubscriptions::ValidPeriod(p)) << p;

  ImageSubscriptions subs;
  EXPECT_FALSE(subs.Period());
  EXPECT_FALSE(subs.Due());
  EXPECT_TRUE(subs.Subscribe(":1.1", 50));
  EXPECT_TRUE(subs.Subscribe(":1.2", 20));
  EXPECT_FALSE(subs.Subscribe(":1.1", 30));  // a new period, not a new subscriber
  EXPECT_EQ(subs.Count(), 2u);
  // The smallest of 30 and 20. Subscribing again replaced the 50 of :1.1, which is why 30, not 50,
  // remains once :1.2 has gone.
  EXPECT_EQ(*subs.Period(), milliseconds(20));
  EXPECT_TRUE(subs.Unsubscribe(":1.2"));
  EXPECT_FALSE(subs.Unsubscribe(":1.2"));
  EXPECT_FALSE(subs.Unsubscribe(":1.9"));
  EXPECT_EQ(*subs.Period(), milliseconds(30));
  EXPECT_TRUE(subs.Unsubscribe(":1.1"));
  EXPECT_FALSE(subs.Due()) << "no subscriber: no scan";
}

TEST(ImageSubscriptions, ScheduleRunsAtThePeriodAndRetriesFailuresAtMostOnceASecond) {
  ImageSubscriptions subs;
  subs.Subscribe(":1.1", 10);
  // A default time_point is the clock's epoch, long past, so it reads as due now.
  EXPECT_EQ(*subs.Due(), Clock::time_point{}) << "the first scan at once";
  const Clock::time_point t0 = Clock::now();
  // The scan time is passed in, not read from the clock, so the next due time can be compared
  // exactly and the test needs no sleeping.
  subs.AfterScan(t0, 0, true, Good(1, 0x20, {0}), "");
  EXPECT_EQ(*subs.Due(), t0 + milliseconds(10));

  subs.Subscribe(":1.2", 100);
  EXPECT_EQ(*subs.Due(), Clock::time_point{}) << "a new subscriber gets its first scan at once";
  subs.AfterScan(t0, 0, true, Good(2, 0x20, {0}), "");
  EXPECT_EQ(*subs.Due(), t0 + milliseconds(10));

  // After a failure the wait is the larger of the period and one second: here 10 ms gives way to 1
  // s.
  subs.AfterScan(t0, 0, false, Failed(2), "Failed x");
  EXPECT_EQ(*subs.Due(), t0 + std::chrono::seconds(1));
  subs.Subscribe(":1.3", 5);
  EXPECT_EQ(*subs.Due(), t0 + std::chrono::seconds(1)) << "a new subscriber does not hurry a failing gateway";
  // With the two others gone and :1.3 moved from 5 to 5000 ms, 5000 is the only period left, so
  // the larger of it and one second is 5000 ms.
  subs.Unsubscribe(":1.1");
  subs.Unsubscribe(":1.2");
  subs.Subscribe(":1.3", 5000);
  subs.AfterScan(t0, 0, false, Failed(2), "Failed x");
  EXPECT_EQ(*subs.Due(), t0 + milliseconds(5000)) << "a period above a second is kept";
}

TEST(ImageSubscriptions, SignalsFollowChangesPerSubscriber) {
  ImageSubscriptions subs;
  subs.Subscribe(":1.1", 10);
  const Clock::time_point t = Clock::now();

  // First scan: everything, changed all ones.
  auto s = subs.AfterScan(t, 77, true, Good(1, 0x20, {0x01, 0x00}), "");
  // State comes before inputs for a subscriber. The assertion stops the test on a mismatch, so the
  // indexing below cannot run past the end.
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.1:state", ":1.1:inputs"}));
  EXPECT_EQ(s[0].state, 0x20);
  // There is no earlier image to compare with, so every bit counts as changed, over the same two
  // bytes as the inputs.
  EXPECT_EQ(s[1].changed, (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(s[1].inputs, (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(s[1].sequence, 1u);
  EXPECT_EQ(s[1].timestampNs, 77u);

  // Nothing changed: nothing sent.
  EXPECT_TRUE(subs.AfterScan(t, 0, true, Good(2, 0x20, {0x01, 0x00}), "").empty());

  // A second subscriber joins: it alone gets the full image.
  subs.Subscribe(":1.2", 50);
  // The image equals that of the scan before, so :1.1 gets nothing; these signals are owed only to
  // :1.2's having received none yet.
  s = subs.AfterScan(t, 0, true, Good(3, 0x20, {0x01, 0x00}), "");
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.2:state", ":1.2:inputs"}));

  // One bit changes: both get it, changed marks the bit.
  s = subs.AfterScan(t, 0, true, Good(4, 0x20, {0x01, 0x80}), "");
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.1:inputs", ":1.2:inputs"}));
  // Old XOR new, byte by byte: 01 ^ 01 = 00 and 00 ^ 80 = 80.
  EXPECT_EQ(s[0].changed, (std::vector<uint8_t>{0x00, 0x80}));
  EXPECT_EQ(s[0].sequence, 4u);

  // The state alone changes.
  s = subs.AfterScan(t, 0, true, Good(5, 0x21, {0x01, 0x80}), "");
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.1:state", ":1.2:state"}));

  // A run of failures: one ScanFailed each, then one ScanRestored; the
  // restoring scan compares with the last good one.
  s = subs.AfterScan(t, 0, false, Failed(5), "Failed Time out.");
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.1:failed", ":1.2:failed"}));
  EXPECT_EQ(s[0].description, "Failed Time out.");
  EXPECT_EQ(s[0].sequence, 5u);
  EXPECT_TRUE(subs.AfterScan(t, 0, false, Failed(5), "Failed Time out.").empty());
  subs.Subscribe(":1.3", 10);  // joins during the failure: told of it at its first scan
  s = subs.AfterScan(t, 0, false, Failed(5), "Failed Time out.");
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.3:failed"}));
  // State and inputs equal those of scan 5, so :1.1 and :1.2 get the restoration alone. :1.3
  // joined during the failure and has had no image, so its full one follows.
  s = subs.AfterScan(t, 0, true, Good(6, 0x21, {0x01, 0x80}), "");
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.1:restored", ":1.2:restored", ":1.3:restored", ":1.3:state",
                                                ":1.3:inputs"}));

  // After the last subscriber went, the next first one starts afresh.
  for (const char* n : {":1.1", ":1.2", ":1.3"}) subs.Unsubscribe(n);
  subs.Subscribe(":1.4", 10);
  s = subs.AfterScan(t, 0, true, Good(7, 0x21, {0x01, 0x80}), "");
  ASSERT_EQ(Names(s), (std::vector<std::string>{":1.4:state", ":1.4:inputs"}));
}

TEST(ImageSubscriptions, ASubscriberThatDoesNotAnswerLosesSignalsBeyondTheWindow) {
  ImageSubscriptions subs;
  subs.Subscribe(":1.1", 5);
  std::vector<uint64_t> pings;
  int sent = 0;
  for (int i = 0; i < 1000; ++i) {
    // No ping is answered inside this loop, so the window fills once and then stays shut for the
    // remaining rounds.
    auto a = subs.Admit(":1.1");
    sent += a.send;
    if (a.ping) pings.push_back(*a.ping);
  }
  EXPECT_EQ(sent, int(ImageSubscriptions::kWindow));
  ASSERT_EQ(pings.size(), 1u) << "one ping out at a time";
  // A ping's value is the count of signals sent when it goes out, and the answer must hand the
  // same value back.
  EXPECT_EQ(pings[0], ImageSubscriptions::kPingEvery);
  EXPECT_EQ(subs.Dropped(":1.1"), 1000u - ImageSubscriptions::kWindow);

  // The ping failed (timed out): the window stays shut, the next signal asks again.
  subs.Answered(":1.1", pings[0], false);
  auto a = subs.Admit(":1.1");
  EXPECT_FALSE(a.send);
  ASSERT_TRUE(a.ping);
  // Dropped signals are not counted: the new ping names the kWindow signals really sent, so its
  // answer accounts for all of them and reopens the window.
  EXPECT_EQ(*a.ping, ImageSubscriptions::kWindow);
  // Answered: the window opens again.
  subs.Answered(":1.1", *a.ping, true);
  EXPECT_TRUE(subs.Admit(":1.1").send);

  // A reader that answers its pings never loses one.
  ImageSubscriptions good;
  good.Subscribe(":1.2", 5);
  for (int i = 0; i < 1000; ++i) {
    auto b = good.Admit(":1.2");
    ASSERT_TRUE(b.send) << i;
    // Answering at once keeps the unanswered count below the window, though the 1000 signals in
    // total far exceed what one window admits.
    if (b.ping) good.Answered(":1.2", *b.ping, true);
  }
  EXPECT_EQ(good.Dropped(":1.2"), 0u);
  EXPECT_FALSE(good.Admit(":1.9").send) << "not a subscriber";
}

TEST(MergeArgs, LengthsAreCheckedAgainstTheImage) {
  // The text is the whole expected message, empty where the lengths are accepted. Equal lengths up
  // to and including the image size pass, zero among them; 3 and 4 both fit in 64, so only their
  // difference can fail.
  struct Case {
    std::size_t values, mask;
    int imageBytes;
    bool ok;
    const char* text;
  } cases[] = {
      {0, 0, 64, true, ""},
      {8, 8, 8, true, ""},
      {64, 64, 64, true, ""},
      {3, 4, 64, false, "Failed values and mask differ in length: 3 and 4 bytes."},
      {9, 9, 8, false, "Failed values and mask longer than the image: 9 bytes, at most 8."},
      {65, 65, 64, false, "Failed values and mask longer than the image: 65 bytes, at most 64."},
      {1, 1, 0, false, "Failed values and mask longer than the image: 1 bytes, at most 0."},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message from the previous one cannot satisfy the comparison, and
    // an accepted case must leave it empty.
    ErrorText error;
    EXPECT_EQ(CheckMergeArgs(c.values, c.mask, c.imageBytes, &error), c.ok) << c.values << "/" << c.mask;
    EXPECT_STREQ(error.c_str(), c.text);
  }
}

}  // namespace
}  // namespace tembrel
