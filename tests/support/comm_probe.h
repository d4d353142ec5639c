#pragma once
// Reaches into an endpoint where its own tests must: the socket, and the
// time-out and destination changed while it is open.
#include <netinet/in.h>

#include "udp_comm.h"

namespace tembrel::test {

struct CommProbe {
  static int Socket(const UdpComm& comm) { return comm.socket_; }
  static void SetTimeoutMs(UdpComm& comm, int timeoutMs) { comm.timeoutMs_ = timeoutMs; }
  static void SetDestinationAddress(UdpComm& comm, in_addr_t address) {
    comm.destination_.sin_addr.s_addr = address;
  }
};

}  // namespace tembrel::test
