// watch's events: the edges of the points watched and the state changes,
// each against the last image seen; their lines and JSON objects.
#include "change_watcher.h"

#include <gtest/gtest.h>

#include "state_text.h"

namespace tembrel::ctl {
namespace {

// Each line starts with a 27-character UTC time such as 2026-12-18T16:26:41.123456Z and a space,
// so position 28 is the first letter of the event. A change to the time format must change this
// number too.
std::vector<std::string> Lines(const std::vector<ChangeEvent>& events) {
  std::vector<std::string> lines;
  for (const ChangeEvent& e : events) lines.push_back(e.Line().substr(28));  // past the time
  return lines;
}

TEST(ChangeWatcher, GivesTheEdgesOfTheWatchedPoints) {
  ChangeWatcher all({}, 32, {0x01, 0x00, 0x00, 0x00}, 0x20);
  EXPECT_TRUE(all.Inputs(1, 0, {0x01, 0x00, 0x00, 0x00}).empty()) << "the image the watch starts from";
  // From 0x01 to 0x02 in byte 0, point 0 falls and point 1 rises; 0x80 in byte 3 is point 3 * 8 +
  // 7 = 31. The events come in point order, not rises first.
  EXPECT_EQ(Lines(all.Inputs(2, 0, {0x02, 0x00, 0x00, 0x80})),
            (std::vector<std::string>{"falling 0", "rising 1", "rising 31"}));
  EXPECT_EQ(Lines(all.Inputs(3, 0, {0x02, 0x00, 0x00, 0x00})), (std::vector<std::string>{"falling 31"}))
      << "each against the last image";

  ChangeWatcher some({{1, 1}, {8, 8}}, 32, {0x00, 0x00}, 0);
  // A watched field is a first point and a count, so {8, 8} is 8 to 15, where 0x81 sets the two
  // ends.
  EXPECT_EQ(Lines(some.Inputs(1, 0, {0x07, 0x81, 0x01})), (std::vector<std::string>{"rising 1", "rising 8", "rising 15"}));
  EXPECT_TRUE(some.Inputs(2, 0, {0x03, 0x81, 0x00}).empty()) << "points 2 and 16 are not watched";
}

TEST(ChangeWatcher, GivesStateChangesOnly) {
  ChangeWatcher w({}, 8, {0x00}, 0x20);
  EXPECT_FALSE(w.State(1, 0, 0x20));
  const auto e = w.State(2, 0, 0x28);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Line().substr(28), "state 0x28 LoVolt Running");
  EXPECT_FALSE(w.State(3, 0, 0x28));
}

TEST(ChangeWatcher, LinesAndJson) {
  ChangeEvent e;
  // The nanoseconds are cut, not rounded: .123456789 prints as .123456.
  e.timeNs = 1797611201123456789ull;  // 2026-12-18T16:26:41.123456789Z
  e.sequence = 7;
  e.point = 5;
  EXPECT_EQ(e.Line(), "2026-12-18T16:26:41.123456Z rising 5");
  EXPECT_EQ(e.ToJson().dump(), R"({"time":"2026-12-18T16:26:41.123456Z","event":"rising","sequence":7,"point":5})");
  e.kind = ChangeEvent::Kind::kLost;
  e.description = "Failed to receive";
  EXPECT_EQ(e.Line(), "2026-12-18T16:26:41.123456Z lost Failed to receive");
  e.kind = ChangeEvent::Kind::kRestored;
  EXPECT_EQ(e.Line(), "2026-12-18T16:26:41.123456Z restored");
  e.kind = ChangeEvent::Kind::kState;
  // 0xa1 is 0x80 + 0x20 + 0x01, and the names are listed from the lowest bit up.
  e.state = 0xa1;
  EXPECT_EQ(e.ToJson()["state_names"], (nlohmann::ordered_json{"DGShort", "Running", "OnErr"}));
}

TEST(StateText, NamesTheBitsSet) {
  EXPECT_EQ(StateText(0x28), "0x28 LoVolt Running");
  EXPECT_EQ(StateText(0), "0x00");
  EXPECT_EQ(StateText(0x40), "0x40") << "a bit without a name";
  EXPECT_EQ(StateText(0xbf), "0xbf DGShort LineBreak DPShort LoVolt Sizing Running OnErr");
}

}  // namespace
}  // namespace tembrel::ctl
