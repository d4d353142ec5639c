#pragma once
// The floor's gateway hop: one request frame sent from a socket of its own to
// the simulator and its answer received, with nothing around it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "gateway_frame.h"

namespace tembrel::bench {

class BareUdp {
 public:
  explicit BareUdp(uint16_t port) : socket_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
  }
  ~BareUdp() { close(socket_); }
  BareUdp(const BareUdp&) = delete;
  BareUdp& operator=(const BareUdp&) = delete;

  // A frame to send, made once.
  struct Frame {
    char text[tembrel::kFrameChars];
    int length = 0;
  };
  static Frame Make(uint8_t code, const uint8_t* payload, int n) {
    Frame f;
    f.length = tembrel::EncodeRequest(code, payload, n, f.text);
    return f;
  }
  // False when no well-formed answer came.
  bool Exchange(const Frame& frame) {
    sendto(socket_, frame.text, size_t(frame.length), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    return recv(socket_, answer_, sizeof answer_, 0) >= 15;
  }

 private:
  int socket_;
  sockaddr_in to_{};
  char answer_[tembrel::kFrameChars];
};

}  // namespace tembrel::bench
