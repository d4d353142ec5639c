#pragma once
// Holds the Comm object of the connection the monitor dialog uses and makes
// the calls of its cycle: the retried calls give plain results (a failure
// value after three attempts made one right after another), the point copies
// raise ComError.
#include <cstdint>
#include <string>

#include "vek_io_comm_ptr.h"

namespace orlenda {

class IoServerClient;

class IoCommClient {
 public:
  static constexpr int kAttempts = 3;

  explicit IoCommClient(IoServerClient& serverClient);
  virtual ~IoCommClient();
  IoCommClient(const IoCommClient&) = delete;
  IoCommClient& operator=(const IoCommClient&) = delete;

  // 0 when OpenComm gave an object (also when it does not give IVekIoComm:
  // every later call then fails), -1 when it gave none.
  int Connect(const std::string& address, const std::string& allocation, uint32_t timeoutMs);
  // Always 0; gives the Comm object back.
  int Disconnect();

  int32_t GetQelState();     // the state bits, or -2
  int32_t UpdateReadCache();   // 0, or -2
  int32_t UpdateWriteCache();  // 0, or -2
  int32_t GetAbnormalIdCount();  // the count, or -1
  std::string DumpAbnormalId();  // the dump, or an empty text

  // bValue read at input, written at output. Raises ComError.
  void CopyPoint(int32_t input, int32_t output);
  // Value read and written in fields of up to 32 points. Raises ComError;
  // the fields written before a failure stay written.
  void CopyPoints(int32_t input, int32_t output, int32_t count);

  bool Connected() const { return connected_; }
  const VekIoCommPtr& Comm() const { return comm_; }

 private:
  bool connected_ = false;
  IoServerClient& serverClient_;
  VekIoCommPtr comm_;
};

}  // namespace orlenda
