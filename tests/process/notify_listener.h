#pragma once
// The socket a service manager gives a service through NOTIFY_SOCKET.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tembrel_sandbox.h"

namespace tembrel::test {

// The socket a service manager gives a service through NOTIFY_SOCKET: the test
// reads what the service reports.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
  }
  ~NotifyListener() {
    if (fd_ >= 0) close(fd_);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Reads reports until a line equal to `line` comes after the one the last
  // successful wait found; false at the deadline.
  bool WaitFor(const std::string& line, std::chrono::milliseconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (; checked_ < lines_.size(); ++checked_)
        if (lines_[checked_] == line) {
          ++checked_;
          return true;
        }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::istringstream in(std::string(buf, std::size_t(n)));
      for (std::string l; std::getline(in, l);) lines_.push_back(l);
    }
  }
  // Every line reported so far, in order.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
};

}  // namespace tembrel::test
