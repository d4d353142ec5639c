/*
 * Carries out gateway commands over one UDP endpoint and keeps point access apart from the
 * network. A failure leaves its reason in lastErrorText_, and that text doubles as the flag that
 * makes the next QelState, UpdateReadCache or UpdateWriteCache repeat the open sequence first.
 * Commands that go through RunOne neither recover nor clear the text. Transfers work in their own
 * buffers and are copied to or from the images under imageLock_, so GetValue and PutValue need not
 * wait for an exchange. Where both locks are held, connectionLock_ is taken first.
 */
#include "gateway_connection.h"

#include <cstring>

namespace tembrel {

namespace {
constexpr const char* kNoComm = "Comm object is not initialized.";
}

GatewayConnection::GatewayConnection(const char* addressText) : comm_(std::make_unique<UdpComm>()) {
  addressText_.assign(addressText);
}

// The length is checked with the default port counted in, before anything is copied: "gw" needs 2
// + 1 + 5 = 8 characters for "gw:10001". A null address counts as empty text, and why may be null.
std::unique_ptr<GatewayConnection> CreateConnection(const char* addressText, ErrorText* why) {
  const char* text = addressText ? addressText : "";
  const bool hasPort = std::strchr(text, ':') != nullptr;
  const size_t length = std::strlen(text) + (hasPort ? 0 : 1 + std::strlen(kDefaultGatewayPort));
  if (length > TextBuffer<255>::kRoom) {
    if (why) why->format("Address text too long: %zu characters, at most %zu.", length, TextBuffer<255>::kRoom);
    return nullptr;
  }
  TextBuffer<255> address;
  if (hasPort)
    address.assign(text);
  else
    address.format("%s:%s", text, kDefaultGatewayPort);
  return std::make_unique<GatewayConnection>(address.c_str());
}

// Sends no Stop itself, so Close has to come first when the gateway is to be told to stop.
void DestroyConnection(std::unique_ptr<GatewayConnection> connection) { connection.reset(); }

int GatewayConnection::Open(uint16_t allocation, int32_t timeoutMs) {
  std::lock_guard lock(connectionLock_);
  if (!comm_) {
    lastErrorText_.assign("Open:Comm object is not initialized.");
    return -1;
  }
  // The endpoint reports success as 1, unlike the commands, which report it as 0.
  if (comm_->Open(addressText_.c_str(), timeoutMs) != 1) {
    lastErrorText_.assign(comm_->ErrorText);
    return -1;
  }
  return OpenSequence(allocation);
}

// The caller holds connectionLock_. The allocation is kept before the first exchange, so a
// sequence that fails halfway can be repeated by Recover with the same word.
int GatewayConnection::OpenSequence(uint16_t allocation) {
  ioAllocation_ = allocation;
  LinkContext link = Link();
  uint16_t status = 0;
  int result = cmd::GetStatus(link, &status);
  if (result != 0) {
    lastErrorText_.format("Open:GetStatus is failed=%d.", result);
    return result;
  }
  // Read before the running test because the count bounds transfers and point access even when the
  // gateway needs no start.
  result = cmd::GetIoCount(link, &ioCount_);
  if (result != 0) {
    lastErrorText_.format("Open:GetIoCount is failed=%d.", result);
    return result;
  }
  if (status & 0x20) return 0;  // already running: no allocation, no start
  result = cmd::SetIoAllocation(link, ioAllocation_);
  if (result != 0) {
    lastErrorText_.format("Open:SetIoAllocation is failed=%d.", result);
    return result;
  }
  result = cmd::Start(link);
  if (result != 0) {
    lastErrorText_.format("Open:Start is failed=%d.", result);
    return result;
  }
  return 0;
}

// Must be called without connectionLock_, which it takes itself. Whatever put text into
// lastErrorText_ triggers the sequence, a range error from CheckRange included.
int GatewayConnection::Recover() {
  if (lastErrorText_.empty()) return 0;
  std::lock_guard lock(connectionLock_);
  // Cleared first so that success leaves no error pending; a failing sequence writes a new text,
  // and the next call tries again.
  lastErrorText_.clear();
  comm_->Counters().Recovery();
  return OpenSequence(ioAllocation_);
}

int GatewayConnection::ReadyToExchange() {
  if (!comm_) {
    lastErrorText_.assign(kNoComm);
    return -1;
  }
  return Recover();
}

// The caller holds connectionLock_. The first send happens whatever tries says, and only repeats
// are counted: with tries 3 and no answer there are three sends and two Retry counts.
template <typename Send>
int GatewayConnection::Repeat(int tries, Send send) {
  LinkContext link = Link();
  int result = send(link);
  for (int i = 1; i < tries && result != 0 && !comm_->Interrupted(); ++i) {
    comm_->Counters().Retry();
    result = send(link);
  }
  return result;
}

int GatewayConnection::Close() {
  std::lock_guard lock(connectionLock_);
  if (!comm_) {
    lastErrorText_.assign("Close:Comm object is not initialized.");
    return -1;
  }
  const int result = Repeat(kStopTries, cmd::Stop);
  if (result != 0) lastErrorText_.assign(comm_->ErrorText);
  // The endpoint closes even when no Stop was answered; the result still tells how Stop went.
  comm_->Close();
  return result;
}

int GatewayConnection::QelState(uint16_t* status, int tries) {
  // The recovery step takes the connection lock itself; the lock is not recursive.
  int result = ReadyToExchange();
  if (result != 0) return result;
  std::lock_guard lock(connectionLock_);
  result = Repeat(tries, [&](LinkContext& link) { return cmd::GetStatus(link, status); });
  if (result != 0) lastErrorText_.assign(comm_->ErrorText);
  return result;
}

template <typename Send>
int GatewayConnection::RunOne(Send send) {
  std::lock_guard lock(connectionLock_);
  if (!comm_) {
    lastErrorText_.assign(kNoComm);
    return -1;
  }
  LinkContext link = Link();
  if (send(link) != 0) {
    lastErrorText_.assign(comm_->ErrorText);
    return -1;
  }
  return 0;
}

// The value is kept before it is sent and stays kept when the send fails. For the allocation this
// means a later recovery sends the new word, not the one before it.
int GatewayConnection::SetWord(uint16_t& kept, uint16_t value, int (*send)(LinkContext&, uint16_t)) {
  if (comm_) kept = value;
  return RunOne([&](LinkContext& link) { return send(link, value); });
}

// Reads into a local word, so a failed command leaves both the kept value and the caller's
// untouched.
int GatewayConnection::GetWord(uint16_t& kept, uint16_t* value, int (*read)(LinkContext&, uint16_t*)) {
  return RunOne([&](LinkContext& link) {
    uint16_t word = 0;
    int result = read(link, &word);
    if (result == 0) *value = kept = word;
    return result;
  });
}

int GatewayConnection::SetIoCount(uint16_t value) { return SetWord(ioCount_, value, cmd::SetIoCount); }

int GatewayConnection::GetIoCount(uint16_t* value) { return GetWord(ioCount_, value, cmd::GetIoCount); }

int GatewayConnection::SetIoAllocation(uint16_t value) { return SetWord(ioAllocation_, value, cmd::SetIoAllocation); }

int GatewayConnection::GetIoAllocation(uint16_t* value) { return GetWord(ioAllocation_, value, cmd::GetIoAllocation); }

int GatewayConnection::QelStart() {
  return RunOne(cmd::Start);
}

int GatewayConnection::QelStop() {
  return RunOne(cmd::Stop);
}

int GatewayConnection::ExecuteSizing() {
  return RunOne(cmd::ExecuteSizing);
}

int GatewayConnection::UpdateReadCache(int tries) {
  int result = ReadyToExchange();
  if (result != 0) return result;
  std::lock_guard exchange(connectionLock_);
  // The byte count is rounded down: an IoCount of 100 transfers 12 bytes, points 0 to 95, and one
  // of 600 is limited to 512 points, 64 bytes.
  if (Repeat(tries, [&](LinkContext& link) { return cmd::ReadIo(link, 0, PointLimit() / 8, readTransfer_); }) != 0) {
    lastErrorText_.assign(comm_->ErrorText);
    return -1;
  }
  TakeReadTransfer();
  return 0;
}

void GatewayConnection::TakeReadTransfer() {
  std::lock_guard lock(imageLock_);
  std::memcpy(readImage_, readTransfer_, kImageBytes);
  sequence_.fetch_add(1, std::memory_order_relaxed);
}

// After -1 the stage is kNone, so a Resume would run the whole blocking refresh. After 1 it is
// already kStatus, so Resume repeats GetStatus.
int GatewayConnection::BeginQuickRefresh(QuickSocket* socket) {
  std::lock_guard lock(connectionLock_);
  quick_ = Quick::kNone;
  if (!comm_ || !lastErrorText_.empty() || !comm_->IsOpen() || comm_->IsBroadcastDestination() ||
      comm_->TimeoutMs() <= 0)
    return -1;
  quick_ = Quick::kStatus;
  LinkContext link = Link();
  if (cmd::SendGetStatus(link, &quickSentUs_) != 0) return 1;
  *socket = QuickSocket{comm_->Socket(), comm_->SocketId(), comm_->TimeoutMs()};
  return 0;
}

// On failure quick_ keeps its stage, which tells ResumeQuickRefresh which request to repeat. The
// state is held in quickStatus_ and handed out only once ReadIo is answered too.
int GatewayConnection::StepQuickRefresh(uint16_t* status, QuickSocket* socket) {
  std::lock_guard lock(connectionLock_);
  if (quick_ == Quick::kNone) return -1;
  const int r = comm_->ReceiveNow(areas_.frame, kFrameChars);
  if (r == 0) return 2;
  LinkContext link = Link();
  if (quick_ == Quick::kStatus) {
    if (cmd::TakeGetStatus(link, r, quickSentUs_, &quickStatus_) != 0) return -1;
    // Advanced before the send, so that a failed send resumes at ReadIo and the state already read
    // is not asked for again.
    quick_ = Quick::kReadIo;
    if (cmd::SendReadIo(link, 0, PointLimit() / 8, &quickSentUs_) != 0) return -1;
    *socket = QuickSocket{comm_->Socket(), comm_->SocketId(), comm_->TimeoutMs()};
    return 1;
  }
  if (cmd::TakeReadIo(link, r, quickSentUs_, readTransfer_) != 0) return -1;
  quick_ = Quick::kNone;
  TakeReadTransfer();
  *status = quickStatus_;
  return 0;
}

void GatewayConnection::AbandonQuickRefresh() {
  std::lock_guard lock(connectionLock_);
  // The answer stays owed: the next request goes from a fresh port.
  if (quick_ != Quick::kNone) comm_->Counters().Timeout();
}

// With tries 3, a refresh stuck at GetStatus gets up to two more of those, then UpdateReadCache
// with its own three tries. One stuck at ReadIo gets up to two more ReadIo and reports the state
// read earlier. With tries 1 nothing is left to send, and it fails at once.
int GatewayConnection::ResumeQuickRefresh(uint16_t* status, int tries) {
  Quick stage = Quick::kNone;
  {
    std::lock_guard lock(connectionLock_);
    // Taking the stage also clears it, so a second Resume starts from the beginning.
    std::swap(stage, quick_);
  }
  if (stage == Quick::kNone) return QelState(status, tries) != 0 ? -1 : UpdateReadCache(tries);  // nothing to go on from
  {
    std::lock_guard lock(connectionLock_);
    // The quick try was the first: what is left goes as Repeat's repeats.
    int result = -1;
    if (tries > 1 && !comm_->Interrupted()) {
      // Counts the first repeat here, since Repeat counts only those after its own first send.
      comm_->Counters().Retry();
      result = stage == Quick::kStatus
                   ? Repeat(tries - 1, [&](LinkContext& link) { return cmd::GetStatus(link, &quickStatus_); })
                   : Repeat(tries - 1, [&](LinkContext& link) {
                       return cmd::ReadIo(link, 0, PointLimit() / 8, readTransfer_);
                     });
    }
    if (result != 0) {
      lastErrorText_.assign(comm_->ErrorText);
      return -1;
    }
    if (stage == Quick::kReadIo) TakeReadTransfer();
  }
  *status = quickStatus_;
  // Runs after the block above has released connectionLock_, which UpdateReadCache takes again.
  return stage == Quick::kStatus ? UpdateReadCache(tries) : 0;
}

int GatewayConnection::UpdateWriteCache(int tries) {
  int result = ReadyToExchange();
  if (result != 0) return result;
  std::lock_guard exchange(connectionLock_);
  {
    // The image lock is held for the copy only, so points can be set while the exchange waits for
    // its answer.
    std::lock_guard lock(imageLock_);
    std::memcpy(writeTransfer_, writeImage_, kImageBytes);
  }
  if (Repeat(tries, [&](LinkContext& link) { return cmd::WriteIo(link, 0, PointLimit() / 8, writeTransfer_); }) != 0) {
    lastErrorText_.assign(comm_->ErrorText);
    return -1;
  }
  std::lock_guard lock(imageLock_);
  // Taken from the transfer buffer, not from writeImage_: a point set during the exchange was not
  // sent and must still show in OutputsChanged.
  std::memcpy(written_, writeTransfer_, kImageBytes);
  return 0;
}

bool GatewayConnection::OutputsChanged() const {
  std::lock_guard lock(imageLock_);
  // Compares only the bytes a transfer carries; a merged bit beyond them does not count as a
  // change.
  return std::memcmp(writeImage_, written_, std::size_t(ImageBytes())) != 0;
}

// With a limit of 64, 4 points from 60 end at 63 and pass, while 5 end at 64 and fail. Zero bits
// are allowed and touch no point.
bool GatewayConnection::CheckRange(int nAdr, int nBits) {
  if (nBits < 0 || nBits > 32) {
    lastErrorText_.format("Illegal nBits number =%d [%d-%d]", nBits, 0, 32);
    return false;
  }
  if (nAdr < 0 || nAdr + nBits - 1 >= PointLimit()) {
    lastErrorText_.format("Illegal Adr number =%d [%d-%d]", nAdr, 0, PointLimit());
    return false;
  }
  return true;
}

// Reads the input image, so a value just put is not seen here. Points may cross bytes: 4 from
// address 6 take bits 6 and 7 of byte 0, then bits 0 and 1 of byte 1. A failed range check leaves
// 0 in *value.
int GatewayConnection::GetValue(int nAdr, int nBits, int32_t* value) {
  *value = 0;
  if (!CheckRange(nAdr, nBits)) return -1;
  uint32_t bits = 0;
  std::lock_guard lock(imageLock_);
  for (int i = 0; i < nBits; ++i) {
    const int point = nAdr + i;
    if (readImage_[point / 8] >> (point % 8) & 1) bits |= uint32_t(1) << i;
  }
  *value = int32_t(bits);
  return 0;
}

// Changes the output image only; UpdateWriteCache sends it. Value 5 in 3 bits from address 7 sets
// point 7, clears 8 and sets 9. Value bits above nBits are ignored.
int GatewayConnection::PutValue(int nAdr, int nBits, int32_t value) {
  if (!CheckRange(nAdr, nBits)) return -1;
  uint32_t bits = uint32_t(value);
  std::lock_guard lock(imageLock_);
  for (int i = 0; i < nBits; ++i) {
    const int point = nAdr + i;
    const uint8_t mask = uint8_t(1u << (point % 8));
    if (bits & 1)
      writeImage_[point / 8] |= mask;
    else
      writeImage_[point / 8] &= uint8_t(~mask);
    bits >>= 1;
  }
  return 0;
}

void GatewayConnection::CopyInputImage(Image image) const {
  std::lock_guard lock(imageLock_);
  std::memcpy(image.data(), readImage_, kImageBytes);
}

void GatewayConnection::CopyOutputImage(Image image) const {
  std::lock_guard lock(imageLock_);
  std::memcpy(image.data(), writeImage_, kImageBytes);
}

// One lock spans the loop, so a transfer never picks up half a merge. For a byte 0xF0 with value
// 0x3C and mask 0x0F the result is 0xFC: the high half stays, the low half comes from the value.
void GatewayConnection::MergeOutputImage(ConstImage values, ConstImage mask) {
  std::lock_guard lock(imageLock_);
  for (int i = 0; i < kImageBytes; ++i)
    writeImage_[i] = uint8_t((writeImage_[i] & ~mask[i]) | (values[i] & mask[i]));
}

// The ID reports are not kept here; each call asks the gateway again.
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
