// The qel-gateway-sim program, started as a child process.
#include <gtest/gtest.h>

#include <regex>

#include "child_process.h"
#include "gateway_sim.h"
#include "raw_peer.h"
#include "wait_until.h"

namespace tembrel {
namespace {

using namespace std::chrono_literals;
using test::AnswerData;
using test::ChildProcess;
using test::RawPeer;
using test::Request;
using Bytes = std::vector<uint8_t>;

// Starts the simulator on port 0, so the system picks a free port, and learns the real one from
// the program's first output line. Without a matching line within 10 s the failure is recorded and
// port stays 0; a constructor cannot use ASSERT, so each test checks port itself before sending.
struct Program {
  explicit Program(std::vector<std::string> options) : child(Argv(std::move(options))) {
    EXPECT_TRUE(child.Started()) << child.Error();
    auto line = child.ReadLine(10s);
    std::smatch match;
    if (line && std::regex_match(*line, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
      port = uint16_t(std::stoi(match[1]));
    else
      ADD_FAILURE() << "first line: " << line.value_or("(none)");
  }
  // Static because it runs in the initialiser of child, before the object is complete.
  static std::vector<std::string> Argv(std::vector<std::string> options) {
    options.insert(options.begin(), {QEL_GATEWAY_SIM, "--listen", "127.0.0.1:0"});
    return options;
  }
  ChildProcess child;
  uint16_t port = 0;
};

TEST(QelGatewaySim, ServesAndSummarisesOnTerminate) {
  Program sim({"--state", "0x01", "--running"});
  ASSERT_NE(sim.port, 0);
  RawPeer peer;
  // Running adds bit 0x20 to state 0x01, giving 0x21; the bytes 14, 01 and 21 sum to 0x36, so the
  // BCC is 0xCA.
  EXPECT_EQ(peer.Exchange(":0014FF0000ED\r\n", sim.port), ":001400000121CA\r\n");
  peer.Send("garbage", sim.port);
  // Had the garbage been answered, that datagram would be read here instead of the status.
  EXPECT_EQ(peer.Exchange(":0014FF0000ED\r\n", sim.port), ":001400000121CA\r\n");
  EXPECT_TRUE(AnswerData(peer.Exchange(Request(0x07, {0, 0, 0, 8}), sim.port), 0x07));
  ASSERT_TRUE(sim.child.Terminate());
  EXPECT_EQ(sim.child.ReadLine(10s), "requests: GetStatus=2 Malformed=1 ReadIo=1");
  EXPECT_EQ(sim.child.WaitExit(10s), 0);
}

TEST(QelGatewaySim, OptionsShapeTheGateway) {
  Program sim({"--points", "300", "--ids", "1,3-5", "--abnormal", "", "--inputs", "fixed:A55A", "--code-byte", "0x3C",
               "--fault", "drop:GetIoCount", "--fault", "delay:100:0x16:all"});
  ASSERT_NE(sim.port, 0);
  RawPeer peer;
  // The first GetIoCount is dropped: the first datagram back answers the second.
  peer.Send(Request(0x1B), sim.port);
  // 300 points are 0x012C, high byte first.
  EXPECT_EQ(AnswerData(peer.Exchange(Request(0x1B), sim.port), 0x1B, 0x3C), (Bytes{0x01, 0x2C}));
  // The IDs 1, 3, 4 and 5 make four. Were both GetIoCount requests answered, the spare answer
  // would be read here and fail the echo check. The 100 ms delay stays well inside the 3 s that
  // Exchange waits.
  EXPECT_EQ(AnswerData(peer.Exchange(Request(0x16), sim.port), 0x16, 0x3C), (Bytes{0x00, 0x04}));
  EXPECT_EQ(AnswerData(peer.Exchange(Request(0x18), sim.port), 0x18, 0x3C), (Bytes{0x00, 0x00}));
  // The fixed image covers two bytes; the third reads as zero.
  EXPECT_EQ(AnswerData(peer.Exchange(Request(0x07, {0, 0, 0, 3}), sim.port), 0x07, 0x3C), (Bytes{0xA5, 0x5A, 0x00}));
  EXPECT_EQ(AnswerData(peer.Exchange(Request(0x14), sim.port), 0x14, 0x3C), Bytes{0x00});
}

TEST(QelGatewaySim, ToggledStateComesAndGoes) {
  Program sim({"--state", "0x01", "--toggle-state", "0x08:20"});
  ASSERT_NE(sim.port, 0);
  RawPeer peer;
  bool seenSet = false, seenClear = false;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        auto data = AnswerData(peer.Exchange(Request(0x14), sim.port), 0x14);
        if (!data || data->size() != 1) return true;  // reported; stop asking
        // Only bit 0x08 may change; the rest of the state must stay 0x01.
        EXPECT_EQ((*data)[0] & ~0x08, 0x01);
        ((*data)[0] & 0x08 ? seenSet : seenClear) = true;
        return seenSet && seenClear;
      },
      10s));
}

TEST(QelGatewaySim, BadOptionsExitWithTwo) {
  // Unknown options, missing values, numbers out of range such as 65536 points or ID 600, a
  // reversed range, an odd count of hex digits, and incomplete or unknown fault specifications.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--points"},
      {"--points", "x"},
      {"--points", "65536"},
      {"--state", "256"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:70000"},
      {"--ids", "600"},
      {"--ids", "5-3"},
      {"--inputs", "fixed:ABC"},
      {"--inputs", "random"},
      {"--fault", "nope"},
      {"--fault", "delay"},
      {"--fault", "drop:NoSuchCommand"},
      {"--fault", "drop:any:0"},
      {"--toggle-state", "0x08"},
  };
  for (const auto& options : cases) {
    std::vector<std::string> argv = {QEL_GATEWAY_SIM};
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess child(argv);
    ASSERT_TRUE(child.Started()) << child.Error();
    // No "listening on" line may appear before the exit.
    EXPECT_EQ(child.ReadRest(10s), "") << options[0];
    EXPECT_EQ(child.WaitExit(10s), 2) << options[0];
  }
}

TEST(QelGatewaySim, TakenAddressFails) {
  // Holds the port until the test ends, so the child's bind must fail; that exits with 1, distinct
  // from the 2 for bad options.
  sim::GatewaySim holder({.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(holder.Start());
  ChildProcess child({QEL_GATEWAY_SIM, "--listen", holder.Address()});
  ASSERT_TRUE(child.Started()) << child.Error();
  EXPECT_EQ(child.ReadRest(10s), "");
  EXPECT_EQ(child.WaitExit(10s), 1);
}

}  // namespace
}  // namespace tembrel
