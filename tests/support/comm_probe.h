#pragma once
// Reaches into an endpoint where its own tests must: the socket, and the
// time-out and destination changed while it is open.
#include <netinet/in.h>
#include <poll.h>

#include <chrono>

#include "udp_comm.h"
#include "wait_until.h"

namespace tembrel::test {

struct CommProbe {
  static int Socket(const UdpComm& comm) { return comm.socket_; }
  static void SetTimeoutMs(UdpComm& comm, int timeoutMs) { comm.timeoutMs_ = timeoutMs; }
  static void SetDestinationAddress(UdpComm& comm, in_addr_t address) {
    comm.destination_.sin_addr.s_addr = address;
  }
  // Until a datagram waits on the socket (a late answer, say), at most 5 s.
  static bool WaitForDatagram(const UdpComm& comm) {
    return WaitUntil(
        [&] {
          pollfd pfd{comm.socket_, POLLIN, 0};
          return poll(&pfd, 1, 0) == 1;
        },
        std::chrono::seconds(5));
  }
};

}  // namespace tembrel::test
