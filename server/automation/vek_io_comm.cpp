/*
 * Carries calls to one gateway connection and turns their outcome into 0 or -1 with a "Failed"
 * text. Most calls go through Run, which holds commLock_ for the whole exchange and then publishes
 * a copy of the connection's figures. Info, IoCount and Sequence read that copy under infoLock_,
 * while Interrupt and Counters reach the connection under interruptLock_, so none of them waits
 * for an exchange. Scans either run in one call or begin with StartQuickScan and go on in
 * StepQuickScan, to be finished by ResumeQuickScan or given up by AbandonQuickScan. Where locks
 * nest, commLock_ is taken first.
 */
#include "vek_io_comm.h"

#include <algorithm>

#include "gateway_frame.h"
#include "udp_comm.h"

namespace tembrel {

namespace {
constexpr const char* kNoConnection = "Failed Can't opened connection.";
constexpr const char* kOpenLength = "Failed Length mast be 1-16characters.";
constexpr const char* kCannotCreate = "Failed Can't careate connection.";
constexpr const char* kSetLength = "Failed Length Less than 16 characters.";
constexpr const char* kAddressTooLong = "Failed Address text longer than 255 characters.";
// One character for each bit of the 16-bit allocation word.
constexpr std::size_t kMaxAllocationChars = 16;
}  // namespace

// The first character is the lowest bit: "1010" gives 5. Any character but '1' counts as 0, and
// what follows the sixteenth is ignored.
uint16_t AllocationWord(const std::string& text) {
  uint16_t word = 0;
  for (std::size_t i = 0; i < text.size() && i < kMaxAllocationChars; ++i)
    if (text[i] == '1') word |= uint16_t(1u << i);
  return word;
}

// One character for each 32 I/O points: word 5 with 128 points gives "1010". Past 512 points the
// text grows longer than the word has bits, and the rest stays '0'. A negative count gives an
// empty text.
std::string AllocationText(uint16_t word, int ioCount) {
  const int chars = ioCount < 0 ? 0 : ioCount / 32;
  std::string text(std::size_t(chars), '0');
  for (int i = 0; i < chars && i < int(kMaxAllocationChars); ++i)
    if (word >> i & 1) text[std::size_t(i)] = '1';
  return text;
}

// Bit j of byte i becomes character i * 8 + j, so a byte 1 of 0x04 sets character 10. The map must
// hold kImageBytes bytes.
std::string IdMapText(const uint8_t* map) {
  constexpr std::size_t kBytes = kImageBytes;
  std::string text(kBytes * 8, '0');
  for (std::size_t i = 0; i < kBytes; ++i)
    for (int j = 0; j < 8; ++j)
      if (map[i] >> j & 1) text[i * 8 + std::size_t(j)] = '1';
  return text;
}

// Pairs shorter than the image pass, empty ones included; MergeOutputs pads them. imageBytes must
// not be negative, as it is compared unsigned.
bool CheckMergeArgs(std::size_t values, std::size_t mask, int imageBytes, ErrorText* error) {
  if (values != mask) {
    error->format("Failed values and mask differ in length: %zu and %zu bytes.", values, mask);
    return false;
  }
  if (values > std::size_t(imageBytes)) {
    error->format("Failed values and mask longer than the image: %zu bytes, at most %d.", values, imageBytes);
    return false;
  }
  return true;
}

VekIoComm::VekIoComm() { StartSockets(); }

VekIoComm::~VekIoComm() { FinalRelease(); }

// Does its work once, so the destructor may follow an explicit call. Taking commLock_ lets a
// running exchange end first. The sockets are stopped last, after the connection that uses them is
// gone.
void VekIoComm::FinalRelease() {
  {
    std::lock_guard lock(commLock_);
    if (released_) return;
    released_ = true;
    if (connection_) {
      connection_->Close();  // tells the gateway Stop; the result does not matter here
      {
        // Cleared under interruptLock_ before the connection is destroyed, so Interrupt and
        // Counters cannot use it afterwards. During Close above it is still set, so Interrupt can
        // reach a Close that waits for the gateway.
        std::lock_guard reach(interruptLock_);
        reachable_ = nullptr;
      }
      DestroyConnection(std::move(connection_));
      PublishInfo();
    }
  }
  StopSockets();
}

// Does not take commLock_, which the call to be interrupted holds until it ends. interrupted_
// stays set, so a connection that Open makes later is interrupted as well.
void VekIoComm::Interrupt() {
  std::lock_guard reach(interruptLock_);
  interrupted_ = true;
  if (reachable_) reachable_->Interrupt();
}

bool VekIoComm::HasConnection() {
  std::lock_guard lock(commLock_);
  return connection_ != nullptr;
}

// Needs commLock_ held and a connection, whose last error it reads.
int VekIoComm::Failed(ErrorText* error) {
  // "Failed " leaves 248 characters of the 255 for the connection's text;
  // a longer one is cut.
  // Every failure below says why; should one not, the client still gets a
  // description that is more than "Failed ".
  const char* why = connection_->LastErrorText().c_str();
  error->format("Failed %s", *why != '\0' ? why : "No reason given by the connection.");
  return -1;
}

// Runs op with commLock_ held, so op must not call a method that locks it again. op gives 0 for
// success; any other value reaches the client as -1 with the connection's error text. The figures
// are published after failures too, so that Info shows the link as down.
template <typename Op>
int VekIoComm::Run(ErrorText* error, Op op) {
  std::lock_guard lock(commLock_);
  if (!connection_) {
    error->assign(kNoConnection);
    return -1;
  }
  const int result = op();
  up_ = result == 0;
  PublishInfo();
  return result != 0 ? Failed(error) : 0;
}

// Called with commLock_ held, since it reads the connection, up_ and state_. Whatever these should
// show has to be set before the call.
void VekIoComm::PublishInfo() {
  std::lock_guard lock(infoLock_);
  if (!connection_) {
    info_ = ConnectionInfo();
    // Makes the next connection build its texts even if its count and word equal the old ones.
    published_ = false;
    return;
  }
  // The texts are made again only when what they show changed.
  const uint16_t count = connection_->IoCount(), word = connection_->IoAllocation();
  if (!published_ || count != publishedCount_ || word != publishedWord_) {
    info_.address = connection_->AddressText().c_str();
    info_.allocation = AllocationText(word, count);
    info_.ioCount = count;
    publishedCount_ = count;
    publishedWord_ = word;
    published_ = true;
  }
  info_.sequence = connection_->Sequence();
  info_.up = up_;
  info_.state = state_;
}

// Gives the figures as last published; during a long exchange these are the ones from before it.
ConnectionInfo VekIoComm::Info() {
  std::lock_guard lock(infoLock_);
  return info_;
}

uint32_t VekIoComm::IoCount() {
  std::lock_guard lock(infoLock_);
  return info_.ioCount;
}

uint64_t VekIoComm::Sequence() {
  std::lock_guard lock(infoLock_);
  return info_.sequence;
}

// The lengths must have passed CheckMergeArgs, because the copies into the fixed buffers have no
// bound of their own. This only changes the connection's output image; the callers send it with
// UpdateWriteCache.
void VekIoComm::MergeOutputs(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask) {
  // The pair is padded with a zero mask: bytes past it stay as they are.
  uint8_t v[kImageBytes] = {};
  uint8_t m[kImageBytes] = {};
  std::copy(values.begin(), values.end(), v);
  std::copy(mask.begin(), mask.end(), m);
  connection_->MergeOutputImage(v, m);
}

// Asks for the state first and for the inputs only if that worked. *out is filled after both, so a
// failure leaves it as it was.
int VekIoComm::ReadLocked(ImageRead* out) {
  uint16_t status = 0;
  if (connection_->QelState(&status, kImageTries) != 0 || connection_->UpdateReadCache(kImageTries) != 0) return -1;
  FillRead(status, out);
  return 0;
}

// Shared by the full and the quick scans. It also sets state_, so it has to run before PublishInfo
// for the new state to show.
void VekIoComm::FillRead(uint16_t status, ImageRead* out) {
  out->sequence = connection_->Sequence();
  out->state = int32_t(status);
  state_ = out->state;
  uint8_t image[kImageBytes];
  connection_->CopyInputImage(image);
  // The buffer holds the largest image; only the bytes this gateway uses are passed on.
  out->inputs.assign(image, image + connection_->ImageBytes());
}

// Reads into a local first, so the caller's variables change only on success.
int VekIoComm::Read(uint64_t* sequence, int32_t* state, std::vector<uint8_t>* inputs, ErrorText* error) {
  ImageRead read;
  const int result = Run(error, [&] { return ReadLocked(&read); });
  if (result == 0) {
    *sequence = read.sequence;
    *state = read.state;
    *inputs = std::move(read.inputs);
  }
  return result;
}

int VekIoComm::Write(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask, uint64_t* sequence,
                     ErrorText* error) {
  bool valid = true;
  const int result = Run(error, [&] {
    // Wrong lengths return 0 here so that Run does not put the connection's last error over the
    // text just written; valid then turns the result into -1.
    if (!(valid = CheckMergeArgs(values.size(), mask.size(), connection_->ImageBytes(), error))) return 0;
    MergeOutputs(values, mask);
    return connection_->UpdateWriteCache(kImageTries);
  });
  if (!valid) return -1;
  if (result == 0) *sequence = Info().sequence;
  return result;
}

// Reads before it writes, so the inputs are from before the new outputs, and *sequence is the one
// after the read. If the write fails, the inputs already read are not given out.
int VekIoComm::Exchange(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask, uint64_t* sequence,
                        int32_t* state, std::vector<uint8_t>* inputs, ErrorText* error) {
  bool valid = true;
  ImageRead read;
  const int result = Run(error, [&] {
    if (!(valid = CheckMergeArgs(values.size(), mask.size(), connection_->ImageBytes(), error))) return 0;
    if (ReadLocked(&read) != 0) return -1;
    MergeOutputs(values, mask);
    return connection_->UpdateWriteCache(kImageTries);
  });
  if (!valid) return -1;
  if (result == 0) {
    *sequence = read.sequence;
    *state = read.state;
    *inputs = std::move(read.inputs);
  }
  return result;
}

// Both arrays must be kImageBytes long. Unlike WriteMergedLocked it writes even when the merge
// changed nothing.
int VekIoComm::SafeWrite(const uint8_t values[kImageBytes], const uint8_t mask[kImageBytes], ErrorText* error) {
  return Run(error, [&] {
    connection_->MergeOutputImage(GatewayConnection::ConstImage(values, kImageBytes),
                                  GatewayConnection::ConstImage(mask, kImageBytes));
    return connection_->UpdateWriteCache(kImageTries);
  });
}

LinkCounters::Snapshot VekIoComm::Counters() {
  // Only the copy under the lock; the percentiles are found after it.
  LinkCounters::Samples samples;
  {
    // Keeps the connection from being destroyed during the copy, as FinalRelease needs this lock
    // before it does that.
    std::lock_guard reach(interruptLock_);
    if (!reachable_) return {};
    reachable_->CopyCounters(&samples);
  }
  return LinkCounters::Summarize(samples);
}

// When the read works and the write then fails, *out already has the new inputs but its outputs
// are not updated, so the result has to be checked before *out is used.
int VekIoComm::Scan(const std::vector<OutputMerge>& merges, ImageRead* out, ErrorText* error) {
  // Into the caller's buffer: ReadLocked writes it only once both exchanges worked.
  return Run(error, [&] {
    if (ReadLocked(out) != 0) return -1;
    return WriteMergedLocked(merges, &out->outputs);
  });
}

// 0 means the quick scan has begun. It only reads, so outputs that the merges changed give -1 and
// need a scan that writes; the merges stay in the output image then. A positive answer from
// BeginQuickRefresh becomes -2, and a negative one is passed on.
int VekIoComm::StartQuickScan(const std::vector<OutputMerge>& merges, QuickSocket* socket) {
  std::lock_guard lock(commLock_);
  if (!connection_) return -1;
  MergeLocked(merges);
  if (connection_->OutputsChanged()) return -1;
  const int begun = connection_->BeginQuickRefresh(socket);
  return begun > 0 ? -2 : begun;
}

// Any step but 0 is handed on with *out, up_ and the published figures untouched. On 0 it does for
// itself what Run does after a success. commLock_ is free between steps, so other calls can come
// in between.
int VekIoComm::StepQuickScan(ImageRead* out, QuickSocket* socket) {
  std::lock_guard lock(commLock_);
  if (!connection_) return -1;
  uint16_t status = 0;
  const int step = connection_->StepQuickRefresh(&status, socket);
  if (step != 0) return step;
  FillRead(status, out);
  CopyOutputsLocked(&out->outputs);
  up_ = true;
  PublishInfo();
  return 0;
}

void VekIoComm::AbandonQuickScan() {
  std::lock_guard lock(commLock_);
  if (connection_) connection_->AbandonQuickRefresh();
}

// Finishes a begun quick scan within this one call. Going through Run, a failure here marks the
// link as down and gives a text, which StepQuickScan does not do. The merges are applied here and
// sent if they change the outputs.
int VekIoComm::ResumeQuickScan(const std::vector<OutputMerge>& merges, ImageRead* out, ErrorText* error) {
  return Run(error, [&] {
    uint16_t status = 0;
    if (connection_->ResumeQuickRefresh(&status, kImageTries) != 0) return -1;
    FillRead(status, out);
    return WriteMergedLocked(merges, &out->outputs);
  });
}

// Writes without reading, so the published state stays that of the last read.
int VekIoComm::PushOutputs(const std::vector<OutputMerge>& merges, std::vector<uint8_t>* outputs, ErrorText* error) {
  return Run(error, [&] { return WriteMergedLocked(merges, outputs); });
}

// Exchanges nothing with the gateway when the merges leave the outputs as they were; that counts
// as success. The copy is taken after the write, so *outputs shows what was written.
int VekIoComm::WriteMergedLocked(const std::vector<OutputMerge>& merges, std::vector<uint8_t>* outputs) {
  MergeLocked(merges);
  if (connection_->OutputsChanged() && connection_->UpdateWriteCache(kImageTries) != 0) return -1;
  CopyOutputsLocked(outputs);
  return 0;
}

// Applies the merges in the order given, which matters where two masks cover the same bit.
void VekIoComm::MergeLocked(const std::vector<OutputMerge>& merges) {
  for (const OutputMerge& m : merges)
    connection_->MergeOutputImage(GatewayConnection::ConstImage(m.values, kImageBytes),
                                  GatewayConnection::ConstImage(m.mask, kImageBytes));
}

void VekIoComm::CopyOutputsLocked(std::vector<uint8_t>* outputs) {
  uint8_t image[kImageBytes];
  connection_->CopyOutputImage(image);
  outputs->assign(image, image + connection_->ImageBytes());
}

int VekIoComm::get_QelState(int32_t* pVal, ErrorText* error) {
  uint16_t status = 0;
  // A good answer is a refresh of the state ListStatistics reports, as a Read's is.
  int result = Run(error, [&] {
    const int got = connection_->QelState(&status);
    // Set inside the operation, because Run publishes state_ right after it.
    if (got == 0) state_ = int32_t(status);
    return got;
  });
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

// nAdr and nBits go to the connection as they are; get_bValue is the same call with one bit.
// *pnVal is written only on success.
int VekIoComm::get_Value(int16_t nAdr, int16_t nBits, int32_t* pnVal, ErrorText* error) {
  int32_t value = 0;
  int result = Run(error, [&] { return connection_->GetValue(nAdr, nBits, &value); });
  if (result == 0) *pnVal = value;
  return result;
}

int VekIoComm::put_Value(int16_t nAdr, int16_t nBits, int32_t value, ErrorText* error) {
  return Run(error, [&] { return connection_->PutValue(nAdr, nBits, value); });
}

// Leaves the number of tries to the connection's default, where Read and Scan pass kImageTries.
int VekIoComm::UpdateReadCache(ErrorText* error) {
  return Run(error, [&] { return connection_->UpdateReadCache(); });
}

int VekIoComm::UpdateWriteCache(ErrorText* error) {
  return Run(error, [&] { return connection_->UpdateWriteCache(); });
}

// Shared by the two count calls, which differ only in the connection method they name. The plain
// pointer is needed because the smart pointer has no ->* of its own.
int VekIoComm::IdCount(int (GatewayConnection::*get)(uint16_t*), int32_t* pnVal, ErrorText* error) {
  uint16_t count = 0;
  int result = Run(error, [&] { return (connection_.get()->*get)(&count); });
  if (result == 0) *pnVal = int32_t(count);
  return result;
}

int VekIoComm::IdMap(int (GatewayConnection::*dump)(uint8_t*), std::string* pVal, ErrorText* error) {
  uint8_t map[kImageBytes] = {};
  int result = Run(error, [&] { return (connection_.get()->*dump)(map); });
  if (result == 0) *pVal = IdMapText(map);
  return result;
}

int VekIoComm::GetAbnormalIdCount(int32_t* pnVal, ErrorText* error) {
  return IdCount(&GatewayConnection::GetAbnormalIdCount, pnVal, error);
}

int VekIoComm::DumpAbnormalId(std::string* pVal, ErrorText* error) {
  return IdMap(&GatewayConnection::DumpAbnormalId, pVal, error);
}

// Checks the texts before it makes a connection, so a refused argument leaves none behind. Once
// there is one, even one whose opening failed, a further Open returns 0 without trying again.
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
    // Done before the connection's Open, which may wait for the gateway, so that Interrupt can
    // reach it meanwhile. An Interrupt that came earlier is passed on here.
    std::lock_guard reach(interruptLock_);
    reachable_ = connection_.get();
    if (interrupted_) connection_->Interrupt();
  }
  const int result = connection_->Open(word, nTimeout);
  up_ = result == 0;
  PublishInfo();
  if (result != 0) return Failed(error);  // the connection stays
  return 0;
}

// Leaves the connection open; FinalRelease is what closes it.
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
    // Built inside the operation, since the text's length comes from the connection's I/O count,
    // which commLock_ guards.
    if (r == 0) text = AllocationText(word, connection_->IoCount());
    return r;
  });
  if (result == 0) *pbstrIoAllocation = std::move(text);
  return result;
}

// Does not use Run: the length is checked between the connection test and the call, and up_ stays
// as it was. An empty text is accepted, unlike in Open, and gives word 0. PublishInfo notices a
// changed word and makes the allocation text again.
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
  const int result = connection_->SetIoAllocation(AllocationWord(bstrIoAllocation));
  PublishInfo();
  return result != 0 ? Failed(error) : 0;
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
  return IdCount(&GatewayConnection::GetIdCount, pnVal, error);
}

int VekIoComm::DumpId(std::string* pVal, ErrorText* error) { return IdMap(&GatewayConnection::DumpId, pVal, error); }

}  // namespace tembrel
