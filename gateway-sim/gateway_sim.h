#pragma once
// A gateway peer on UDP for tests, benchmarks and the demo: answers the
// fourteen commands as a gateway does, injects faults on request and records
// every request it receives. Thread-safe; it serves on a thread of its own
// (Start), or a caller's thread hands it each datagram (Answer).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct sockaddr_in;

namespace tembrel::sim {

enum class InputPattern {
  kFixed,          // the inputs set with SetInputs
  kCounter,        // a 32-bit counter in bytes 0-3, +1 per ReadIo answered
  kFollowOutputs,  // the last image written by WriteIo
};

enum class FaultKind {
  kDrop,                // no answer
  kDelay,               // the right answer, delayMs late (the thread goes on serving)
  kWrongBcc,            // the check byte off by one
  kWrongEcho,           // another command code echoed
  kForeignSenderFirst,  // a well-formed answer from foreignHost first, then the real one
  kShort,               // a datagram of 14 characters
  kOversize,            // a datagram of 1501 characters (a valid frame start)
  kLyingLength,         // a data length field 4 bytes larger than the data sent
  kZeroLength,          // an empty datagram first, then the real answer
  kRaw,                 // the text in raw instead of the answer
};

// A request's effect (Start, WriteIo, ...) takes place whatever a fault does to
// its answer, as on a gateway whose answer is lost on the way.
struct Fault {
  FaultKind kind = FaultKind::kDrop;
  int command = -1;  // only requests with this code; -1 for any
  int count = 1;     // how many matching requests; -1 for every one from now on
  int delayMs = 0;   // kDelay
  std::string foreignHost = "127.0.0.2";  // kForeignSenderFirst; loopback only, else nothing is sent from it
  std::string raw;   // kRaw
};

struct SimConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 10001;  // 0 picks a free one
  uint16_t points = 512;
  uint8_t state = 0;      // bus-state bits; 0x20 (running) is kept by Start/Stop
  bool running = false;
  uint16_t allocation = 0;
  std::vector<int> ids = {};       // registered terminal IDs, 0-511
  std::vector<int> abnormal = {};  // abnormal terminal IDs, 0-511
  InputPattern pattern = InputPattern::kFixed;
  std::vector<uint8_t> inputs = {};  // the fixed input image, up to 64 bytes
  uint8_t codeByte = 0;              // the code byte of every answer
  size_t recordLimit = 100000;       // keep only the latest this many requests; 0 keeps all
};

struct RecordedRequest {
  uint8_t code = 0;
  std::vector<uint8_t> payload;
  std::string text;         // the datagram as received
  std::string senderHost;   // dotted address
  uint16_t senderPort = 0;
};

class GatewaySim {
 public:
  explicit GatewaySim(SimConfig config = {});
  ~GatewaySim();  // stops
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Binds and starts serving; false with Error() when the address is taken.
  bool Start();
  void Stop();
  std::string Error() const;
  uint16_t Port() const;
  std::string Host() const;
  std::string Address() const;  // "host:port"

  // The gateway's state.
  void SetState(uint8_t bits);  // the running bit included
  uint8_t State() const;        // with 0x20 while running
  bool Running() const;
  void SetPoints(uint16_t points);
  uint16_t Points() const;
  uint16_t Allocation() const;
  void SetIds(std::vector<int> ids);
  void SetAbnormal(std::vector<int> abnormal);
  void SetInputs(std::vector<uint8_t> inputs);
  void SetPattern(InputPattern pattern);
  std::vector<uint8_t> Outputs() const;  // the last WriteIo data, 64 bytes
  // Answers a command with these data bytes from now on (-1 clears all).
  void OverrideData(int command, std::vector<uint8_t> data);

  // Faults, taken in the order they were added.
  void AddFault(Fault fault);
  void ClearFaults();

  // What was received, in order; malformed requests are recorded with code 0xFF
  // and get no answer.
  std::vector<RecordedRequest> Requests() const;
  std::vector<uint8_t> Codes() const;  // the codes of Requests()
  size_t RequestCount() const;
  void ClearRequests();
  // Requests() and ClearRequests() in one step, so none is lost in between:
  // for long runs that look at everything received.
  std::vector<RecordedRequest> TakeRequests();
  // Waits until at least n requests were received or the deadline passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds deadline) const;
  // Requests per code since construction, in order of first arrival (0xFF for
  // malformed ones); neither ClearRequests nor recordLimit changes it.
  std::vector<std::pair<uint8_t, size_t>> CommandTally() const;

  // The counter pattern: how many ReadIo it has answered, which is the value
  // the latest answer carried.
  uint32_t Counter() const;
  // When the ReadIo answered with counter value n arrived (wall clock, ns since
  // 1970); 0 for a value not sent yet. Tells which request an answer belongs to.
  uint64_t CounterArrivalNs(uint32_t n) const;
  // The source port of that ReadIo (0 likewise): two copies of one request
  // come from one port.
  uint16_t CounterSourcePort(uint32_t n) const;

  // Serves one datagram as the serving thread does, for a caller that serves
  // many simulators from one thread of its own and never calls Start: records
  // it, applies its effect and returns what the gateway's own socket sends
  // back to `from`, in order (nothing for no answer). Faults apply, less their
  // delay and the foreign sender's copy.
  std::vector<std::string> Answer(const char* text, size_t size, const sockaddr_in& from);

 private:
  struct Impl;
  Impl* impl_;
};

// The answer frame a gateway sends: ':' + hex of 00 code codeByte m data BCC + CR LF.
std::string EncodeAnswer(uint8_t code, uint8_t codeByte, const std::vector<uint8_t>& data);

}  // namespace tembrel::sim
