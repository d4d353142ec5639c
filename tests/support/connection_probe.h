#pragma once
// Reaches into a connection where its own tests must: the endpoint, the
// transfer area, and state set up without a gateway.
#include <cstdint>

#include "gateway_connection.h"

namespace tembrel::test {

struct ConnectionProbe {
  static UdpComm* Comm(GatewayConnection& c) { return c.comm_.get(); }
  static void DropComm(GatewayConnection& c) { c.comm_.reset(); }
  static uint8_t* InputImage(GatewayConnection& c) { return c.readImage_; }
  static const uint8_t* ReadTransfer(const GatewayConnection& c) { return c.readTransfer_; }
  static void SetIoCount(GatewayConnection& c, uint16_t count) { c.ioCount_ = count; }
  static void SetError(GatewayConnection& c, const char* text) { c.lastErrorText_.assign(text); }
};

}  // namespace tembrel::test
