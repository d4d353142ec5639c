#include "io_comm_client.h"

#include <algorithm>

#include "io_server_client.h"
#include "tembrel_names.h"

namespace orlenda {

namespace {

using tembrel::client::CommObject;

// Up to kAttempts calls with no pause; an empty holder or a raised error is a
// failed attempt, and what it raised is dropped.
template <class T, class F>
T Retried(const VekIoCommPtr& comm, T failure, F&& call) {
  for (int attempt = 0; attempt < IoCommClient::kAttempts; ++attempt) {
    try {
      return comm.Call(call);
    } catch (const ComError&) {
    }
  }
  return failure;
}

}  // namespace

IoCommClient::IoCommClient(IoServerClient& serverClient) : serverClient_(serverClient) {}

IoCommClient::~IoCommClient() { comm_.Reset(); }

int IoCommClient::Connect(const std::string& address, const std::string& allocation, uint32_t timeoutMs) {
  tembrel::client::CommObject opened = serverClient_.OpenComm(address, allocation, timeoutMs);
  if (opened.Empty()) return -1;
  // The new object is queried before the old one is let go, so that a second
  // Connect to the same address keeps the shared connection open. A failed
  // query is an interface the object does not give.
  bool offers = false;
  try {
    offers = opened.Reference().QueryInterface(tembrel::iface::kVekIoComm);
  } catch (const tembrel::client::ClientError&) {
  }
  comm_ = offers ? VekIoCommPtr(std::move(opened)) : VekIoCommPtr();
  opened.Reset();
  connected_ = true;
  return 0;
}

int IoCommClient::Disconnect() {
  if (connected_) {
    comm_.Reset();
    connected_ = false;
  }
  return 0;
}

int32_t IoCommClient::GetQelState() {
  return Retried<int32_t>(comm_, -2, [](const CommObject& c) { return c.QelState(); });
}

int32_t IoCommClient::UpdateReadCache() {
  return Retried<int32_t>(comm_, -2, [](const CommObject& c) {
    c.UpdateReadCache();
    return 0;
  });
}

int32_t IoCommClient::UpdateWriteCache() {
  return Retried<int32_t>(comm_, -2, [](const CommObject& c) {
    c.UpdateWriteCache();
    return 0;
  });
}

int32_t IoCommClient::GetAbnormalIdCount() {
  return Retried<int32_t>(comm_, -1, [](const CommObject& c) { return c.GetAbnormalIdCount(); });
}

std::string IoCommClient::DumpAbnormalId() {
  return Retried<std::string>(comm_, std::string(), [](const CommObject& c) { return c.DumpAbnormalId(); });
}

void IoCommClient::CopyPoint(int32_t input, int32_t output) {
  const int32_t value = comm_.Call([&](const CommObject& c) { return c.GetbValue(int16_t(input)); });
  comm_.Call([&](const CommObject& c) { c.PutbValue(int16_t(output), value); });
}

void IoCommClient::CopyPoints(int32_t input, int32_t output, int32_t count) {
  while (count > 0) {
    const int32_t width = std::min<int32_t>(count, 32);
    const int32_t value = comm_.Call([&](const CommObject& c) { return c.GetValue(int16_t(input), int16_t(width)); });
    comm_.Call([&](const CommObject& c) { c.PutValue(int16_t(output), int16_t(width), value); });
    input += width;
    output += width;
    count -= width;
  }
}

}  // namespace orlenda
