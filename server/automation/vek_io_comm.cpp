#include "vek_io_comm.h"

#include "gateway_frame.h"
#include "udp_comm.h"

namespace tembrel {

namespace {
constexpr const char* kNoConnection = "Failed Can't opened connection.";
constexpr const char* kOpenLength = "Failed Length mast be 1-16characters.";
constexpr const char* kCannotCreate = "Failed Can't careate connection.";
constexpr const char* kSetLength = "Failed Length Less than 16 characters.";
constexpr const char* kAddressTooLong = "Failed Address text longer than 255 characters.";
constexpr std::size_t kMaxAllocationChars = 16;
}  // namespace

uint16_t AllocationWord(const std::string& text) {
  uint16_t word = 0;
  for (std::size_t i = 0; i < text.size() && i < kMaxAllocationChars; ++i)
    if (text[i] == '1') word |= uint16_t(1u << i);
  return word;
}

std::string AllocationText(uint16_t word, int ioCount) {
  const int chars = ioCount < 0 ? 0 : ioCount / 32;
  std::string text(std::size_t(chars), '0');
  for (int i = 0; i < chars && i < int(kMaxAllocationChars); ++i)
    if (word >> i & 1) text[std::size_t(i)] = '1';
  return text;
}

std::string IdMapText(const uint8_t* map) {
  constexpr std::size_t kBytes = kImageBytes;
  std::string text(kBytes * 8, '0');
  for (std::size_t i = 0; i < kBytes; ++i)
    for (int j = 0; j < 8; ++j)
      if (map[i] >> j & 1) text[i * 8 + std::size_t(j)] = '1';
  return text;
}

VekIoComm::VekIoComm() { StartSockets(); }

VekIoComm::~VekIoComm() { FinalRelease(); }

void VekIoComm::FinalRelease() {
  {
    std::lock_guard lock(commLock_);
    if (released_) return;
    released_ = true;
    if (connection_) {
      connection_->Close();  // tells the gateway Stop; the result does not matter here
      {
        std::lock_guard reach(interruptLock_);
        reachable_ = nullptr;
      }
      DestroyConnection(std::move(connection_));
    }
  }
  StopSockets();
}

void VekIoComm::Interrupt() {
  std::lock_guard reach(interruptLock_);
  interrupted_ = true;
  if (reachable_) reachable_->Interrupt();
}

bool VekIoComm::HasConnection() {
  std::lock_guard lock(commLock_);
  return connection_ != nullptr;
}

int VekIoComm::Failed(ErrorText* error) {
  // "Failed " leaves 248 characters of the 255 for the connection's text;
  // a longer one is cut.
  error->format("Failed %s", connection_->LastErrorText().c_str());
  return -1;
}

template <typename Op>
int VekIoComm::Run(ErrorText* error, Op op) {
  std::lock_guard lock(commLock_);
  if (!connection_) {
    error->assign(kNoConnection);
    return -1;
  }
  return op() != 0 ? Failed(error) : 0;
}

int VekIoComm::get_QelState(int32_t* pVal, ErrorText* error) {
  uint16_t status = 0;
  int result = Run(error, [&] { return connection_->QelState(&status); });
  if (result == 0) *pVal = int32_t(status);
  return result;
}

int VekIoComm::get_bValue(int16_t nAdr, int32_t* pnVal, ErrorText* error) {
  int32_t value = 0;
  int result = Run(error, [&] { return connection_->GetValue(nAdr, 1, &value); });
  if (result == 0) *pnVal = value;
  return result;
}

int VekIoComm::put_bValue(int16_t nAdr, int32_t value, ErrorText* error) {
  return Run(error, [&] { return connection_->PutValue(nAdr, 1, value); });
}

int VekIoComm::get_Value(int16_t nAdr, int16_t nBits, int32_t* pnVal, ErrorText* error) {
  int32_t value = 0;
  int result = Run(error, [&] { return connection_->GetValue(nAdr, nBits, &value); });
  if (result == 0) *pnVal = value;
  return result;
}

int VekIoComm::put_Value(int16_t nAdr, int16_t nBits, int32_t value, ErrorText* error) {
  return Run(error, [&] { return connection_->PutValue(nAdr, nBits, value); });
}

int VekIoComm::UpdateReadCache(ErrorText* error) {
  return Run(error, [&] { return connection_->UpdateReadCache(); });
}

int VekIoComm::UpdateWriteCache(ErrorText* error) {
  return Run(error, [&] { return connection_->UpdateWriteCache(); });
}

int VekIoComm::GetAbnormalIdCount(int32_t* pnVal, ErrorText* error) {
  uint16_t count = 0;
  int result = Run(error, [&] { return connection_->GetAbnormalIdCount(&count); });
  if (result == 0) *pnVal = int32_t(count);
  return result;
}

int VekIoComm::DumpAbnormalId(std::string* pVal, ErrorText* error) {
  uint8_t map[kImageBytes] = {};
  int result = Run(error, [&] { return connection_->DumpAbnormalId(map); });
  if (result == 0) *pVal = IdMapText(map);
  return result;
}

int VekIoComm::Open(const std::string& bstrParam, const std::string& bstrIoAllocation, int32_t nTimeout,
                    ErrorText* error) {
  std::lock_guard lock(commLock_);
  if (connection_) return 0;  // already open: the arguments are not looked at
  if (bstrParam.size() > paramText_.kRoom) {
    error->assign(kAddressTooLong);
    return -1;
  }
  paramText_.assign(bstrParam.c_str());
  if (bstrIoAllocation.empty() || bstrIoAllocation.size() > kMaxAllocationChars) {
    error->assign(kOpenLength);
    return -1;
  }
  const uint16_t word = AllocationWord(bstrIoAllocation);
  ErrorText why;
  connection_ = CreateConnection(paramText_.c_str(), &why);
  if (!connection_) {
    // The text fits paramText_ but not once the default port is added.
    if (why.empty())
      error->assign(kCannotCreate);
    else
      error->format("Failed %s", why.c_str());
    return -1;
  }
  {
    std::lock_guard reach(interruptLock_);
    reachable_ = connection_.get();
    if (interrupted_) connection_->Interrupt();
  }
  if (connection_->Open(word, nTimeout) != 0) return Failed(error);  // the connection stays
  return 0;
}

int VekIoComm::Close() { return 0; }

int VekIoComm::GetIoCount(int32_t* pnVal, ErrorText* error) {
  uint16_t count = 0;
  int result = Run(error, [&] { return connection_->GetIoCount(&count); });
  if (result == 0) *pnVal = int32_t(count);
  return result;
}

int VekIoComm::SetIoCount(int32_t nVal, ErrorText* error) {
  return Run(error, [&] { return connection_->SetIoCount(uint16_t(nVal)); });
}

int VekIoComm::GetIoAllocation(std::string* pbstrIoAllocation, ErrorText* error) {
  std::string text;
  int result = Run(error, [&] {
    uint16_t word = 0;
    int r = connection_->GetIoAllocation(&word);
    if (r == 0) text = AllocationText(word, connection_->IoCount());
    return r;
  });
  if (result == 0) *pbstrIoAllocation = std::move(text);
  return result;
}

int VekIoComm::SetIoAllocation(const std::string& bstrIoAllocation, ErrorText* error) {
  std::lock_guard lock(commLock_);
  if (!connection_) {
    error->assign(kNoConnection);
    return -1;
  }
  if (bstrIoAllocation.size() > kMaxAllocationChars) {
    error->assign(kSetLength);
    return -1;
  }
  return connection_->SetIoAllocation(AllocationWord(bstrIoAllocation)) != 0 ? Failed(error) : 0;
}

int VekIoComm::QelStart(ErrorText* error) {
  return Run(error, [&] { return connection_->QelStart(); });
}

int VekIoComm::QelStop(ErrorText* error) {
  return Run(error, [&] { return connection_->QelStop(); });
}

int VekIoComm::ExecuteSizing(ErrorText* error) {
  return Run(error, [&] { return connection_->ExecuteSizing(); });
}

int VekIoComm::GetIdCount(int32_t* pnVal, ErrorText* error) {
  uint16_t count = 0;
  int result = Run(error, [&] { return connection_->GetIdCount(&count); });
  if (result == 0) *pnVal = int32_t(count);
  return result;
}

int VekIoComm::DumpId(std::string* pVal, ErrorText* error) {
  uint8_t map[kImageBytes] = {};
  int result = Run(error, [&] { return connection_->DumpId(map); });
  if (result == 0) *pVal = IdMapText(map);
  return result;
}

}  // namespace tembrel
