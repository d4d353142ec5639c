#pragma once
// One gateway as the server sees it: address, endpoint, open sequence with
// lazy recovery, point count and allocation, the last error as text, and the
// double-buffered input and output images.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "gateway_commands.h"
#include "gateway_frame.h"
#include "text_buffer.h"
#include "udp_comm.h"

namespace tembrel {

// The images hold 512 points; a larger IoCount is kept as reported but
// transfers and point access never go past this.
constexpr int kMaxPoints = kImageBytes * 8;
constexpr const char* kDefaultGatewayPort = "10001";

namespace test {
struct ConnectionProbe;  // white-box access for the connection's own tests
}

// The connection guards itself: exchanges run under its connection lock and
// the images are touched only under its image lock, so callers use the
// operations below and never its state.
class GatewayConnection {
 public:
  using Image = std::span<uint8_t, kImageBytes>;
  using ConstImage = std::span<const uint8_t, kImageBytes>;

  // A connection to addressText ("host:port"), not yet opened.
  explicit GatewayConnection(const char* addressText);
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // Results: 0 on success, -1 (or the failing command's result) on failure
  // with the reason in LastErrorText.
  int Open(uint16_t allocation, int32_t timeoutMs);
  // Stop, tried up to kStopTries times until the gateway answers, then the
  // endpoint closed: the final release must not leave the field bus running.
  int Close();
  static constexpr int kStopTries = 3;
  // tries: how often a lost or rejected exchange is sent again within the
  // call (each from a fresh source port). Only commands whose repetition has
  // the same effect take more than one: GetStatus, ReadIo, the whole-image WriteIo.
  int QelState(uint16_t* status, int tries = 1);
  int SetIoCount(uint16_t value);
  int GetIoCount(uint16_t* value);
  int SetIoAllocation(uint16_t value);
  int GetIoAllocation(uint16_t* value);
  int QelStart();
  int QelStop();
  int ExecuteSizing();

  // The input image from the gateway, the output image to it.
  int UpdateReadCache(int tries = 1);
  int UpdateWriteCache(int tries = 1);
  // The input refresh of a scan (GetStatus, then ReadIo) one datagram at a
  // time, for a caller that waits on the socket itself and serves many
  // connections so. Each exchange is tried once; when that fails, Resume
  // goes on with the blocking refresh where it stands, its tries counted
  // with the one made. Begin: 0 once GetStatus went out; 1 when sending it
  // failed (Resume); -1 when only the blocking calls may refresh (an error
  // pending, to be recovered first; a broadcast destination; no time-out).
  // Step, once the socket became readable: 2 nothing came for it yet, 1
  // ReadIo went out, 0 both answered (the state in *status, the input image
  // and Sequence refreshed), -1 failed (Resume). Abandon: the answer did not
  // come in time (Resume). The socket to wait on is set after 0 and 1.
  struct QuickSocket {
    int socket = -1;
    uint64_t id = 0;  // changes with the socket, as UdpComm::SocketId
    int timeoutMs = 0;
  };
  int BeginQuickRefresh(QuickSocket* socket);
  int StepQuickRefresh(uint16_t* status, QuickSocket* socket);
  void AbandonQuickRefresh();
  // tries as UpdateReadCache's; 0, or -1 with the reason in LastErrorText.
  // Without a quick refresh to go on from, the whole blocking refresh.
  int ResumeQuickRefresh(uint16_t* status, int tries);

  // Point access: nBits points from nAdr, point nAdr in bit 0.
  int GetValue(int nAdr, int nBits, int32_t* value);
  int PutValue(int nAdr, int nBits, int32_t value);
  // Whole images, each copy taken under the image lock: the input image as
  // the last refresh left it, the output image as the next update sends it,
  // and a merge that sets the output bits under mask to those of values.
  void CopyInputImage(Image image) const;
  void CopyOutputImage(Image image) const;
  void MergeOutputImage(ConstImage values, ConstImage mask);

  // Bytes each transfer carries: IoCount / 8, at most 64. Sequence: input
  // refreshes completed (UpdateReadCache successes), readable from any
  // thread. OutputsChanged: the output image differs from what the last
  // successful WriteIo carried (zero before any).
  int ImageBytes() const { return PointLimit() / 8; }
  uint64_t Sequence() const { return sequence_.load(std::memory_order_relaxed); }
  bool OutputsChanged() const;

  // ID reports; the maps take kImageBytes, zeroed by the caller.
  int GetIdCount(uint16_t* count);
  int DumpId(uint8_t* map);
  int GetAbnormalIdCount(uint16_t* count);
  int DumpAbnormalId(uint8_t* map);

  // Makes a waiting exchange end at once and every later one fail; callable
  // from any thread. For shutting down while a gateway is silent.
  void Interrupt() {
    if (comm_) comm_->Interrupt();
  }

  // What the link has done (requests, failures, repeats, recoveries, round
  // trips); readable from any thread while the connection exists.
  LinkCounters::Snapshot Counters() const { return comm_ ? comm_->Counters().Read() : LinkCounters::Snapshot{}; }
  // The same as a plain copy, to be summarized once any lock is let go.
  void CopyCounters(LinkCounters::Samples* out) const {
    if (comm_) {
      comm_->Counters().Copy(out);
    } else {
      out->counts = {};
      out->kept = 0;
    }
  }

  // The address text ("host:port"), the reason of the last failure (empty
  // when no error is pending), the point count and allocation last set or read.
  const TextBuffer<255>& AddressText() const { return addressText_; }
  const ErrorText& LastErrorText() const { return lastErrorText_; }
  uint16_t IoCount() const { return ioCount_; }
  uint16_t IoAllocation() const { return ioAllocation_; }
  // Points that transfers and point access work on: IoCount, at most 512.
  int PointLimit() const { return ioCount_ > kMaxPoints ? kMaxPoints : ioCount_; }

 private:
  friend struct test::ConnectionProbe;

  LinkContext Link() { return LinkContext{*comm_, areas_, lastErrorText_}; }
  // A ReadIo's transfer became the input image: one refresh more.
  void TakeReadTransfer();
  int OpenSequence(uint16_t allocation);
  // Runs OpenSequence when an error is pending; 0 when none was or it worked.
  int Recover();
  // -1 without a Comm object, else Recover's result.
  int ReadyToExchange();
  // One command under the connection lock, its failure copied into LastErrorText.
  template <typename Send>
  int RunOne(Send send);
  // send(link) up to tries times, until it succeeds or the endpoint was interrupted.
  template <typename Send>
  int Repeat(int tries, Send send);
  // A word command whose value is kept once set, or once read.
  int SetWord(uint16_t& kept, uint16_t value, int (*send)(LinkContext&, uint16_t));
  int GetWord(uint16_t& kept, uint16_t* value, int (*read)(LinkContext&, uint16_t*));
  // Both range tests of point access; the nBits test comes first.
  bool CheckRange(int nAdr, int nBits);

  TextBuffer<255> addressText_;
  ErrorText lastErrorText_;
  uint16_t ioCount_ = 0;
  uint16_t ioAllocation_ = 0;
  std::unique_ptr<UdpComm> comm_;
  std::mutex connectionLock_;     // one exchange at a time
  mutable std::mutex imageLock_;  // the two images
  // Each image and the area its transfer works in, so a failed transfer
  // leaves the image as it was.
  uint8_t readImage_[kImageBytes] = {};
  uint8_t readTransfer_[kImageBytes] = {};
  uint8_t writeImage_[kImageBytes] = {};
  uint8_t writeTransfer_[kImageBytes] = {};
  FrameAreas areas_{};
  std::atomic<uint64_t> sequence_{0};
  uint8_t written_[kImageBytes] = {};  // what the last successful WriteIo carried
  // A quick refresh in progress: what it waits for, when that was sent, the state it read.
  enum class Quick { kNone, kStatus, kReadIo } quick_ = Quick::kNone;
  uint64_t quickSentUs_ = 0;
  uint16_t quickStatus_ = 0;
};

// Makes a connection for an address text (":10001" appended when it has no
// ':'). Gives none, with the reason in *why, when the text does not fit
// AddressText.
std::unique_ptr<GatewayConnection> CreateConnection(const char* addressText, ErrorText* why);
void DestroyConnection(std::unique_ptr<GatewayConnection> connection);

}  // namespace tembrel
