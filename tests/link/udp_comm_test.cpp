// The endpoint: address splitting, ports, waits and sender filtering.
#include "udp_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "comm_probe.h"
#include "gateway_frame.h"
#include "sim_link.h"
#include "make_fault.h"

namespace tembrel {
namespace {

struct Opened {
  int result;
  UdpComm comm;
};

std::string Dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// Opening never sends: these look only at what Open made of the text.
TEST(UdpComm, AddressAndPortTable) {
  struct Case {
    const char* address;
    int result;
    const char* host;
    const char* portText;
    int port;
    const char* destination;
    bool broadcast;
    const char* error;
  } cases[] = {
      {"127.0.0.1:10001", 1, "127.0.0.1", "10001", 10001, "127.0.0.1", false, ""},
      {":10001", 1, "", "10001", 10001, "255.255.255.255", true, ""},
      {"localhost:9000:extra", 1, "localhost", "9000", 9000, "127.0.0.1", false, ""},
      {"127.0.0.1:70000", 1, "127.0.0.1", "70000", 4464, "127.0.0.1", false, ""},
      {"127.0.0.1:-1", 1, "127.0.0.1", "-1", 65535, "127.0.0.1", false, ""},
      {"127.0.0.1:12ab", 1, "127.0.0.1", "12ab", 12, "127.0.0.1", false, ""},
      {"127.0.0.1: 77", 1, "127.0.0.1", " 77", 77, "127.0.0.1", false, ""},
      {"127.0.0.1:", 1, "127.0.0.1", "", 0, "127.0.0.1", false, ""},
      {"127.0.0.1", 1, "127.0.0.1", "", 0, "127.0.0.1", false, ""},
      {"127.0.0.1:0", 0, "127.0.0.1", "0", 0, nullptr, false, "can't retrieve or illegal port number=0"},
      {"127.0.0.1:65536", 0, "127.0.0.1", "65536", 0, nullptr, false, "can't retrieve or illegal port number=0"},
      {"127.0.0.1:abc", 0, "127.0.0.1", "abc", 0, nullptr, false, "can't retrieve or illegal port number=0"},
      {"127.0.0.1:tftp", 1, "127.0.0.1", "tftp", 69, "127.0.0.1", false, ""},
  };
  for (const Case& c : cases) {
    UdpComm comm;
    EXPECT_EQ(comm.Open(c.address, 500), c.result) << c.address;
    EXPECT_EQ(comm.HostText(), c.host) << c.address;
    EXPECT_EQ(comm.PortText(), c.portText) << c.address;
    EXPECT_EQ(std::string(comm.ErrorText.c_str()), c.error) << c.address;
    EXPECT_EQ(comm.BroadcastEnabled(), c.broadcast) << c.address;
    EXPECT_TRUE(comm.IsOpen()) << c.address;  // even a failed open keeps its socket
    if (c.result == 1) {
      EXPECT_EQ(ntohs(comm.Destination().sin_port), c.port) << c.address;
      EXPECT_EQ(Dotted(comm.Destination()), c.destination) << c.address;
    }
    EXPECT_EQ(comm.Close(), 1);
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_EQ(comm.Close(), 1);
  }
}

TEST(UdpComm, WaitTimeSplit) {
  struct Case {
    int ms;
    long sec;
    long usec;
  } cases[] = {{1500, 1, 500000}, {500, 0, 500000}, {0, 0, 0}, {2000, 2, 0}, {999, 0, 999000}};
  for (const Case& c : cases) {
    timeval tv = UdpComm::WaitTime(c.ms);
    EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
  }
}

TEST(UdpComm, ReceiveTimeouts) {
  test::SimLink s;
  char area[kFrameChars];
  // Nothing waiting: 0 at once with a zero or negative time-out.
  test::CommProbe::SetTimeoutMs(s.comm, 0);
  EXPECT_EQ(s.comm.Receive(area, sizeof area), 0);
  test::CommProbe::SetTimeoutMs(s.comm, -1);
  EXPECT_EQ(s.comm.Receive(area, sizeof area), 0);

  // Time-out 0 still takes an answer that is already waiting.
  const std::string request = ":0014FF0000ED\r\n";
  ASSERT_EQ(s.comm.Send(request.data(), int(request.size())), int(request.size()));
  ASSERT_TRUE(s.sim->WaitForRequests(1, std::chrono::seconds(5)));
  test::CommProbe::SetTimeoutMs(s.comm, 5000);
  int r = s.comm.Receive(area, sizeof area);
  EXPECT_GE(r, 15);
  // A negative time-out ends every receive at once, even with data waiting.
  ASSERT_EQ(s.comm.Send(request.data(), int(request.size())), int(request.size()));
  test::CommProbe::SetTimeoutMs(s.comm, -5);
  EXPECT_EQ(s.comm.Receive(area, sizeof area), 0);
}

TEST(UdpComm, SenderFilteringAndOddDatagrams) {
  struct Case {
    sim::FaultKind kind;
    int result;  // of GetStatus
    const char* error;
  } cases[] = {
      // The answer from 127.0.0.2 is dropped, the one from the gateway taken.
      {sim::FaultKind::kForeignSenderFirst, 0, ""},
      // An empty datagram is no answer; the real one follows.
      {sim::FaultKind::kZeroLength, 0, ""},
      // Longer than the receive area: a receive error.
      {sim::FaultKind::kOversize, -1, "Failed received response packet Rcv=-1 bytes"},
      {sim::FaultKind::kShort, -1, "Failed received response packet Rcv=14 bytes"},
  };
  for (const Case& c : cases) {
    test::SimLink s;
    s.sim->SetState(0x21);
    s.sim->AddFault(test::MakeFault(c.kind));
    uint16_t status = 0xBEEF;
    EXPECT_EQ(cmd::GetStatus(s.link, &status), c.result) << int(c.kind);
    if (c.result == 0) {
      EXPECT_EQ(status, 0x21);
      EXPECT_EQ(std::string(inet_ntoa(s.comm.LastSource().sin_addr)), "127.0.0.1");
    } else {
      EXPECT_EQ(status, 0xBEEF);
      EXPECT_EQ(std::string(s.comm.ErrorText.c_str()), c.error) << int(c.kind);
    }
  }
}

// A gateway's answer of one data byte: zero, code, echo, length, data, check byte.
std::string Answer(uint8_t code, uint8_t data, bool goodCheck = true) {
  const uint8_t sum = uint8_t(code + 1 + data);
  char text[32];
  std::snprintf(text, sizeof text, ":00%02X000001%02X%02X\r\n", code, data, uint8_t(-sum + (goodCheck ? 0 : 1)));
  return text;
}

// A gateway written by hand on loopback: takes one request and answers it
// with the texts given, to the request's source or to an earlier one.
struct RawPeer {
  int socket = -1;
  sockaddr_in address{};
  RawPeer() {
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    const timeval wait{5, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RawPeer() { close(socket); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ntohs(address.sin_port)); }
  // The next request's source (port 0 when none came within 5 s).
  sockaddr_in Take() {
    char request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (recvfrom(socket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length) <= 0) return {};
    return from;
  }
  void Reply(const sockaddr_in& to, const std::string& text) {
    sendto(socket, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// A request whose answer was rejected may still be answered: what follows is
// never taken as the next request's answer.
TEST(UdpComm, WhatFollowsARejectedAnswerIsNotTakenForTheNext) {
  RawPeer peer;
  UdpComm comm;
  FrameAreas areas{};
  ErrorText pending;
  LinkContext link{comm, areas, pending};
  ASSERT_EQ(comm.Open(peer.Address().c_str(), 2000), 1);
  uint16_t status = 0;
  auto first = std::async(std::launch::async, [&] { peer.Reply(peer.Take(), Answer(0x14, 0x20)); });
  ASSERT_EQ(cmd::GetStatus(link, &status), 0) << comm.ErrorText.c_str();
  first.get();
  EXPECT_EQ(status, 0x20);
  // A bad answer, and a good one (state 0x21) sent at once behind it.
  sockaddr_in rejected{};
  auto second = std::async(std::launch::async, [&] {
    rejected = peer.Take();
    peer.Reply(rejected, Answer(0x14, 0x21, false));
    peer.Reply(rejected, Answer(0x14, 0x21));
  });
  EXPECT_EQ(cmd::GetStatus(link, &status), -1);
  second.get();
  EXPECT_NE(std::string(comm.ErrorText.c_str()).find("BCC"), std::string::npos) << comm.ErrorText.c_str();
  ASSERT_TRUE(test::CommProbe::WaitForDatagram(comm));
  auto third = std::async(std::launch::async, [&] {
    const sockaddr_in from = peer.Take();
    EXPECT_NE(from.sin_port, rejected.sin_port) << "the next request comes from a fresh port";
    peer.Reply(from, Answer(0x14, 0x22));
  });
  EXPECT_EQ(cmd::GetStatus(link, &status), 0) << comm.ErrorText.c_str();
  third.get();
  EXPECT_EQ(status, 0x22);
}

// However late an answer comes, during the next request's wait included, it
// reaches a closed port: the request after a time-out comes from a fresh one,
// and a healthy exchange keeps its port.
TEST(UdpComm, AnAnswerThatComesDuringALaterWaitIsNotTakenForIt) {
  RawPeer peer;
  UdpComm comm;
  FrameAreas areas{};
  ErrorText pending;
  LinkContext link{comm, areas, pending};
  ASSERT_EQ(comm.Open(peer.Address().c_str(), 100), 1);
  uint16_t status = 0;
  sockaddr_in unanswered{};
  auto first = std::async(std::launch::async, [&] { unanswered = peer.Take(); });
  EXPECT_EQ(cmd::GetStatus(link, &status), -1);
  first.get();
  sockaddr_in next{};
  test::CommProbe::SetTimeoutMs(comm, 2000);
  auto second = std::async(std::launch::async, [&] {
    next = peer.Take();
    peer.Reply(unanswered, Answer(0x14, 0x21));  // the late answer, while the next request waits
    peer.Reply(unanswered, Answer(0x14, 0x21));
    peer.Reply(next, Answer(0x14, 0x22));
  });
  EXPECT_EQ(cmd::GetStatus(link, &status), 0) << comm.ErrorText.c_str();
  second.get();
  EXPECT_EQ(status, 0x22);
  EXPECT_NE(next.sin_port, unanswered.sin_port);
  auto third = std::async(std::launch::async, [&] {
    const sockaddr_in from = peer.Take();
    EXPECT_NE(from.sin_port, next.sin_port) << "a link that left an answer owed keeps taking fresh ports";
    peer.Reply(from, Answer(0x14, 0x23));
  });
  EXPECT_EQ(cmd::GetStatus(link, &status), 0) << comm.ErrorText.c_str();
  third.get();
  EXPECT_EQ(status, 0x23);
}

// A duplicated answer: the copy that waits when the next request goes is
// dropped, and from then on every request takes a fresh port, so a copy that
// comes later, during a wait, reaches a closed one. A clean link keeps its socket.
TEST(UdpComm, ADuplicatedAnswerIsNeverTakenForTheNextRequest) {
  RawPeer peer;
  UdpComm comm;
  FrameAreas areas{};
  ErrorText pending;
  LinkContext link{comm, areas, pending};
  ASSERT_EQ(comm.Open(peer.Address().c_str(), 2000), 1);
  uint16_t status = 0;
  std::vector<sockaddr_in> sources;
  auto exchange = [&](std::vector<std::string> answers, std::function<void()> after = {}) {
    auto peerSide = std::async(std::launch::async, [&] {
      sources.push_back(peer.Take());
      for (const std::string& a : answers) peer.Reply(sources.back(), a);
    });
    const int result = cmd::GetStatus(link, &status);
    peerSide.get();
    if (after) after();
    return result;
  };
  ASSERT_EQ(exchange({Answer(0x14, 0x20)}), 0);
  ASSERT_EQ(exchange({Answer(0x14, 0x21), Answer(0x14, 0x21)},
                     [&] { ASSERT_TRUE(test::CommProbe::WaitForDatagram(comm)); }),
            0);
  EXPECT_EQ(sources[1].sin_port, sources[0].sin_port) << "a clean link keeps its socket";
  ASSERT_EQ(exchange({Answer(0x14, 0x22)}), 0);
  EXPECT_EQ(status, 0x22) << "the waiting copy was taken";
  EXPECT_NE(sources[2].sin_port, sources[1].sin_port);
  // A copy of the last answer sent to its port while the next request waits.
  auto late = std::async(std::launch::async, [&] {
    const sockaddr_in from = peer.Take();
    peer.Reply(sources[2], Answer(0x14, 0x22));
    peer.Reply(from, Answer(0x14, 0x23));
  });
  EXPECT_EQ(cmd::GetStatus(link, &status), 0);
  late.get();
  EXPECT_EQ(status, 0x23);
  EXPECT_EQ(comm.Counters().Read().late, 1u) << "the copy that waited";
}

// A port closed with an answer owed is not handed out again for a while, even
// when the system offers it: no late answer can reach a later socket there.
TEST(UdpComm, APortClosedWithAnAnswerOwedIsNotReused) {
  RawPeer peer;
  UdpComm comm;
  ASSERT_EQ(comm.Open(peer.Address().c_str(), 0), 1);
  std::vector<uint16_t> ports;
  char area[64];
  for (int i = 0; i < 200; ++i) {
    const std::string request = ":0014FF0000ED\r\n";
    ASSERT_EQ(comm.Send(request.data(), int(request.size())), int(request.size()));
    const sockaddr_in from = peer.Take();
    ASSERT_NE(from.sin_port, 0);
    ports.push_back(ntohs(from.sin_port));
    EXPECT_EQ(comm.Receive(area, sizeof area), 0);  // never answered: every send renews
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end()) << "a port came twice";
}

TEST(UdpComm, InterruptEndsAWaitingReceiveAndEveryLaterExchange) {
  test::SimLink s({}, 600000);  // a silent gateway and a very long time-out
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  auto waiting = std::async(std::launch::async, [&] {
    uint16_t status = 0;
    return cmd::GetStatus(s.link, &status);
  });
  ASSERT_TRUE(s.sim->WaitForRequests(1, std::chrono::seconds(5)));
  s.comm.Interrupt();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), -1);
  EXPECT_STREQ(s.comm.ErrorText.c_str(), "Failed received response packet Rcv=-1 bytes");
  uint16_t status = 0;
  EXPECT_EQ(cmd::GetStatus(s.link, &status), -1);
  EXPECT_STREQ(s.comm.ErrorText.c_str(), "Failed sending request packet");
  EXPECT_EQ(s.sim->RequestCount(), 1u);
}

// No descriptor left for the socket: Open fails and says so (EMFILE is 0x18).
TEST(UdpComm, OpenWithoutDescriptorsSaysWhy) {
  UdpComm comm;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = rlim_t(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int result = comm.Open("127.0.0.1:10001", 500);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(comm.ErrorText.c_str(), "socket() error=18");
}

TEST(UdpComm, BroadcastDestinationAcceptsAnySender) {
  // Checked without broadcasting: point the open endpoint's destination at the
  // broadcast address only after sending to the simulator by hand.
  test::SimLink s;
  s.sim->AddFault(test::MakeFault(sim::FaultKind::kForeignSenderFirst));
  const std::string request = ":0014FF0000ED\r\n";
  ASSERT_EQ(s.comm.Send(request.data(), int(request.size())), int(request.size()));
  test::CommProbe::SetDestinationAddress(s.comm, htonl(0xFFFFFFFFu));
  char area[kFrameChars];
  test::CommProbe::SetTimeoutMs(s.comm, 5000);
  EXPECT_GE(s.comm.Receive(area, sizeof area), 15);
  EXPECT_EQ(std::string(inet_ntoa(s.comm.LastSource().sin_addr)), "127.0.0.2");
}

}  // namespace
}  // namespace tembrel
