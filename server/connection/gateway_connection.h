#pragma once
// One gateway as the server sees it: address, endpoint, open sequence with
// lazy recovery, point count and allocation, the last error as text, and the
// double-buffered input and output images.
#include <cstdint>
#include <memory>
#include <mutex>

#include "gateway_commands.h"
#include "gateway_frame.h"
#include "text_buffer.h"
#include "udp_comm.h"

namespace tembrel {

// The images hold 512 points; a larger IoCount is kept as reported but
// transfers and point access never go past this.
constexpr int kMaxPoints = kImageBytes * 8;
constexpr const char* kDefaultGatewayPort = "10001";

class GatewayConnection {
 public:
  GatewayConnection();
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // Results: 0 on success, -1 (or the failing command's result) on failure
  // with the reason in LastErrorText.
  int Open(uint16_t allocation, int32_t timeoutMs);
  int OpenSequence(uint16_t allocation);
  int Close();
  int QelState(uint16_t* status);
  int SetIoCount(uint16_t value);
  int GetIoCount(uint16_t* value);
  int SetIoAllocation(uint16_t value);
  int GetIoAllocation(uint16_t* value);
  int QelStart();
  int QelStop();
  int ExecuteSizing();

  // Images and point access.
  int UpdateReadCache();
  int UpdateWriteCache();
  int GetValue(int nAdr, int nBits, int32_t* value);
  int PutValue(int nAdr, int nBits, int32_t value);

  // ID reports; the maps take kImageBytes, zeroed by the caller.
  int GetIdCount(uint16_t* count);
  int DumpId(uint8_t* map);
  int GetAbnormalIdCount(uint16_t* count);
  int DumpAbnormalId(uint8_t* map);

  // Makes a waiting exchange end at once and every later one fail; callable
  // from any thread. For shutting down while a gateway is silent.
  void Interrupt() {
    if (Comm) Comm->Interrupt();
  }

  // Points that transfers and point access work on: IoCount, at most 512.
  int PointLimit() const { return IoCount > kMaxPoints ? kMaxPoints : IoCount; }

  TextBuffer<255> AddressText;
  ErrorText LastErrorText;
  std::unique_ptr<UdpComm> Comm;
  uint16_t IoCount = 0;
  uint16_t IoAllocation = 0;
  std::mutex ConnectionLock;
  std::mutex ImageLock;
  uint8_t ReadImage[kImageBytes] = {};
  uint8_t ReadTransfer[kImageBytes] = {};
  uint8_t WriteImage[kImageBytes] = {};
  uint8_t WriteTransfer[kImageBytes] = {};

 private:
  LinkContext Link() { return LinkContext{*Comm, areas_, LastErrorText}; }
  // Runs OpenSequence when an error is pending; 0 when none was or it worked.
  int Recover();
  // One command under ConnectionLock, its failure copied into LastErrorText.
  template <typename Send>
  int RunOne(Send send);

  FrameAreas areas_{};
};

// Makes a connection for an address text (":10001" appended when it has no
// ':'). Gives none, with the reason in *why, when the text does not fit
// AddressText.
std::unique_ptr<GatewayConnection> CreateConnection(const char* addressText, ErrorText* why);
void DestroyConnection(std::unique_ptr<GatewayConnection> connection);

}  // namespace tembrel
