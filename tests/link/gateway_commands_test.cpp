// The command set against the simulator: payloads as sent, values as decoded.
#include "gateway_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim_link.h"
#include "make_fault.h"

namespace tembrel {
namespace {

TEST(GatewayCommands, RequestTextsAsSent) {
  test::SimLink s;
  ASSERT_EQ(cmd::SetIoAllocation(s.link, 2), 0);
  ASSERT_EQ(cmd::SetIoCount(s.link, 512), 0);
  ASSERT_EQ(cmd::ReadIo(s.link, 0, 64, s.areas.responseData), 0);
  const uint8_t data[2] = {0xA5, 0x01};
  ASSERT_EQ(cmd::WriteIo(s.link, 0, 2, data), 0);
  auto requests = s.sim->Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The last byte makes all bytes add up to 0 modulo 256: 00+10+FF+00+02+00+02 = 0x113, and 0x100
  // - 0x13 = 0xED.
  EXPECT_EQ(requests[0].text, ":0010FF00020002ED\r\n");
  // 512 is 0x0200, sent high byte first.
  EXPECT_EQ(requests[1].payload, (std::vector<uint8_t>{0x02, 0x00}));
  EXPECT_EQ(requests[2].text, ":0007FF000400000040B6\r\n");
  // Offset 0 and count 2 as two bytes each, then the data itself.
  EXPECT_EQ(requests[3].payload, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0xA5, 0x01}));
  EXPECT_EQ(s.sim->Codes(), (std::vector<uint8_t>{0x10, 0x1A, 0x07, 0x06}));
}

TEST(GatewayCommands, DecodedValues) {
  test::SimLink s;
  uint16_t value = 0;
  s.sim->OverrideData(kCmdGetStatus, {0x21});
  ASSERT_EQ(cmd::GetStatus(s.link, &value), 0);
  EXPECT_EQ(value, 33);

  s.sim->OverrideData(kCmdGetIoCount, {0x02, 0x00});
  ASSERT_EQ(cmd::GetIoCount(s.link, &value), 0);
  // High byte first: 0x02 * 256 + 0x00 = 512.
  EXPECT_EQ(value, 512);
  // Missing bytes read as 0, for every single-value command.
  for (uint8_t code : {kCmdGetIoCount, kCmdGetIdCount, kCmdGetAbnormalIdCount, kCmdGetIoAllocation,
                       kCmdGetStatus}) {
    s.sim->OverrideData(code, {});
    // A nonzero start value, so a command that left its output untouched would not pass for one
    // that decoded 0.
    value = 0x1234;
    int result = code == kCmdGetIoCount         ? cmd::GetIoCount(s.link, &value)
                 : code == kCmdGetIdCount       ? cmd::GetIdCount(s.link, &value)
                 : code == kCmdGetAbnormalIdCount ? cmd::GetAbnormalIdCount(s.link, &value)
                 : code == kCmdGetIoAllocation  ? cmd::GetIoAllocation(s.link, &value)
                                                : cmd::GetStatus(s.link, &value);
    ASSERT_EQ(result, 0) << int(code);
    EXPECT_EQ(value, 0) << int(code);
  }
  // One byte of two: the low byte reads as 0.
  s.sim->OverrideData(kCmdGetIdCount, {0x03});
  ASSERT_EQ(cmd::GetIdCount(s.link, &value), 0);
  // The single byte is taken as the high one: 0x03 * 256 = 768.
  EXPECT_EQ(value, 0x0300);
}

TEST(GatewayCommands, ReadIoTakesWhatTheGatewaySends) {
  test::SimLink s;
  s.sim->OverrideData(kCmdReadIo, std::vector<uint8_t>(8, 0x11));
  std::vector<uint8_t> area(64, 0xEE);
  ASSERT_EQ(cmd::ReadIo(s.link, 0, 64, area.data()), 0);
  // Asking for 64 bytes and getting 8 is a success. Only the received bytes are stored, and the
  // 0xEE fill shows that the rest of the area is left as it was.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(area[size_t(i)], i < 8 ? 0x11 : 0xEE) << i;
  // More than the 64-byte area holds: refused, nothing written past it.
  s.sim->OverrideData(kCmdReadIo, std::vector<uint8_t>(65, 0x22));
  // The buffer is larger than the 64-byte area, so an overrun would land in owned memory and show
  // up at index 64.
  std::vector<uint8_t> guarded(80, 0xEE);
  EXPECT_EQ(cmd::ReadIo(s.link, 0, 64, guarded.data()), -1);
  EXPECT_EQ(guarded[64], 0xEE);
}

TEST(GatewayCommands, FailureLeavesOutputsAndPendingError) {
  test::SimLink s({}, 50);
  // An earlier error is planted to tell the two texts apart: a failure writes ErrorText and leaves
  // pending alone, while a success clears pending.
  s.pending.assign("earlier");
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop));
  // 777 differs from the 512 the simulator reports, so the checks can tell an untouched output
  // from a decoded one.
  uint16_t count = 777;
  EXPECT_EQ(cmd::GetIoCount(s.link, &count), -1);
  EXPECT_EQ(count, 777);
  EXPECT_STREQ(s.comm.ErrorText.c_str(), "Failed received response packet Rcv=0 bytes");
  EXPECT_STREQ(s.pending.c_str(), "earlier");
  // A success empties the connection's pending error.
  EXPECT_EQ(cmd::GetIoCount(s.link, &count), 0);
  EXPECT_EQ(count, 512);
  EXPECT_TRUE(s.pending.empty());
}

TEST(GatewayCommands, LyingLengthIsRefused) {
  test::SimLink s;
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kLyingLength));
  uint16_t status = 9;
  EXPECT_EQ(cmd::GetStatus(s.link, &status), -1);
  // The refused response must not reach the caller: status keeps its start value of 9.
  EXPECT_EQ(status, 9);
  EXPECT_NE(std::string(s.comm.ErrorText.c_str()).find("DLen="), std::string::npos) << s.comm.ErrorText.c_str();
}

}  // namespace
}  // namespace tembrel
