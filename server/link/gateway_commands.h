#pragma once
// The fourteen gateway commands: each one Transact with a fixed code and
// payload layout, then the decoding of the few bytes it needs. Outputs are
// written only on success; 0 on success, -1 with the reason in the
// endpoint's ErrorText.
#include <cstdint>

#include "gateway_frame.h"
#include "udp_comm.h"

namespace tembrel {

enum CommandCode : uint8_t {
  kCmdWriteIo = 0x06,
  kCmdReadIo = 0x07,
  kCmdSetIoAllocation = 0x10,
  kCmdGetIoAllocation = 0x11,
  kCmdStart = 0x12,
  kCmdStop = 0x13,
  kCmdGetStatus = 0x14,
  kCmdExecuteSizing = 0x15,
  kCmdGetIdCount = 0x16,
  kCmdDumpId = 0x17,
  kCmdGetAbnormalIdCount = 0x18,
  kCmdDumpAbnormalId = 0x19,
  kCmdSetIoCount = 0x1A,
  kCmdGetIoCount = 0x1B,
};

// What a command needs of its connection: the endpoint, the connection's own
// work areas and the error-pending text that a successful exchange clears.
struct LinkContext {
  UdpComm& Comm;
  FrameAreas& Areas;
  ErrorText& LastErrorText;
};

namespace cmd {
int WriteIo(LinkContext& link, int start, int count, const uint8_t* data);
// dest holds kImageBytes; the data bytes the gateway sends go over its start.
int ReadIo(LinkContext& link, int start, int count, uint8_t* dest);
int SetIoAllocation(LinkContext& link, uint16_t value);
int GetIoAllocation(LinkContext& link, uint16_t* value);
int Start(LinkContext& link);
int Stop(LinkContext& link);
int GetStatus(LinkContext& link, uint16_t* status);
int ExecuteSizing(LinkContext& link);
int GetIdCount(LinkContext& link, uint16_t* count);
int DumpId(LinkContext& link, uint8_t* dest);
int GetAbnormalIdCount(LinkContext& link, uint16_t* count);
int DumpAbnormalId(LinkContext& link, uint8_t* dest);
int SetIoCount(LinkContext& link, uint16_t value);
int GetIoCount(LinkContext& link, uint16_t* count);

// The two commands of an input refresh in halves, for a caller that waits
// for the answer itself: Send* puts the request out (its time in *sentUs),
// Take* takes r as UdpComm::ReceiveNow gave it.
int SendGetStatus(LinkContext& link, uint64_t* sentUs);
int TakeGetStatus(LinkContext& link, int r, uint64_t sentUs, uint16_t* status);
int SendReadIo(LinkContext& link, int start, int count, uint64_t* sentUs);
int TakeReadIo(LinkContext& link, int r, uint64_t sentUs, uint8_t* dest);
}  // namespace cmd

}  // namespace tembrel
