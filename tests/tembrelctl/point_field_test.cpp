// Points, ranges, lists and assignments as tembrelctl reads them, and the
// Write they make.
#include "point_field.h"

#include <gtest/gtest.h>

#include "ctl_error.h"

namespace tembrel::ctl {
namespace {

// Each case must raise a usage error.
template <class Parse>
void ExpectUsageErrors(Parse parse, const std::vector<std::vector<std::string>>& cases) {
  // Only a CtlError is caught here. Any other exception leaves the function and fails the test, so
  // a stray standard library error from number parsing does not pass as a usage error.
  for (const auto& args : cases) {
    try {
      parse(args);
      ADD_FAILURE() << "accepted: " << (args.empty() ? "(nothing)" : args[0]);
    } catch (const CtlError& e) {
      EXPECT_EQ(e.Code(), kExitUsage) << e.what();
    }
  }
}

TEST(PointField, ParsesPointsRangesAndLists) {
  // Arguments and comma lists end up in one flat list in the order given. A field is a first point
  // and a count, so 8-15 is {8, 8}; overlaps such as 511 and 480-511 are allowed for reading.
  const std::vector<PointField> fields = ParsePointFields({"5", "8-15", "0,511,480-511", "3-3"});
  const std::vector<PointField> expected = {{5, 1}, {8, 8}, {0, 1}, {511, 1}, {480, 32}, {3, 1}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(fields[1].Text(), "8-15");
  EXPECT_EQ(fields[5].Text(), "3");
}

TEST(PointField, RejectsBadPointsAsUsageErrors) {
  // The limits are point 511 and 32 points a range: 0-32 is 33 points. The last case does not fit
  // in 64 bits.
  const std::vector<std::vector<std::string>> cases = {
      {},          {""},       {"5,"},  {",5"},     {"a"},     {"-1"},   {"5-"},   {"0x5"}, {"512"},
      {"0-32"},    {"15-8"},   {"5=1"}, {"1 2"},    {"+3"},    {"1-2-3"}, {"99999999999999999999"}};
  ExpectUsageErrors(ParsePointFields, cases);
}

TEST(PointField, ParsesAssignments) {
  const auto a = ParseAssignments({"5=on", "6=0", "7=1", "4=off", "8-15=0xa5", "16-47=4294967295", "48-49=3"});
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].value, 1u);
  EXPECT_EQ(a[1].value, 0u);
  EXPECT_EQ(a[2].value, 1u);
  EXPECT_EQ(a[3].value, 0u);
  EXPECT_EQ(a[4].value, 0xa5u);
  EXPECT_EQ(a[5].field, (PointField{16, 32}));
  EXPECT_EQ(a[5].value, 0xffffffffu);
  EXPECT_EQ(a[6].value, 3u);
}

TEST(PointField, RejectsBadAssignmentsAsUsageErrors) {
  // Unlike reads, assignments must not overlap, even in part, as 4-6 and 6 do. A value must fit
  // its width: 256 needs nine bits, 4294967296 needs 33.
  const std::vector<std::vector<std::string>> cases = {
      {},        {"5"},       {"5="},      {"5=2"},         {"5=yes"},   {"=1"},     {"8-15=256"},
      {"8-15=x"}, {"8-15=-1"}, {"0-32=0"},  {"5=1", "5=0"},  {"4-6=0", "6=1"}, {"512=1"}, {"16-47=4294967296"}};
  ExpectUsageErrors(ParseAssignments, cases);
}

TEST(PointField, FitsTheGatewaysPointCount) {
  // {24, 8} ends at 31, the last of 32 points; {30, 4} would reach 33.
  EXPECT_NO_THROW(CheckFieldsFit({{0, 1}, {24, 8}}, 32));
  EXPECT_THROW(CheckFieldsFit({{32, 1}}, 32), CtlError);
  EXPECT_THROW(CheckFieldsFit({{30, 4}}, 32), CtlError);
}

TEST(PointField, ReadsFieldsFromTheImage) {
  const std::vector<uint8_t> image = {0x21, 0xa5, 0x00, 0x80, 0xff};
  EXPECT_EQ(FieldValue(image, {0, 1}), 1u);
  EXPECT_EQ(FieldValue(image, {1, 1}), 0u);
  EXPECT_EQ(FieldValue(image, {5, 1}), 1u);
  EXPECT_EQ(FieldValue(image, {8, 8}), 0xa5u);
  // The high half of 0x21 gives the low digit 2, and the low half of 0xa5 the high digit 5.
  EXPECT_EQ(FieldValue(image, {4, 8}), 0x52u) << "a field across a byte boundary";
  EXPECT_EQ(FieldValue(image, {8, 32}), 0xff8000a5u);
  EXPECT_EQ(FieldValue(image, {36, 8}), 0x0fu) << "points past the image read 0";
}

TEST(PointField, BuildsOneWriteWithAMask) {
  // Points 12 to 19 span two bytes: the 5 lands in the high half of byte 1, the a in the low half
  // of byte 2. Point 2 is off but still in the mask, 0x06, which tells it from a point left alone.
  const ImageWrite w = BuildWrite(ParseAssignments({"1=on", "2=off", "12-19=0xa5"}));
  EXPECT_EQ(w.values, (std::vector<uint8_t>{0x02, 0x50, 0x0a}));
  EXPECT_EQ(w.mask, (std::vector<uint8_t>{0x06, 0xf0, 0x0f}));
  // The write is only as long as its highest point needs: 511 is in byte 63.
  EXPECT_EQ(BuildWrite(ParseAssignments({"511=1"})).mask.size(), 64u);
}

}  // namespace
}  // namespace tembrel::ctl
