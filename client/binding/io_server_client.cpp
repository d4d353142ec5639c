#include "io_server_client.h"

#include "bus_lookup.h"

namespace orlenda {

IoServerClient::IoServerClient(std::string busAddress) : busAddress_(std::move(busAddress)) {}

IoServerClient::IoServerClient(std::shared_ptr<sdbus::IConnection> bus) : givenBus_(bus), bus_(std::move(bus)) {}

IoServerClient::~IoServerClient() { server_.Reset(); }

int IoServerClient::Create() {
  if (created_) return 0;
  server_.Reset();
  lastError_ = ComError(0);
  try {
    if (!bus_) bus_ = tembrel::client::ConnectToTembrelBus(busAddress_);
    // Nothing stands for OleRun: the object runs once it exists.
    server_ = VekIoServerPtr(tembrel::client::ServerObject::Create(bus_));
  } catch (const tembrel::client::ClientError& e) {
    lastError_ = ComError(e);
  } catch (const sdbus::Error& e) {
    lastError_ = ComError(hr::kServerUnavailable, e.getMessage());  // no bus
  }
  if (server_.Empty()) {
    bus_ = givenBus_;  // look for the bus again next time, unless it was given
    return -1;
  }
  created_ = true;
  return 0;
}

int IoServerClient::Release() {
  if (created_) {
    server_.Reset();
    created_ = false;
  }
  return 0;
}

tembrel::client::CommObject IoServerClient::OpenComm(const std::string& address, const std::string& allocation,
                                                     uint32_t timeoutMs) {
  if (!created_) return {};
  try {
    // What the server writes back into the allocation is not used.
    return server_.Object().OpenComm(address, allocation, int32_t(timeoutMs));
  } catch (const tembrel::client::ClientError& e) {
    lastError_ = ComError(e);
  }
  return {};
}

std::string IoServerClient::GetVersionText() {
  return TextAfterFirstEquals(Com([&] { return server_.Object().Version(); }));
}

}  // namespace orlenda
