#pragma once
// The real tembrel-modbus for a test: its configuration written from the
// test's units, the bus it looks for tembrel on, started and ended by its
// process id; the bound port read from its first line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace tembrel::test {

inline constexpr const char* kModbusBin = TEMBREL_MODBUS_BIN;
inline constexpr auto kFaceDeadline = std::chrono::seconds(10);

struct FaceUnit {
  int id = 1;
  std::string address;
  std::string writable = "32-63";
  int periodMs = 10;
  int timeoutMs = 100;
  std::string extraKeys = {};  // more lines of the section, as written
};

class ModbusFace {
 public:
  ModbusFace(const TempDir& dir, const std::string& busAddress, const std::vector<FaceUnit>& units,
             const std::string& extraModbus = {})
      : config_(dir.File("modbus.ini")), bus_(busAddress) {
    std::ofstream f(config_);
    f << "[modbus]\nlisten = 127.0.0.1:0\n" << extraModbus << "\n";
    for (const FaceUnit& u : units)
      f << "[unit." << u.id << "]\naddress = " << u.address << "\nwritable = " << u.writable
        << "\nperiod_ms = " << u.periodMs << "\ntimeout_ms = " << u.timeoutMs << "\n" << u.extraKeys << "\n";
  }

  // Starts it and reads the port; false when it did not say where it listens.
  // With the log, its standard error comes through the same pipe (WaitForLog).
  bool Start(bool withLog = false) {
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kModbusBin, "--config", config_},
        ChildProcess::Env{{"DBUS_SESSION_BUS_ADDRESS", bus_}, {"DBUS_SYSTEM_BUS_ADDRESS", bus_}}, std::string(),
        withLog);
    const std::string prefix = "listening on 127.0.0.1:";
    const auto end = std::chrono::steady_clock::now() + kFaceDeadline;
    while (std::chrono::steady_clock::now() < end) {
      const auto line = child_->ReadLine(kFaceDeadline);
      if (!line) return false;
      if (line->rfind(prefix, 0) == 0) {
        port_ = uint16_t(std::stoi(line->substr(prefix.size())));
        return true;
      }
      log_.push_back(*line);
    }
    return false;
  }

  // Waits for a line of the log (started withLog) that holds text.
  bool WaitForLog(const std::string& text) {
    for (const std::string& line : log_)
      if (line.find(text) != std::string::npos) return true;
    const auto end = std::chrono::steady_clock::now() + kFaceDeadline;
    while (std::chrono::steady_clock::now() < end) {
      const auto line = child_->ReadLine(std::chrono::milliseconds(200));
      if (!line) continue;
      log_.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  uint16_t Port() const { return port_; }
  const std::string& ConfigFile() const { return config_; }
  ChildProcess& Child() { return *child_; }

 private:
  std::string config_;
  std::string bus_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
  std::vector<std::string> log_;
};

// A bare TCP client for what no Modbus library sends: raw bytes, split
// frames, floods. Blocking with deadlines.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  // Exactly n bytes, or what came before the deadline or the end of stream.
  std::vector<uint8_t> Receive(size_t n, std::chrono::milliseconds deadline = kFaceDeadline) {
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (got.size() < n) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      uint8_t chunk[65536];
      const ssize_t r = recv(fd_, chunk, std::min(sizeof chunk, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), chunk, chunk + r);
    }
    return got;
  }
  // One reply: its header, then as many bytes as its length field says.
  std::vector<uint8_t> ReceiveAdu(std::chrono::milliseconds deadline = kFaceDeadline) {
    std::vector<uint8_t> adu = Receive(7, deadline);
    if (adu.size() < 7) return adu;
    const size_t length = size_t(adu[4] << 8 | adu[5]);
    if (length > 1) {
      const auto rest = Receive(length - 1, deadline);
      adu.insert(adu.end(), rest.begin(), rest.end());
    }
    return adu;
  }
  // True when the face closed the connection before the deadline.
  bool Closed(std::chrono::milliseconds deadline = kFaceDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      uint8_t chunk[4096];
      const ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
      if (r <= 0) return true;
    }
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A request ADU: MBAP with transaction and unit, then the PDU.
inline std::vector<uint8_t> Adu(uint16_t transaction, uint8_t unit, const std::vector<uint8_t>& pdu) {
  std::vector<uint8_t> a = {uint8_t(transaction >> 8), uint8_t(transaction), 0, 0,
                            uint8_t((pdu.size() + 1) >> 8), uint8_t(pdu.size() + 1), unit};
  a.insert(a.end(), pdu.begin(), pdu.end());
  return a;
}

// Function code 3/4 style: fc, address, count.
inline std::vector<uint8_t> ReadPdu(uint8_t function, uint16_t address, uint16_t count) {
  return {function, uint8_t(address >> 8), uint8_t(address), uint8_t(count >> 8), uint8_t(count)};
}

}  // namespace tembrel::test
