#pragma once
// The automation face of one gateway connection: the twenty members of
// IVekIoComm as plain calls. No D-Bus here; the server turns results into
// replies. Every member takes commLock_ for its whole call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_connection.h"
#include "text_buffer.h"

namespace tembrel {

// Allocation text <-> word: character i ('1' or not) is bit i. The text of a
// word has ioCount / 32 characters.
uint16_t AllocationWord(const std::string& text);
std::string AllocationText(uint16_t word, int ioCount);
// A 64-byte ID map as 512 characters '0' and '1'.
std::string IdMapText(const uint8_t* map);

// Checks a values/mask pair for an image of imageBytes bytes: equal lengths,
// at most imageBytes. False with the description ("Failed ...") in *error.
bool CheckMergeArgs(std::size_t values, std::size_t mask, int imageBytes, ErrorText* error);

// One refresh of the whole input image.
struct ImageRead {
  uint64_t sequence = 0;
  int32_t state = 0;
  std::vector<uint8_t> inputs;  // IoCount / 8 bytes, at most 64
  std::vector<uint8_t> outputs;  // Scan only: the output image as last written, as many bytes
};

// A merge a scan applies before its WriteIo: whole images (kImageBytes each).
struct OutputMerge {
  const uint8_t* values = nullptr;
  const uint8_t* mask = nullptr;
};

// What Info and the server-wide list show of a connection; no exchange.
struct ConnectionInfo {
  std::string address;     // empty before Open
  std::string allocation;  // IoCount / 32 characters
  uint32_t ioCount = 0;
  uint64_t sequence = 0;
  bool up = false;    // the last member that reached the gateway succeeded
  int32_t state = 0;  // the gateway's state at the last good refresh
};

class VekIoComm {
 public:
  VekIoComm();   // starts the socket library
  ~VekIoComm();  // the final release if it has not run
  VekIoComm(const VekIoComm&) = delete;
  VekIoComm& operator=(const VekIoComm&) = delete;

  // Each member: 0 on success; -1 on failure with the description to report
  // in *error. Outputs are written only on success.
  int get_QelState(int32_t* pVal, ErrorText* error);
  int get_bValue(int16_t nAdr, int32_t* pnVal, ErrorText* error);
  int put_bValue(int16_t nAdr, int32_t value, ErrorText* error);
  int get_Value(int16_t nAdr, int16_t nBits, int32_t* pnVal, ErrorText* error);
  int put_Value(int16_t nAdr, int16_t nBits, int32_t value, ErrorText* error);
  int UpdateReadCache(ErrorText* error);
  int UpdateWriteCache(ErrorText* error);
  int GetAbnormalIdCount(int32_t* pnVal, ErrorText* error);
  int DumpAbnormalId(std::string* pVal, ErrorText* error);
  int Open(const std::string& bstrParam, const std::string& bstrIoAllocation, int32_t nTimeout, ErrorText* error);
  int Close();
  int GetIoCount(int32_t* pnVal, ErrorText* error);
  int SetIoCount(int32_t nVal, ErrorText* error);
  int GetIoAllocation(std::string* pbstrIoAllocation, ErrorText* error);
  int SetIoAllocation(const std::string& bstrIoAllocation, ErrorText* error);
  int QelStart(ErrorText* error);
  int QelStop(ErrorText* error);
  int ExecuteSizing(ErrorText* error);
  int GetIdCount(int32_t* pnVal, ErrorText* error);
  int DumpId(std::string* pVal, ErrorText* error);

  // The image interface. Read: GetStatus, ReadIo. Write: merge, WriteIo.
  // Exchange: GetStatus, ReadIo, merge, WriteIo. Scan: GetStatus, ReadIo, the
  // merges in order, and WriteIo when the outputs changed since the last WriteIo.
  // Each of their exchanges is sent up to kImageTries times, so one lost
  // datagram fails none of them; the original members keep one try.
  static constexpr int kImageTries = 3;
  int Read(uint64_t* sequence, int32_t* state, std::vector<uint8_t>* inputs, ErrorText* error);
  int Write(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask, uint64_t* sequence,
            ErrorText* error);
  int Exchange(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask, uint64_t* sequence,
               int32_t* state, std::vector<uint8_t>* inputs, ErrorText* error);
  int Scan(const std::vector<OutputMerge>& merges, ImageRead* out, ErrorText* error);
  // Outputs set outside a scan (a doorbell): the merges in order, then
  // WriteIo when the outputs changed; *outputs the output image as written.
  int PushOutputs(const std::vector<OutputMerge>& merges, std::vector<uint8_t>* outputs, ErrorText* error);
  // Scan in steps for an event loop that waits on the socket itself: the
  // merges, then the input refresh a datagram at a time, each exchange tried
  // once. Start: 0 started; -1 not started, Scan does it all (the merges
  // changed the outputs, so a WriteIo is due; or the connection cannot
  // refresh so, GatewayConnection::BeginQuickRefresh); -2 its first send
  // failed. Step after the socket became readable: 2 nothing yet, 1 the
  // next request went out, 0 done (*out as Scan fills it), -1 failed.
  // Abandon: the answer did not come in time. After -2, -1 or Abandon,
  // Resume ends the scan as Scan would have gone on, the try made counted.
  // Start, Step and Abandon take commLock_ for their own time only: the
  // caller keeps every other member away meanwhile.
  using QuickSocket = GatewayConnection::QuickSocket;
  int StartQuickScan(const std::vector<OutputMerge>& merges, QuickSocket* socket);
  int StepQuickScan(ImageRead* out, QuickSocket* socket);
  void AbandonQuickScan();
  int ResumeQuickScan(const std::vector<OutputMerge>& merges, ImageRead* out, ErrorText* error);
  // The fail-safe's write: the safe image merged, then one WriteIo at once.
  int SafeWrite(const uint8_t values[kImageBytes], const uint8_t mask[kImageBytes], ErrorText* error);
  // The link's counters; zero before Open. Callable from any thread.
  LinkCounters::Snapshot Counters();
  // A snapshot kept up to date by every member; callable from any thread
  // without waiting for a member in progress.
  ConnectionInfo Info();
  // Two of its fields, without copying its texts.
  uint32_t IoCount();
  uint64_t Sequence();

  // The final release: an open gateway is told Stop, the connection goes, the
  // socket library is stopped. Runs once; later calls do nothing.
  void FinalRelease();

  // Ends the gateway exchange in progress at once and makes every later one
  // fail at once, a connection opened afterwards included. Callable from any
  // thread while a member runs: for shutting down while a gateway is silent.
  void Interrupt();

  bool HasConnection();

 private:
  int Failed(ErrorText* error);  // "Failed %s" with the connection's LastErrorText
  int ReadLocked(ImageRead* out);  // GetStatus and ReadIo; under commLock_
  void FillRead(uint16_t status, ImageRead* out);  // after a refresh; under commLock_
  int WriteMergedLocked(const std::vector<OutputMerge>& merges, std::vector<uint8_t>* outputs);  // under commLock_
  void MergeLocked(const std::vector<OutputMerge>& merges);  // into the output image; under commLock_
  void CopyOutputsLocked(std::vector<uint8_t>* outputs);     // the output image; under commLock_
  void MergeOutputs(const std::vector<uint8_t>& values, const std::vector<uint8_t>& mask);  // checked pair
  void PublishInfo();              // under commLock_
  template <typename Op>
  int Run(ErrorText* error, Op op);
  // A terminal ID count or map (registered or abnormal), converted for the caller.
  int IdCount(int (GatewayConnection::*get)(uint16_t*), int32_t* pnVal, ErrorText* error);
  int IdMap(int (GatewayConnection::*dump)(uint8_t*), std::string* pVal, ErrorText* error);

  std::mutex commLock_;
  TextBuffer<255> paramText_;
  std::unique_ptr<GatewayConnection> connection_;
  bool released_ = false;

  // The connection as Interrupt may reach it: set and cleared under both locks,
  // so Interrupt (which takes only this one) never sees a destroyed one.
  std::mutex interruptLock_;
  GatewayConnection* reachable_ = nullptr;
  bool interrupted_ = false;

  bool up_ = false;     // under commLock_
  int32_t state_ = 0;   // under commLock_
  std::mutex infoLock_;  // guards info_, never held during an exchange
  ConnectionInfo info_;
  bool published_ = false;  // info_ shows the connection's texts for:
  uint16_t publishedCount_ = 0;
  uint16_t publishedWord_ = 0;
};

}  // namespace tembrel
