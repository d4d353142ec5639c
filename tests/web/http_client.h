#pragma once
// A plain HTTP/1.1 client over a loopback socket, enough to send what a
// browser or a hostile peer sends: any method, headers and body, and to
// read a server-sent event stream as it comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace tembrel::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

inline std::string Base64(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -6;
  for (unsigned char c : in) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += k[(value >> bits) & 0x3f];
      bits -= 6;
    }
  }
  if (bits > -6) out += k[((value << 8) >> (bits + 8)) & 0x3f];
  while (out.size() % 4) out += '=';
  return out;
}

class HttpConnection {
 public:
  explicit HttpConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HttpConnection() {
    if (fd_ >= 0) close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Reads until the text read holds until, the peer closes, or the deadline.
  std::string& ReadUntil(const std::string& until, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (until.empty() || received_.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) break;
      char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, size_t(n));
    }
    return received_;
  }
  std::string& Received() { return received_; }
  int Fd() const { return fd_; }
  // One read of what is there, without waiting; false once the peer closed.
  bool ReadAvailable() {
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received_.append(buffer, size_t(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  // True when the peer closed within deadline (whatever it sent first).
  bool Closed(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
      char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      received_.append(buffer, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  std::string received_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::map<std::string, std::string> headers;
  std::string body;
  std::string user;  // with password: an Authorization: Basic header
  std::string password;
};

// The request as sent: Host names the loopback port, the connection closes
// after the answer.
inline std::string RequestText(int port, const HttpRequest& r) {
  std::string text = r.method + " " + r.path + " HTTP/1.1\r\n";
  std::map<std::string, std::string> headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                                {"Connection", "close"}};
  if (!r.user.empty()) headers["Authorization"] = "Basic " + Base64(r.user + ":" + r.password);
  if (r.method == "POST") headers["Content-Length"] = std::to_string(r.body.size());
  for (const auto& [k, v] : r.headers) headers[k] = v;
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  return text + "\r\n" + r.body;
}

// The answer in what a connection received until it closed.
inline HttpAnswer ParseAnswer(const std::string& got) {
  HttpAnswer a;
  const auto split = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return a;
  a.status = std::stoi(got.substr(9, 3));
  a.headers = got.substr(0, split);
  a.body = got.substr(split + 4);
  return a;
}

inline HttpAnswer Http(int port, const HttpRequest& r, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  HttpConnection c(port);
  if (!c.Ok() || !c.Send(RequestText(port, r))) return {};
  return ParseAnswer(c.ReadUntil({}, deadline));
}

}  // namespace tembrel::test
