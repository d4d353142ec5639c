// The in-process simulator over loopback, driven with plain sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "gateway_sim.h"
#include "loopback_sim.h"
#include "make_fault.h"
#include "raw_peer.h"

namespace tembrel {
namespace {

using test::AnswerData;
using test::Loopback;
using test::RawPeer;
using test::Request;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kWriteIo = 0x06, kReadIo = 0x07, kSetIoAllocation = 0x10, kGetIoAllocation = 0x11, kStart = 0x12,
                  kStop = 0x13, kGetStatus = 0x14, kExecuteSizing = 0x15, kGetIdCount = 0x16, kDumpId = 0x17,
                  kGetAbnormalIdCount = 0x18, kDumpAbnormalId = 0x19, kSetIoCount = 0x1A, kGetIoCount = 0x1B;

// What came back for GetStatus, or -1.
int StatusOf(RawPeer& peer, const sim::GatewaySim& gateway) {
  auto data = AnswerData(peer.Exchange(Request(kGetStatus), gateway.Port()), kGetStatus);
  return data && data->size() == 1 ? (*data)[0] : -1;
}

TEST(GatewaySim, WorkedGetStatusGetsAWellFormedAnswer) {
  sim::GatewaySim gateway(Loopback({.state = 0x05, .codeByte = 0x3C}));
  ASSERT_TRUE(gateway.Start()) << gateway.Error();
  EXPECT_EQ(gateway.Address(), "127.0.0.1:" + std::to_string(gateway.Port()));
  RawPeer peer;
  peer.Send(":0014FF0000ED\r\n", gateway.Port());
  auto answer = peer.Receive();
  ASSERT_TRUE(answer);
  // 00 14 3C 00 01 05, BCC AA: the raw bytes sum to 0 modulo 256.
  EXPECT_EQ(answer->text, ":00143C000105AA\r\n");
  EXPECT_EQ(answer->host, "127.0.0.1");
  EXPECT_EQ(answer->port, gateway.Port());
  EXPECT_EQ(sim::EncodeAnswer(kGetStatus, 0x3C, {0x05}), ":00143C000105AA\r\n");

  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, kGetStatus);
  EXPECT_TRUE(requests[0].payload.empty());
  EXPECT_EQ(requests[0].text, ":0014FF0000ED\r\n");
  EXPECT_EQ(requests[0].senderHost, "127.0.0.1");
  EXPECT_EQ(requests[0].senderPort, peer.Port());
}

TEST(GatewaySim, StartAndStopFlipTheRunningBit) {
  sim::GatewaySim gateway(Loopback({.state = 0x09}));
  ASSERT_TRUE(gateway.Start());
  RawPeer peer;
  EXPECT_EQ(StatusOf(peer, gateway), 0x09);
  EXPECT_TRUE(AnswerData(peer.Exchange(Request(kStart), gateway.Port()), kStart));
  EXPECT_TRUE(gateway.Running());
  EXPECT_EQ(StatusOf(peer, gateway), 0x29);
  EXPECT_TRUE(AnswerData(peer.Exchange(Request(kStop), gateway.Port()), kStop));
  EXPECT_EQ(StatusOf(peer, gateway), 0x09);
  EXPECT_EQ(gateway.Codes(), (Bytes{kGetStatus, kStart, kGetStatus, kStop, kGetStatus}));
  // The running bit set from outside is the same switch.
  gateway.SetState(0xA1);
  EXPECT_TRUE(gateway.Running());
  EXPECT_EQ(StatusOf(peer, gateway), 0xA1);
}

TEST(GatewaySim, AnswersEachCommand) {
  sim::GatewaySim gateway(
      Loopback({.points = 300, .ids = {0, 9, 511, 9, 600}, .abnormal = {8}, .codeByte = 0x5A}));
  ASSERT_TRUE(gateway.Start());
  Bytes ids(64, 0), abnormal(64, 0);
  ids[0] = 0x01, ids[1] = 0x02, ids[63] = 0x80;
  abnormal[1] = 0x01;
  struct Step {
    uint8_t code;
    Bytes payload;
    Bytes data;
  } steps[] = {
      {kGetIoCount, {}, {0x01, 0x2C}},
      {kSetIoCount, {0x02, 0x00}, {}},
      {kGetIoCount, {}, {0x02, 0x00}},
      {kGetIoAllocation, {}, {0x00, 0x00}},
      {kSetIoAllocation, {0x80, 0x02}, {}},
      {kGetIoAllocation, {}, {0x80, 0x02}},
      // Counts are of distinct IDs within 0-511.
      {kGetIdCount, {}, {0x00, 0x03}},
      {kDumpId, {}, ids},
      {kGetAbnormalIdCount, {}, {0x00, 0x01}},
      {kDumpAbnormalId, {}, abnormal},
      {kExecuteSizing, {}, {}},
      {kWriteIo, {0x00, 0x02, 0x00, 0x03, 0xAA, 0xBB, 0xCC}, {}},
  };
  RawPeer peer;
  for (const Step& s : steps) {
    auto data = AnswerData(peer.Exchange(Request(s.code, s.payload), gateway.Port()), s.code, 0x5A);
    ASSERT_TRUE(data) << int(s.code);
    EXPECT_EQ(*data, s.data) << int(s.code);
  }
  EXPECT_EQ(gateway.Points(), 512);
  EXPECT_EQ(gateway.Allocation(), 0x8002);
  Bytes outputs(64, 0);
  outputs[2] = 0xAA, outputs[3] = 0xBB, outputs[4] = 0xCC;
  EXPECT_EQ(gateway.Outputs(), outputs);
  ASSERT_EQ(gateway.Requests().size(), std::size(steps));
  EXPECT_EQ(gateway.Requests()[4].payload, (Bytes{0x80, 0x02}));
}

TEST(GatewaySim, ReadIoClipsToTheImage) {
  Bytes image(64);
  for (size_t i = 0; i < 64; ++i) image[i] = uint8_t(i + 1);
  sim::GatewaySim gateway(Loopback({.inputs = image}));
  ASSERT_TRUE(gateway.Start());
  auto slice = [&](size_t from, size_t to) { return Bytes(image.begin() + long(from), image.begin() + long(to)); };
  struct Case {
    uint16_t start, count;
    Bytes data;
  } cases[] = {
      {0, 64, image},       {0, 8, slice(0, 8)},     {60, 8, slice(60, 64)}, {63, 1, slice(63, 64)},
      {64, 1, {}},          {0x0100, 4, {}},         {5, 0, {}},             {0, 0xFFFF, image},
  };
  RawPeer peer;
  for (const Case& c : cases) {
    const Bytes payload = {uint8_t(c.start >> 8), uint8_t(c.start), uint8_t(c.count >> 8), uint8_t(c.count)};
    auto data = AnswerData(peer.Exchange(Request(kReadIo, payload), gateway.Port()), kReadIo);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, c.data) << c.start << "+" << c.count;
  }
}

TEST(GatewaySim, InputPatterns) {
  sim::GatewaySim gateway(Loopback({.pattern = sim::InputPattern::kCounter, .inputs = {1, 2, 3, 4, 0x44, 0x55}}));
  ASSERT_TRUE(gateway.Start());
  RawPeer peer;
  auto readIo = [&](uint8_t count) {
    auto data = AnswerData(peer.Exchange(Request(kReadIo, {0, 0, 0, count}), gateway.Port()), kReadIo);
    return data ? *data : Bytes{0xEE};
  };
  auto writeIo = [&](Bytes payload) {
    EXPECT_TRUE(AnswerData(peer.Exchange(Request(kWriteIo, payload), gateway.Port()), kWriteIo));
  };
  // Counter: low byte first in bytes 0-3, the fixed image after them.
  EXPECT_EQ(readIo(6), (Bytes{1, 0, 0, 0, 0x44, 0x55}));
  EXPECT_EQ(readIo(6), (Bytes{2, 0, 0, 0, 0x44, 0x55}));

  gateway.SetPattern(sim::InputPattern::kFollowOutputs);
  writeIo({0, 2, 0, 3, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(readIo(6), (Bytes{0, 0, 0xAA, 0xBB, 0xCC, 0}));
  // A write past the image keeps what fits; a count beyond the data sent
  // stores the data there is.
  writeIo({0, 62, 0, 4, 1, 2, 3, 4});
  writeIo({0, 10, 0, 9, 7, 8});
  Bytes outputs = gateway.Outputs();
  ASSERT_EQ(outputs.size(), 64u);
  EXPECT_EQ(outputs[62], 1);
  EXPECT_EQ(outputs[63], 2);
  EXPECT_EQ(Bytes(outputs.begin() + 10, outputs.begin() + 13), (Bytes{7, 8, 0}));

  gateway.SetPattern(sim::InputPattern::kFixed);
  gateway.SetInputs({9, 8, 7});
  EXPECT_EQ(readIo(4), (Bytes{9, 8, 7, 0}));
  // An override replaces the data of one command until cleared.
  gateway.OverrideData(kReadIo, {0x11});
  EXPECT_EQ(readIo(4), (Bytes{0x11}));
  gateway.OverrideData(-1, {});
  EXPECT_EQ(readIo(4), (Bytes{9, 8, 7, 0}));
}

TEST(GatewaySim, MalformedRequestsAreRecordedAndUnanswered) {
  const std::string bad[] = {
      "",
      "0014FF0000ED\r\n",                              // no ':'
      ":0014FF0000EE\r\n",                             // BCC off by one
      ":0014FG0000ED\r\n",                             // not hex
      ":0014FF00\r\n",                                 // cut short
      ":0014FF000200EB\r\n",                           // length field says 2, one byte there
      Request(0x05),                                   // a code outside the command set
      Request(0x1C),
      Request(kReadIo, {0x00, 0x00}),                  // payload too short for the command
      Request(kSetIoCount, {0x02}),
  };
  sim::GatewaySim gateway(Loopback({.state = 0x01}));
  ASSERT_TRUE(gateway.Start());
  RawPeer peer;
  for (const std::string& text : bad) {
    gateway.ClearRequests();
    peer.Send(text, gateway.Port());
    // Served in order: had the bad one been answered, that answer would come first.
    auto data = AnswerData(peer.Exchange(Request(kGetStatus), gateway.Port()), kGetStatus);
    EXPECT_EQ(data, Bytes{0x01}) << text;
    auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 2u) << text;
    EXPECT_EQ(requests[0].code, 0xFF) << text;
    EXPECT_EQ(requests[0].text, text);
    EXPECT_EQ(requests[1].code, kGetStatus);
  }
  EXPECT_EQ(gateway.Points(), 512);  // the short SetIoCount changed nothing

  // Read tolerantly: lowercase digits, no CR LF, anything after the BCC.
  for (const std::string text : {":0014ff0000ed\r\n", ":0014FF0000ED", ":0014FF0000ED\r\nXYZ"}) {
    EXPECT_EQ(AnswerData(peer.Exchange(text, gateway.Port()), kGetStatus), Bytes{0x01}) << text;
  }
}

TEST(GatewaySim, FaultsDoWhatTheySay) {
  // With state 0x21 and 512 points:
  const std::string status = ":001400000121CA\r\n";
  const std::string ioCount = ":001B0000020200E1\r\n";
  // 743 data bytes make a valid frame of 1501 characters.
  const std::string oversize = ":00140002E721" + std::string(742 * 2, '0') + "E2\r\n";
  ASSERT_EQ(oversize.size(), 1501u);
  struct Expect {
    std::string text;
    std::string host = "127.0.0.1";
  };
  struct Case {
    sim::FaultKind kind;
    std::vector<Expect> datagrams;  // for GetStatus (the faulted one), then GetIoCount
  } cases[] = {
      {sim::FaultKind::kDrop, {{ioCount}}},
      // Late, and not in the way of the request after it.
      {sim::FaultKind::kDelay, {{ioCount}, {status}}},
      {sim::FaultKind::kWrongBcc, {{":001400000121CB\r\n"}, {ioCount}}},
      {sim::FaultKind::kWrongEcho, {{":001500000121C9\r\n"}, {ioCount}}},
      {sim::FaultKind::kForeignSenderFirst, {{status, "127.0.0.2"}, {status}, {ioCount}}},
      {sim::FaultKind::kShort, {{status.substr(0, 14)}, {ioCount}}},
      {sim::FaultKind::kOversize, {{oversize}, {ioCount}}},
      {sim::FaultKind::kLyingLength, {{":001400000521C6\r\n"}, {ioCount}}},
      {sim::FaultKind::kZeroLength, {{""}, {status}, {ioCount}}},
      {sim::FaultKind::kRaw, {{"not a frame"}, {ioCount}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    sim::GatewaySim gateway(Loopback({.state = 0x21}));
    ASSERT_TRUE(gateway.Start());
    sim::Fault fault = test::MakeFault(c.kind, kGetStatus, 150);
    fault.raw = "not a frame";
    gateway.AddFault(fault);
    RawPeer peer;
    peer.Send(Request(kGetStatus), gateway.Port());
    peer.Send(Request(kGetIoCount), gateway.Port());
    for (const Expect& e : c.datagrams) {
      auto got = peer.Receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text, e.text);
      EXPECT_EQ(got->host, e.host);
    }
    // The fault is used up and nothing else is on the way: the next datagram
    // is the plain answer.
    EXPECT_EQ(peer.Exchange(Request(kGetStatus), gateway.Port()), status);
    EXPECT_EQ(gateway.Codes(), (Bytes{kGetStatus, kGetIoCount, kGetStatus}));
  }
}

TEST(GatewaySim, FaultsMatchInOrderAndCountDown) {
  sim::GatewaySim gateway(Loopback({.state = 0x01}));
  ASSERT_TRUE(gateway.Start());
  RawPeer peer;
  gateway.AddFault({.kind = sim::FaultKind::kDrop, .command = kGetStatus, .count = 2});
  gateway.AddFault({.kind = sim::FaultKind::kWrongEcho, .command = -1, .count = 1});
  // The first fault is only for GetStatus; the second takes any command.
  auto answer = peer.Exchange(Request(kGetIoCount), gateway.Port());
  EXPECT_EQ(answer.substr(0, 5), ":001C");
  for (int i = 0; i < 2; ++i) peer.Send(Request(kGetStatus), gateway.Port());
  EXPECT_EQ(AnswerData(peer.Exchange(Request(kGetStatus), gateway.Port()), kGetStatus), Bytes{0x01});
  ASSERT_EQ(gateway.RequestCount(), 4u);

  // Every one from now on; a lost answer still does what the request says.
  gateway.AddFault({.kind = sim::FaultKind::kDrop, .command = -1, .count = -1});
  peer.Send(Request(kStart), gateway.Port());
  peer.Send(Request(kGetStatus), gateway.Port());
  ASSERT_TRUE(gateway.WaitForRequests(6, std::chrono::seconds(3)));
  EXPECT_TRUE(gateway.Running());
  gateway.ClearFaults();
  EXPECT_EQ(AnswerData(peer.Exchange(Request(kGetStatus), gateway.Port()), kGetStatus), Bytes{0x21});
}

TEST(GatewaySim, RecordKeepsTheLatestTallyKeepsAll) {
  sim::SimConfig config = Loopback();
  config.recordLimit = 2;
  sim::GatewaySim gateway(config);
  ASSERT_TRUE(gateway.Start());
  RawPeer peer;
  for (uint8_t code : {kGetStatus, kGetIoCount, kGetStatus}) peer.Exchange(Request(code), gateway.Port());
  peer.Send("x", gateway.Port());
  ASSERT_TRUE(gateway.WaitForRequests(4, std::chrono::seconds(3)));
  EXPECT_EQ(gateway.Codes(), (Bytes{kGetStatus, 0xFF}));
  gateway.ClearRequests();
  EXPECT_EQ(gateway.RequestCount(), 0u);
  using Tally = std::vector<std::pair<uint8_t, size_t>>;
  EXPECT_EQ(gateway.CommandTally(), (Tally{{kGetStatus, 2}, {kGetIoCount, 1}, {0xFF, 1}}));
}

// Answer serves without the thread exactly what the thread sends: the same
// datagrams for the same requests, the same effects, the same record.
TEST(GatewaySim, AnswerWithoutTheThreadMatchesTheWire) {
  const sim::SimConfig config = Loopback({.points = 300, .state = 0x21, .pattern = sim::InputPattern::kFollowOutputs,
                                          .codeByte = 0x5A});
  sim::GatewaySim wire(config), threadless(config);
  ASSERT_TRUE(wire.Start());
  RawPeer peer;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(peer.Port());
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto answer = [&](const std::string& text) { return threadless.Answer(text.data(), text.size(), from); };
  const std::string requests[] = {
      Request(kGetStatus),
      Request(kStop),
      Request(kGetStatus),
      Request(kWriteIo, {0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD}),
      Request(kReadIo, {0x00, 0x00, 0x00, 0x04}),
      Request(kSetIoAllocation, {0x80, 0x02}),
      Request(kGetIoAllocation),
      Request(kSetIoCount, {0x02, 0x00}),
      Request(kGetIoCount),
      Request(kStart),
      Request(kGetStatus),
      Request(kDumpId),
  };
  for (const std::string& r : requests) {
    const std::string sent = peer.Exchange(r, wire.Port());
    ASSERT_FALSE(sent.empty()) << r;
    EXPECT_EQ(answer(r), std::vector<std::string>{sent}) << r;
  }
  EXPECT_TRUE(answer(":0014FF0000EE\r\n").empty());  // a wrong BCC gets nothing
  EXPECT_EQ(threadless.Outputs(), wire.Outputs());
  EXPECT_EQ(threadless.Allocation(), 0x8002);
  const auto record = threadless.Requests();
  ASSERT_EQ(record.size(), std::size(requests) + 1);
  EXPECT_EQ(record.back().code, 0xFF);
  EXPECT_EQ(record[0].senderHost, "127.0.0.1");
  EXPECT_EQ(record[0].senderPort, peer.Port());

  // Faults bend its answer as on the wire, but it can neither wait nor send
  // from another host: a delayed answer comes at once, the foreign copy not.
  const std::string status = ":00145A00012170\r\n";
  ASSERT_EQ(answer(Request(kGetStatus)), std::vector<std::string>{status});
  struct Case {
    sim::FaultKind kind;
    std::vector<std::string> datagrams;
  } cases[] = {
      {sim::FaultKind::kDrop, {}},
      {sim::FaultKind::kDelay, {status}},
      {sim::FaultKind::kForeignSenderFirst, {status}},
      {sim::FaultKind::kZeroLength, {"", status}},
      {sim::FaultKind::kWrongBcc, {":00145A00012171\r\n"}},
  };
  for (const Case& c : cases) {
    threadless.AddFault(test::MakeFault(c.kind, kGetStatus, 150));
    EXPECT_EQ(answer(Request(kGetStatus)), c.datagrams) << int(c.kind);
  }
  EXPECT_EQ(answer(Request(kGetStatus)), std::vector<std::string>{status});
}

TEST(GatewaySim, TakenAddressAndRestart) {
  sim::GatewaySim first(Loopback());
  ASSERT_TRUE(first.Start());
  sim::SimConfig same = Loopback();
  same.port = first.Port();
  sim::GatewaySim second(same);
  EXPECT_FALSE(second.Start());
  EXPECT_NE(second.Error().find("Address already in use"), std::string::npos) << second.Error();

  // Stopped, nothing answers; started again, it serves on the same port.
  const uint16_t port = first.Port();
  first.Stop();
  RawPeer peer;
  peer.Send(Request(kGetStatus), port);
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(100)));
  ASSERT_TRUE(first.Start()) << first.Error();
  EXPECT_EQ(first.Port(), port);
  EXPECT_TRUE(AnswerData(peer.Exchange(Request(kGetStatus), port), kGetStatus));
}

}  // namespace
}  // namespace tembrel
