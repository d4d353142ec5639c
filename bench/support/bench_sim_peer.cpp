// Many simulated gateways in one process of their own, for benchmarks that
// scan hundreds of gateways with the simulators on other CPUs than tembrel.
// Each is a GatewaySim (512 points, running, fixed inputs) without its thread:
// one thread waits on all their sockets on 127.0.0.1 with epoll and hands each
// datagram to its gateway's Answer: the far end costs little, as a real
// gateway across a network costs tembrel's machine nothing.
//
//   bench_sim_peer COUNT
// prints the COUNT ports, one a line, then serves until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway_sim.h"

namespace {

constexpr unsigned kBatch = 16;  // datagrams taken from one socket per call
constexpr size_t kDatagramBytes = 65536;  // what a simulator's own thread reads

struct Gateway {
  int fd = -1;
  std::unique_ptr<tembrel::sim::GatewaySim> sim;
};

int Fail(const char* what) {
  std::fprintf(stderr, "bench_sim_peer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc == 2 ? std::atoi(argv[1]) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench_sim_peer COUNT\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The stop signals arrive on a descriptor of the same epoll set.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || poller < 0) return Fail("signalfd or epoll");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = uint32_t(count);
  if (epoll_ctl(poller, EPOLL_CTL_ADD, signals, &event) != 0) return Fail("epoll_ctl");

  std::vector<Gateway> gateways(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    tembrel::sim::SimConfig config;
    config.port = 0;
    config.running = true;
    config.points = 512;
    config.recordLimit = 1;  // a long run keeps no requests
    Gateway& g = gateways[size_t(i)];
    g.sim = std::make_unique<tembrel::sim::GatewaySim>(config);
    g.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (g.fd < 0 || bind(g.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(g.fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return Fail("socket on 127.0.0.1");
    event.data.u32 = uint32_t(i);
    if (epoll_ctl(poller, EPOLL_CTL_ADD, g.fd, &event) != 0) return Fail("epoll_ctl");
    std::printf("%u\n", unsigned(ntohs(a.sin_port)));
  }
  std::fflush(stdout);

  // Level-triggered: a socket still holding datagrams after a batch is
  // reported again by the next wait, after the other ready ones.
  std::vector<epoll_event> ready(256);
  std::vector<char> buffers(kBatch * kDatagramBytes);
  mmsghdr messages[kBatch];
  iovec pieces[kBatch];
  sockaddr_in senders[kBatch];
  for (;;) {
    const int n = epoll_wait(poller, ready.data(), int(ready.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("epoll_wait");
    }
    for (int r = 0; r < n; ++r) {
      const uint32_t which = ready[size_t(r)].data.u32;
      if (which == uint32_t(count)) return 0;  // SIGTERM or SIGINT
      Gateway& g = gateways[which];
      for (unsigned k = 0; k < kBatch; ++k) {
        pieces[k] = {buffers.data() + k * kDatagramBytes, kDatagramBytes};
        messages[k].msg_hdr = {};
        messages[k].msg_hdr.msg_name = &senders[k];
        messages[k].msg_hdr.msg_namelen = sizeof senders[k];
        messages[k].msg_hdr.msg_iov = &pieces[k];
        messages[k].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(g.fd, messages, kBatch, MSG_DONTWAIT, nullptr);
      for (int k = 0; k < got; ++k) {
        for (const std::string& answer : g.sim->Answer(static_cast<const char*>(pieces[k].iov_base),
                                                       messages[k].msg_len, senders[k]))
          sendto(g.fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&senders[k]),
                 sizeof senders[k]);
      }
    }
  }
}
