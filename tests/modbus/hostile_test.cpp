// Hostile and crowded connections against the real tembrel-modbus (the real
// tembrel and the simulator behind it): bad length fields, a request split
// into single bytes, 10,000 requests pipelined, 64 clients with 10 of them
// silent or stuck in a frame, the 65th refused, idle connections closed,
// clients outside `allow` closed. The face stays up and every other client
// is served.
#include <gtest/gtest.h>

#include <thread>

#include "loopback_sim.h"
#include "modbus_face.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

// Input registers 0-3 of the simulator's image below.
const std::vector<uint8_t> kRegisterReply = {4, 8, 0x10, 0x05, 0, 0, 0, 0, 0x80, 0};

class HostileTest : public ::testing::Test {
 protected:
  HostileTest() {
    sim::SimConfig c = RunningGateway(64);
    c.inputs = {0x05, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
    sim_ = StartLoopbackSim(c);
  }

  // Waits until a client from `from` is served.
  void StartFace(const std::string& extraModbus = {}, const char* from = "127.0.0.1") {
    face_ = std::make_unique<ModbusFace>(dir_, server_.Address(), std::vector<FaceUnit>{{.address = sim_->Address()}},
                                         extraModbus);
    ASSERT_TRUE(face_->Start());
    ASSERT_TRUE(WaitUntil([&] { RawClient c(face_->Port(), from); return Served(c, 1); }, kFaceDeadline));
  }

  // One read of input registers 0-3 answered with the image.
  static bool Served(RawClient& c, uint16_t transaction) {
    if (!c.Send(Adu(transaction, 1, ReadPdu(4, 0, 4)))) return false;
    return c.ReceiveAdu() == Adu(transaction, 1, kRegisterReply);
  }

  TempDir dir_{"tembrel-modbus-hostile"};
  TembrelOnBus server_;
  std::unique_ptr<sim::GatewaySim> sim_;
  std::unique_ptr<ModbusFace> face_;
};

TEST_F(HostileTest, ABadHeaderClosesOnlyItsConnection) {
  StartFace();
  RawClient good(face_->Port());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"length 0", {0, 1, 0, 0, 0, 0}},
      {"length 1", {0, 1, 0, 0, 0, 1, 1}},
      {"length 65535", {0, 1, 0, 0, 0xFF, 0xFF, 1, 4, 0, 0, 0, 1}},
      {"length 255", {0, 1, 0, 0, 0, 255, 1, 4}},
      {"protocol 1", {0, 1, 0, 1, 0, 6, 1, 4, 0, 0, 0, 1}},
  };
  uint16_t t = 100;
  for (const Case& c : cases) {
    RawClient bad(face_->Port());
    ASSERT_TRUE(bad.Send(c.bytes)) << c.what;
    EXPECT_TRUE(bad.Closed()) << c.what;
    EXPECT_TRUE(Served(good, t++)) << c.what;
  }
  // A frame of the largest length is taken, and a PDU of only a function code answered.
  RawClient edge(face_->Port());
  std::vector<uint8_t> longest = Adu(7, 1, std::vector<uint8_t>(253, 0));
  longest[7] = 16;  // 16 with a count of 0: exception 03
  ASSERT_TRUE(edge.Send(longest));
  EXPECT_EQ(edge.Receive(9), Adu(7, 1, {0x90, 3}));
  ASSERT_TRUE(edge.Send(Adu(8, 1, {4})));
  EXPECT_EQ(edge.Receive(9), Adu(8, 1, {0x84, 3}));
  EXPECT_TRUE(Served(edge, 9));
}

TEST_F(HostileTest, RequestsSplitIntoSingleBytesAreAnswered) {
  StartFace();
  RawClient c(face_->Port());
  std::vector<uint8_t> two = Adu(1, 1, ReadPdu(4, 0, 4));
  const std::vector<uint8_t> second = Adu(2, 1, ReadPdu(4, 0, 4));
  two.insert(two.end(), second.begin(), second.end());
  for (uint8_t byte : two) ASSERT_TRUE(c.Send({byte}));
  std::vector<uint8_t> expected = Adu(1, 1, kRegisterReply);
  const std::vector<uint8_t> expected2 = Adu(2, 1, kRegisterReply);
  expected.insert(expected.end(), expected2.begin(), expected2.end());
  EXPECT_EQ(c.Receive(expected.size()), expected);
}

TEST_F(HostileTest, TenThousandPipelinedRequestsAreAnsweredInOrder) {
  StartFace();
  RawClient c(face_->Port());
  RawClient other(face_->Port());
  constexpr int kRequests = 10000;
  // Reads of both kinds, and a write every 1,000th whose reply comes only
  // from the gateway: the later reads wait their turn behind it.
  std::vector<uint8_t> flood;
  std::vector<uint8_t> expected;
  for (int i = 0; i < kRequests; ++i) {
    const uint16_t t = uint16_t(i);
    std::vector<uint8_t> request, reply;
    if (i % 1000 == 999) {
      request = {5, 0, uint8_t(32 + i / 1000), 0xFF, 0};
      reply = request;
    } else if (i % 2) {
      request = ReadPdu(2, 0, 16);
      reply = {2, 2, 0x05, 0x10};
    } else {
      request = ReadPdu(4, 0, 4);
      reply = kRegisterReply;
    }
    const auto a = Adu(t, 1, request), b = Adu(t, 1, reply);
    flood.insert(flood.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
  }
  // Sent from a thread: the face stops reading while its replies are not taken.
  std::thread sender([&] { EXPECT_TRUE(c.Send(flood)); });
  // Another client is served meanwhile.
  EXPECT_TRUE(Served(other, 1));
  const std::vector<uint8_t> got = c.Receive(expected.size(), std::chrono::seconds(60));
  sender.join();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  // The ten writes set coils 32-41.
  EXPECT_EQ(sim_->Outputs().at(4), 0xFF);
  EXPECT_EQ(sim_->Outputs().at(5), 0x03);
}

TEST_F(HostileTest, SixtyFourClientsTenSilentOrStuckTheOthersServedThe65thClosed) {
  StartFace("max_clients = 64\n");
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 10; ++i) {
    stuck.push_back(std::make_unique<RawClient>(face_->Port()));
    // Half of them stop in the middle of a frame.
    if (i % 2) {
      ASSERT_TRUE(stuck.back()->Send({0, 1, 0, 0, 0, 6, 1}));
    }
  }
  std::vector<std::unique_ptr<RawClient>> active;
  for (int i = 0; i < 54; ++i) active.push_back(std::make_unique<RawClient>(face_->Port()));
  for (int round = 0; round < 5; ++round)
    for (size_t i = 0; i < active.size(); ++i) ASSERT_TRUE(Served(*active[i], uint16_t(round * 100 + i))) << i;
  RawClient extra(face_->Port());
  EXPECT_TRUE(extra.Closed());
  // A place that comes free is taken again.
  stuck.pop_back();
  EXPECT_TRUE(WaitUntil([&] { RawClient again(face_->Port()); return Served(again, 1); }, kFaceDeadline));
}

TEST_F(HostileTest, ASilentConnectionIsClosedAfterTheIdleTimeout) {
  StartFace("idle_timeout_s = 1\n");
  RawClient silent(face_->Port()), talking(face_->Port());
  const auto start = std::chrono::steady_clock::now();
  // The talking one keeps its connection by asking.
  bool closed = false;
  for (uint16_t t = 0; !closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5); ++t) {
    ASSERT_TRUE(Served(talking, t));
    closed = silent.Closed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(Served(talking, 1));
}

TEST_F(HostileTest, AClientOutsideAllowIsClosedAtAccept) {
  StartFace("allow = 127.0.0.2/32, ::1\n", "127.0.0.2");
  RawClient outside(face_->Port(), "127.0.0.1");
  EXPECT_TRUE(outside.Closed());
  RawClient inside(face_->Port(), "127.0.0.2");
  EXPECT_TRUE(Served(inside, 1));
}

}  // namespace
}  // namespace tembrel::test
