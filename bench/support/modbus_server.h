#pragma once
// The Modbus/TCP peer a user would pick instead of a gateway: a libmodbus
// server on 127.0.0.1 with 512 coils, serving one client on a thread of its
// own, and a client connected to it that reads and writes 512 bits.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace tembrel::bench {

class ModbusServer {
 public:
  ModbusServer() {
    mapping_ = modbus_mapping_new(512, 512, 0, 0);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 1);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ModbusServer() {
    thread_.join();  // ends when the client disconnects
    modbus_free(ctx_);
    modbus_mapping_free(mapping_);
    close(listen_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    int s = listen_;
    if (modbus_tcp_accept(ctx_, &s) < 0) return;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int n = modbus_receive(ctx_, query);
      if (n > 0)
        modbus_reply(ctx_, query, n, mapping_);
      else if (n == -1)
        break;
    }
    modbus_close(ctx_);
  }

  modbus_mapping_t* mapping_ = nullptr;
  modbus_t* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A client of a ModbusServer: one read_bits(512) and one write_bits(512).
// The server is its own, or one at port in another process.
class ModbusPair {
 public:
  ModbusPair() : server_(std::make_unique<ModbusServer>()) { Connect(server_->Port()); }
  explicit ModbusPair(int port) { Connect(port); }
  ~ModbusPair() {
    modbus_close(ctx_);
    modbus_free(ctx_);
    server_.reset();  // its thread ends with the connection
  }
  bool Ready() const { return ready_; }
  bool Exchange() {
    return modbus_read_bits(ctx_, 0, 512, bits_) == 512 && modbus_write_bits(ctx_, 0, 512, bits_) == 512;
  }

 private:
  void Connect(int port) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    ready_ = ctx_ != nullptr && modbus_connect(ctx_) == 0;
  }

  std::unique_ptr<ModbusServer> server_;
  modbus_t* ctx_ = nullptr;
  bool ready_ = false;
  uint8_t bits_[512] = {};
};

}  // namespace tembrel::bench
