// The input and output images and point access by address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection_probe.h"
#include "sim_connection.h"

namespace tembrel {
namespace {

// Exercises reading and writing runs of points as bits of two separate images. PutValue and
// MergeOutputImage change the output image, UpdateWriteCache sends it, UpdateReadCache fetches the
// inputs, and GetValue reads the input image, so a written point comes back only through a write
// and a read refresh. The table tests use an unopened connection whose I/O count and images are
// set through the probe, while the others open one to the simulator and check the requests it
// records.
struct Bare {
  std::unique_ptr<GatewayConnection> c = CreateConnection("127.0.0.1", nullptr);
};

TEST(PointAccess, ReadTable) {
  Bare b;
  // An unopened connection has asked no gateway for its size, so the probe sets the limit that the
  // address test uses.
  test::ConnectionProbe::SetIoCount(*b.c, 64);
  uint8_t* inputs = test::ConnectionProbe::InputImage(*b.c);
  inputs[0] = 0x05;
  std::memset(inputs + 4, 0xFF, 4);  // points 32-63
  struct Case {
    // A run passes when nAdr + nBits is at most the I/O count: 60 + 4 = 64 is accepted, 60 + 5 =
    // 65 is not, and address 64 with zero bits is still legal. The lowest address lands in bit 0
    // of the value, so 0x05 read over three points gives 5, and 32 set points give -1 as a signed
    // number.
    int nAdr, nBits, result;
    int32_t value;
    const char* error;
  } cases[] = {
      {0, 1, 0, 1, ""},
      {1, 1, 0, 0, ""},
      {0, 3, 0, 5, ""},
      {32, 32, 0, -1, ""},
      {60, 4, 0, 0xF, ""},
      {64, 0, 0, 0, ""},
      {60, 5, -1, 0, "Illegal Adr number =60 [0-64]"},
      {-1, 1, -1, 0, "Illegal Adr number =-1 [0-64]"},
      {0, 33, -1, 0, "Illegal nBits number =33 [0-32]"},
      {-5, -1, -1, 0, "Illegal nBits number =-1 [0-32]"},  // nBits is tested first
      {-32768, 33, -1, 0, "Illegal nBits number =33 [0-32]"},
      {32767, 32, -1, 0, "Illegal Adr number =32767 [0-64]"},
  };
  for (const Case& c : cases) {
    // Clearing the text first lets a successful row prove that it set no error, rather than
    // showing the one from the row before.
    test::ConnectionProbe::SetError(*b.c, "");
    int32_t value = 1234;
    EXPECT_EQ(b.c->GetValue(c.nAdr, c.nBits, &value), c.result) << c.nAdr << "," << c.nBits;
    // The value starts at 1234, so a refused read is seen to write 0 to its output.
    EXPECT_EQ(value, c.value) << c.nAdr << "," << c.nBits;
    EXPECT_STREQ(b.c->LastErrorText().c_str(), c.error);
  }
}

TEST(PointAccess, WriteTable) {
  struct Case {
    // Bits go in from the low end and may cross bytes: 0xFF at address 4 fills the high half of
    // byte 0 and the low half of byte 1, giving F0 0F. Value bits above nBits are dropped, and a
    // width of 0 changes nothing.
    int nAdr, nBits;
    int32_t value;
    std::vector<uint8_t> image;  // the first bytes after the write on a zero image
  } cases[] = {
      {3, 2, 3, {0x18}},
      {0, 1, 2, {0x00}},  // only bit 0 counts
      {0, 1, 3, {0x01}},
      {4, 8, 0xFF, {0xF0, 0x0F}},
      {0, 32, -1, {0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {9, 0, -1, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // A new connection per row keeps the image of one row out of the next.
    Bare b;
    test::ConnectionProbe::SetIoCount(*b.c, 64);
    ASSERT_EQ(b.c->PutValue(c.nAdr, c.nBits, c.value), 0);
    uint8_t outputs[kImageBytes];
    b.c->CopyOutputImage(outputs);
    EXPECT_EQ(std::vector<uint8_t>(outputs, outputs + c.image.size()), c.image) << c.nAdr;
  }
  // Writing clears too, and never shows in the input image.
  Bare b;
  test::ConnectionProbe::SetIoCount(*b.c, 16);
  b.c->PutValue(0, 16, 0xFFFF);
  // Points 4-7 go from 1111 to 0101 while 0-3 stay set, which turns 0xFF into 0x5F.
  b.c->PutValue(4, 4, 0x5);
  uint8_t outputs[kImageBytes];
  b.c->CopyOutputImage(outputs);
  EXPECT_EQ(outputs[0], 0x5F);
  int32_t v = 0;
  EXPECT_EQ(b.c->GetValue(0, 16, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(b.c->PutValue(15, 2, 0), -1);
  EXPECT_STREQ(b.c->LastErrorText().c_str(), "Illegal Adr number =15 [0-16]");
}

TEST(PointAccess, CacheUpdatesCarryIoCountOver8Bytes) {
  // The byte count is the points, capped at 512, divided by 8 and rounded down: 100 gives 12 and
  // 1000 gives 64.
  struct Case {
    uint16_t points;
    int bytes;
  } cases[] = {{512, 64}, {12, 1}, {0, 0}, {100, 12}, {1000, 64}, {65535, 64}};
  for (const Case& c : cases) {
    test::SimConnection s({.points = c.points, .running = true, .pattern = sim::InputPattern::kFollowOutputs});
    ASSERT_EQ(s.Open(), 0) << s.Error();
    EXPECT_EQ(s.connection->IoCount(), c.points);
    const int limit = c.points > 512 ? 512 : c.points;
    if (limit > 0) {
      ASSERT_EQ(s.connection->PutValue(0, 1, 1), 0);
      ASSERT_EQ(s.connection->PutValue(limit - 1, 1, 1), 0);
    }
    ASSERT_EQ(s.connection->UpdateWriteCache(), 0) << s.Error();
    ASSERT_EQ(s.connection->UpdateReadCache(), 0) << s.Error();
    auto requests = s.sim->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both requests open with the byte count as four bytes, high byte first. The write appends
    // that many image bytes, and the read sends the count alone.
    const std::vector<uint8_t> count = {0, 0, uint8_t(c.bytes >> 8), uint8_t(c.bytes)};
    EXPECT_EQ(std::vector<uint8_t>(requests[0].payload.begin(), requests[0].payload.begin() + 4), count);
    EXPECT_EQ(requests[0].payload.size(), 4u + size_t(c.bytes)) << c.points;
    EXPECT_EQ(requests[1].payload, count);
    // Points past the last whole byte pass the address test but are not carried.
    int32_t v = 0;
    if (limit > 0) {
      EXPECT_EQ(s.connection->GetValue(0, 1, &v), 0);
      EXPECT_EQ(v, 1);
      // With 12 points, point 11 lies in byte 1 but just byte 0 travels, so it reads back as 0
      // although PutValue accepted it.
      EXPECT_EQ(s.connection->GetValue(limit - 1, 1, &v), 0);
      EXPECT_EQ(v, (limit % 8 == 0) ? 1 : 0) << c.points;
    }
    // The address limit is capped as well: with 1000 points reported, point 512 is refused.
    EXPECT_EQ(s.connection->GetValue(limit, 1, &v), -1);
  }
}

TEST(PointAccess, FailedRefreshLeavesTheInputImage) {
  test::SimConnection s({.points = 64, .running = true, .inputs = {0xA5}});
  ASSERT_EQ(s.Open(100), 0);
  int32_t v = 0;
  EXPECT_EQ(s.connection->GetValue(0, 8, &v), 0);
  EXPECT_EQ(v, 0);  // nothing before the first refresh
  ASSERT_EQ(s.connection->UpdateReadCache(), 0);
  s.sim->SetInputs({0x3C});
  // Spoils the check of the next 0x07 answer, the one to the read refresh.
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kWrongBcc, 0x07));
  EXPECT_EQ(s.connection->UpdateReadCache(), -1);
  EXPECT_EQ(test::ConnectionProbe::ReadTransfer(*s.connection)[0], 0x3C);  // decoded before the check failed
  // The received bytes reach the input image after the check passes, so the old 0xA5 is still read
  // here.
  EXPECT_EQ(s.connection->GetValue(0, 8, &v), 0);
  EXPECT_EQ(v, 0xA5);
  // The pending error makes the next refresh re-run the open sequence.
  s.sim->ClearRequests();
  ASSERT_EQ(s.connection->UpdateReadCache(), 0);
  EXPECT_EQ(s.sim->Codes(), (std::vector<uint8_t>{0x14, 0x1B, 0x07}));
  EXPECT_EQ(s.connection->GetValue(0, 8, &v), 0);
  EXPECT_EQ(v, 0x3C);
}

TEST(PointAccess, WholeImagesMergeUnderMaskAndTravel) {
  test::SimConnection s({.points = 64, .running = true, .pattern = sim::InputPattern::kFollowOutputs});
  ASSERT_EQ(s.Open(), 0) << s.Error();
  ASSERT_EQ(s.connection->PutValue(0, 16, 0x00FF), 0);
  uint8_t values[kImageBytes] = {0x0F, 0xAA, 0x00, 0x55};
  uint8_t mask[kImageBytes] = {0x3C, 0xF0, 0xFF, 0x00};
  // Computes (old & ~mask) | (values & mask) per byte. Byte 0 is (0xFF & 0xC3) | (0x0F & 0x3C) =
  // 0xCF, and byte 3 keeps its 0 because its mask is 0.
  s.connection->MergeOutputImage(values, mask);
  uint8_t outputs[kImageBytes];
  s.connection->CopyOutputImage(outputs);
  // Bits outside the mask keep the point writes, bits inside take the values.
  EXPECT_EQ(std::vector<uint8_t>(outputs, outputs + 5), (std::vector<uint8_t>{0xCF, 0xA0, 0x00, 0x00, 0x00}));
  int32_t v = 0;
  ASSERT_EQ(s.connection->GetValue(0, 16, &v), 0);
  EXPECT_EQ(v, 0) << "the output image never shows in the input image";
  ASSERT_EQ(s.connection->UpdateWriteCache(), 0) << s.Error();
  ASSERT_EQ(s.connection->UpdateReadCache(), 0) << s.Error();
  uint8_t inputs[kImageBytes];
  s.connection->CopyInputImage(inputs);
  EXPECT_EQ(std::vector<uint8_t>(inputs, inputs + kImageBytes), std::vector<uint8_t>(outputs, outputs + kImageBytes));
}

TEST(PointAccess, RangeErrorLeavesAnErrorPending) {
  test::SimConnection s({.points = 64, .running = true});
  ASSERT_EQ(s.Open(), 0);
  int32_t v = 0;
  // The range test fails locally and sends nothing, yet the error it sets puts 0x14 and 0x1B ahead
  // of the next write refresh.
  EXPECT_EQ(s.connection->GetValue(70, 1, &v), -1);
  ASSERT_EQ(s.connection->UpdateWriteCache(), 0);
  EXPECT_EQ(s.sim->Codes(), (std::vector<uint8_t>{0x14, 0x1B, 0x06}));
}

}  // namespace
}  // namespace tembrel
