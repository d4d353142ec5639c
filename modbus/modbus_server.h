#pragma once
// The Modbus/TCP listener: one epoll loop for every connection, each with
// its own buffers, so a silent, half-open or slow client holds nothing but
// its descriptor. Requests pipelined on a connection are answered in order;
// a write holds its connection's later requests (not other connections)
// until its unit's worker has the gateway's answer.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "modbus_config.h"
#include "unit_link.h"
#include "unit_table.h"

namespace tembrel::modbus {

class ModbusServer {
 public:
  // A unit the server answers for: its link and its register map.
  struct Unit {
    UnitLink* link = nullptr;
    std::unique_ptr<UnitTable> table;
  };

  explicit ModbusServer(ServerSettings settings);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  void AddUnit(uint8_t id, UnitLink* link, std::unique_ptr<UnitTable> table);
  // Binds and listens; false with error set.
  bool Listen(std::string& error);
  // The bound address, "host:port".
  std::string Address() const;
  // Serves until Stop().
  void Run();
  // From any thread.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    uint64_t id = 0;
    std::vector<uint8_t> in;
    size_t inStart = 0;
    std::vector<uint8_t> out;
    size_t outSent = 0;
    bool waiting = false;   // a write is with its unit
    bool peerGone = false;  // end of stream came while waiting
    uint8_t pendingAdu[kMaxAduBytes];
    size_t pendingBytes = 0;
    uint32_t events = 0;
    std::chrono::steady_clock::time_point lastHeard;
  };
  struct Completion {
    uint64_t connection;
    bool ok;
  };

  void Accept();
  void Receive(Connection& c);
  void Serve(Connection& c);  // answers what is buffered, in order
  void Handle(Connection& c, const Frame& frame);
  bool Flush(Connection& c);  // false: the connection broke
  void UpdateEvents(Connection& c);
  void CloseConnection(uint64_t id);
  void Complete();  // the writes the units answered
  void SweepIdle();

  ServerSettings settings_;
  std::array<Unit, 256> units_;
  int listen_ = -1;
  int epoll_ = -1;
  int stop_ = -1;      // eventfd
  int complete_ = -1;  // eventfd
  int spare_ = -1;     // a descriptor kept back, to refuse a connection when none is left
  sockaddr_storage bound_{};
  uint64_t nextId_ = 16;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint8_t chunk_[16 * 1024];  // what one recv takes, before it joins a connection's buffer
  std::mutex completionsMutex_;
  std::vector<Completion> completions_;
};

}  // namespace tembrel::modbus
