#pragma once
// The requesting side for the simulator's tests, with plain sockets and its own
// few lines of frame code, so the simulator is checked against neither itself
// nor the server's link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tembrel::test {

struct Datagram {
  std::string text;
  std::string host;
  uint16_t port = 0;
};

class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() { close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  uint16_t Port() const { return port_; }

  void Send(const std::string& text, uint16_t to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(text.size()));
  }

  std::optional<Datagram> Receive(std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(deadline.count())) != 1) return std::nullopt;
    std::vector<char> buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return std::nullopt;
    return Datagram{std::string(buffer.data(), size_t(got)), inet_ntoa(from.sin_addr), ntohs(from.sin_port)};
  }

  // One request, its first datagram back (empty text when nothing came).
  std::string Exchange(const std::string& request, uint16_t to) {
    Send(request, to);
    std::optional<Datagram> answer = Receive();
    return answer ? answer->text : std::string();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// ':' + uppercase hex of the raw bytes, the BCC, CR LF.
inline std::string Frame(const std::vector<uint8_t>& raw) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = ":";
  uint8_t sum = 0;
  for (uint8_t b : raw) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
    sum = uint8_t(sum + b);
  }
  const uint8_t bcc = uint8_t(-sum);
  text += kDigits[bcc >> 4];
  text += kDigits[bcc & 15];
  return text + "\r\n";
}

// A request: 00, code, FF, payload length high first, payload.
inline std::string Request(uint8_t code, const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> raw = {0x00, code, 0xFF, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  raw.insert(raw.end(), payload.begin(), payload.end());
  return Frame(raw);
}

// The raw bytes of a frame text (no BCC test), nothing if it is not ':' + hex + CR LF.
inline std::optional<std::vector<uint8_t>> RawBytes(const std::string& text) {
  if (text.size() < 3 || text[0] != ':' || text.substr(text.size() - 2) != "\r\n" || text.size() % 2 != 1)
    return std::nullopt;
  std::vector<uint8_t> raw;
  for (size_t i = 1; i + 2 < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    if (pair.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
    raw.push_back(uint8_t(std::stoi(pair, nullptr, 16)));
  }
  return raw;
}

// The data of a well-formed answer to `code`: echo, code byte, length, BCC
// and layout all checked; a failure is reported and gives nothing.
inline std::optional<std::vector<uint8_t>> AnswerData(const std::string& text, uint8_t code, uint8_t codeByte = 0) {
  std::optional<std::vector<uint8_t>> raw = RawBytes(text);
  if (!raw || raw->size() < 6) {
    ADD_FAILURE() << "not an answer frame: '" << text << "'";
    return std::nullopt;
  }
  const std::vector<uint8_t>& r = *raw;
  uint8_t sum = 0;
  for (uint8_t b : r) sum = uint8_t(sum + b);
  const size_t m = size_t(r[3]) << 8 | r[4];
  EXPECT_EQ(r[0], 0x00) << text;
  EXPECT_EQ(r[1], code) << text;
  EXPECT_EQ(r[2], codeByte) << text;
  EXPECT_EQ(r.size(), 6 + m) << text;
  EXPECT_EQ(sum, 0) << "BCC of " << text;
  if (r[0] != 0 || r[1] != code || r[2] != codeByte || r.size() != 6 + m || sum != 0) return std::nullopt;
  return std::vector<uint8_t>(r.begin() + 5, r.end() - 1);
}

}  // namespace tembrel::test
