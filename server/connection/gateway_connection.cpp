#include "gateway_connection.h"

#include <cstring>

namespace tembrel {

namespace {
constexpr const char* kNoComm = "Comm object is not initialized.";
}

GatewayConnection::GatewayConnection() : Comm(std::make_unique<UdpComm>()) {}

std::unique_ptr<GatewayConnection> CreateConnection(const char* addressText, ErrorText* why) {
  const char* text = addressText ? addressText : "";
  const bool hasPort = std::strchr(text, ':') != nullptr;
  const size_t length = std::strlen(text) + (hasPort ? 0 : 1 + std::strlen(kDefaultGatewayPort));
  if (length > TextBuffer<255>::kRoom) {
    if (why) why->format("Address text too long: %zu characters, at most %zu.", length, TextBuffer<255>::kRoom);
    return nullptr;
  }
  auto connection = std::make_unique<GatewayConnection>();
  if (hasPort)
    connection->AddressText.assign(text);
  else
    connection->AddressText.format("%s:%s", text, kDefaultGatewayPort);
  return connection;
}

void DestroyConnection(std::unique_ptr<GatewayConnection> connection) { connection.reset(); }

int GatewayConnection::Open(uint16_t allocation, int32_t timeoutMs) {
  std::lock_guard lock(ConnectionLock);
  if (!Comm) {
    LastErrorText.assign("Open:Comm object is not initialized.");
    return -1;
  }
  if (Comm->Open(AddressText.c_str()) != 1) {
    LastErrorText.assign(Comm->ErrorText);
    return -1;
  }
  Comm->TimeoutMs = timeoutMs;
  return OpenSequence(allocation);
}

int GatewayConnection::OpenSequence(uint16_t allocation) {
  IoAllocation = allocation;
  LinkContext link = Link();
  uint16_t status = 0;
  int result = cmd::GetStatus(link, &status);
  if (result != 0) {
    LastErrorText.format("Open:GetStatus is failed=%d.", result);
    return result;
  }
  result = cmd::GetIoCount(link, &IoCount);
  if (result != 0) {
    LastErrorText.format("Open:GetIoCount is failed=%d.", result);
    return result;
  }
  if (status & 0x20) return 0;  // already running: no allocation, no start
  result = cmd::SetIoAllocation(link, IoAllocation);
  if (result != 0) {
    LastErrorText.format("Open:SetIoAllocation is failed=%d.", result);
    return result;
  }
  result = cmd::Start(link);
  if (result != 0) {
    LastErrorText.format("Open:Start is failed=%d.", result);
    return result;
  }
  return 0;
}

int GatewayConnection::Recover() {
  if (LastErrorText.empty()) return 0;
  std::lock_guard lock(ConnectionLock);
  LastErrorText.clear();
  return OpenSequence(IoAllocation);
}

int GatewayConnection::Close() {
  std::lock_guard lock(ConnectionLock);
  if (!Comm) {
    LastErrorText.assign("Close:Comm object is not initialized.");
    return -1;
  }
  LinkContext link = Link();
  int result = cmd::Stop(link);
  if (result != 0) LastErrorText.assign(Comm->ErrorText);
  Comm->Close();
  return result;
}

int GatewayConnection::QelState(uint16_t* status) {
  if (!Comm) {
    LastErrorText.assign(kNoComm);
    return -1;
  }
  // The recovery step takes ConnectionLock itself; the lock is not recursive.
  int result = Recover();
  if (result != 0) return result;
  std::lock_guard lock(ConnectionLock);
  LinkContext link = Link();
  result = cmd::GetStatus(link, status);
  if (result != 0) LastErrorText.assign(Comm->ErrorText);
  return result;
}

template <typename Send>
int GatewayConnection::RunOne(Send send) {
  std::lock_guard lock(ConnectionLock);
  if (!Comm) {
    LastErrorText.assign(kNoComm);
    return -1;
  }
  LinkContext link = Link();
  if (send(link) != 0) {
    LastErrorText.assign(Comm->ErrorText);
    return -1;
  }
  return 0;
}

int GatewayConnection::SetIoCount(uint16_t value) {
  if (Comm) IoCount = value;
  return RunOne([&](LinkContext& link) { return cmd::SetIoCount(link, value); });
}

int GatewayConnection::GetIoCount(uint16_t* value) {
  return RunOne([&](LinkContext& link) {
    uint16_t count = 0;
    int result = cmd::GetIoCount(link, &count);
    if (result == 0) *value = IoCount = count;
    return result;
  });
}

int GatewayConnection::SetIoAllocation(uint16_t value) {
  if (Comm) IoAllocation = value;
  return RunOne([&](LinkContext& link) { return cmd::SetIoAllocation(link, value); });
}

int GatewayConnection::GetIoAllocation(uint16_t* value) {
  return RunOne([&](LinkContext& link) {
    uint16_t word = 0;
    int result = cmd::GetIoAllocation(link, &word);
    if (result == 0) *value = IoAllocation = word;
    return result;
  });
}

int GatewayConnection::QelStart() {
  return RunOne(cmd::Start);
}

int GatewayConnection::QelStop() {
  return RunOne(cmd::Stop);
}

int GatewayConnection::ExecuteSizing() {
  return RunOne(cmd::ExecuteSizing);
}

int GatewayConnection::UpdateReadCache() {
  if (!Comm) {
    LastErrorText.assign(kNoComm);
    return -1;
  }
  int result = Recover();
  if (result != 0) return result;
  LinkContext link = Link();
  if (cmd::ReadIo(link, 0, PointLimit() / 8, ReadTransfer) != 0) {
    LastErrorText.assign(Comm->ErrorText);
    return -1;
  }
  std::lock_guard lock(ImageLock);
  std::memcpy(ReadImage, ReadTransfer, kImageBytes);
  return 0;
}

int GatewayConnection::UpdateWriteCache() {
  if (!Comm) {
    LastErrorText.assign(kNoComm);
    return -1;
  }
  int result = Recover();
  if (result != 0) return result;
  {
    std::lock_guard lock(ImageLock);
    std::memcpy(WriteTransfer, WriteImage, kImageBytes);
  }
  LinkContext link = Link();
  if (cmd::WriteIo(link, 0, PointLimit() / 8, WriteTransfer) != 0) {
    LastErrorText.assign(Comm->ErrorText);
    return -1;
  }
  return 0;
}

// Both range tests of point access; the nBits test comes first.
static bool CheckRange(GatewayConnection& c, int nAdr, int nBits) {
  if (nBits < 0 || nBits > 32) {
    c.LastErrorText.format("Illegal nBits number =%d [%d-%d]", nBits, 0, 32);
    return false;
  }
  if (nAdr < 0 || nAdr + nBits - 1 >= c.PointLimit()) {
    c.LastErrorText.format("Illegal Adr number =%d [%d-%d]", nAdr, 0, c.PointLimit());
    return false;
  }
  return true;
}

int GatewayConnection::GetValue(int nAdr, int nBits, int32_t* value) {
  *value = 0;
  if (!CheckRange(*this, nAdr, nBits)) return -1;
  uint32_t bits = 0;
  for (int i = 0; i < nBits; ++i) {
    const int point = nAdr + i;
    if (ReadImage[point / 8] >> (point % 8) & 1) bits |= uint32_t(1) << i;
  }
  *value = int32_t(bits);
  return 0;
}

int GatewayConnection::PutValue(int nAdr, int nBits, int32_t value) {
  if (!CheckRange(*this, nAdr, nBits)) return -1;
  uint32_t bits = uint32_t(value);
  for (int i = 0; i < nBits; ++i) {
    const int point = nAdr + i;
    const uint8_t mask = uint8_t(1u << (point % 8));
    if (bits & 1)
      WriteImage[point / 8] |= mask;
    else
      WriteImage[point / 8] &= uint8_t(~mask);
    bits >>= 1;
  }
  return 0;
}

int GatewayConnection::GetIdCount(uint16_t* count) {
  return RunOne([&](LinkContext& link) { return cmd::GetIdCount(link, count); });
}

int GatewayConnection::DumpId(uint8_t* map) {
  return RunOne([&](LinkContext& link) { return cmd::DumpId(link, map); });
}

int GatewayConnection::GetAbnormalIdCount(uint16_t* count) {
  return RunOne([&](LinkContext& link) { return cmd::GetAbnormalIdCount(link, count); });
}

int GatewayConnection::DumpAbnormalId(uint8_t* map) {
  return RunOne([&](LinkContext& link) { return cmd::DumpAbnormalId(link, map); });
}

}  // namespace tembrel
