#include "udp_comm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tembrel {

namespace {

constexpr in_addr_t kBroadcast = 0xFFFFFFFFu;  // 255.255.255.255, host order

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Host as a name (a dotted address resolves too); otherwise read as dotted
// text, where anything that is none gives 255.255.255.255.
in_addr_t ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
    in_addr_t address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return address;
  }
  return inet_addr(host.c_str());  // INADDR_NONE for a text that is no address
}

// A service name for "udp", else the decimal reading of the text (blanks and a
// sign accepted, stops at the first non-digit), low 16 bits.
uint16_t ResolvePort(const std::string& port) {
  if (servent* service = getservbyname(port.c_str(), "udp")) return ntohs(uint16_t(service->s_port));
  return uint16_t(std::strtol(port.c_str(), nullptr, 10));
}

// Until when each local port rests after it was closed with an answer, or a
// copy of one, still to come (ms; 0 never), process-wide: another connection
// to the same gateway must not take it either.
std::atomic<int64_t> gQuarantine[65536];

uint16_t LocalPort(int socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

bool InQuarantine(uint16_t port, int64_t now) {
  return now < gQuarantine[port].load(std::memory_order_relaxed);
}

}  // namespace

UdpComm::UdpComm() = default;

UdpComm::~UdpComm() { Close(); }

// A receive blocks in recvmsg (one system call, no poll before it); shutting
// the reading side down ends it, and every later one returns at once.
void UdpComm::Interrupt() {
  interrupted_.store(true);
  std::lock_guard lock(socketLock_);
  if (socket_ >= 0) shutdown(socket_, SHUT_RD);
}

bool UdpComm::IsBroadcastDestination() const {
  return destination_.sin_addr.s_addr == htonl(kBroadcast);
}

int UdpComm::Open(const char* addressText, int timeoutMs) {
  const char* text = addressText ? addressText : "";
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) {
    hostText_.assign(text);
    portText_.clear();
  } else {
    hostText_.assign(text, size_t(colon - text));
    const char* port = colon + 1;
    const char* second = std::strchr(port, ':');
    portText_.assign(port, second ? size_t(second - port) : std::strlen(port));
  }

  Close();
  {
    std::lock_guard lock(socketLock_);
    socket_ = NewSocket();
    ++socketId_;
    receiveWaitMs_ = -1;
    owed_ = false;  // a new socket: nothing can come for it yet
    dirtyUntilMs_ = 0;
  }
  if (socket_ < 0) {
    // Said, so that no failure reaches a client with an empty reason (the
    // descriptors running out is the likely one).
    ErrorText.format("socket() error=%x", errno);
    return 0;
  }

  broadcastEnabled_ = false;
  if (hostText_.empty()) {
    int on = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      ErrorText.format("setopt() SO_BROADCAST error=%x", errno);
      return 0;
    }
    broadcastEnabled_ = true;
  }

  std::memset(&destination_, 0, sizeof destination_);
  destination_.sin_family = AF_INET;
  destination_.sin_addr.s_addr = hostText_.empty() ? htonl(kBroadcast) : ResolveHost(hostText_);

  if (!portText_.empty()) {
    uint16_t port = ResolvePort(portText_);
    if (port == 0) {
      ErrorText.format("can't retrieve or illegal port number=%d", int(port));
      return 0;
    }
    destination_.sin_port = htons(port);
  }

  ErrorText.clear();
  timeoutMs_ = timeoutMs;  // kept from before when the open fails
  return 1;
}

int UdpComm::NewSocket() {
  // Sockets on quarantined ports are held until a free one came, so the
  // system does not hand the same port out again; the last one is taken
  // whatever its port should every try hit one.
  constexpr int kTries = 8;
  int held[kTries];
  int count = 0;
  int fresh = -1;
  const int64_t now = NowMs();
  while (fresh < 0) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) break;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        (InQuarantine(LocalPort(s), now) && count < kTries - 1)) {
      held[count++] = s;
      if (count == kTries) break;
      continue;
    }
    fresh = s;
  }
  const int saved = errno;
  for (int i = 0; i < count; ++i) close(held[i]);
  errno = saved;
  return fresh;
}

void UdpComm::CloseSocketLocked() {
  if (socket_ < 0) return;
  // A port that may still get an answer rests a minute; one closed on a
  // dirty link, which may still get a copy, a few seconds (a dirty link
  // closes one a request, and the system has some 28,000 to give out).
  const int64_t now = NowMs();
  const int64_t rest = owed_ ? kPortQuarantineMs : now < dirtyUntilMs_ ? kDirtyPortRestMs : 0;
  if (rest > 0) {
    const uint16_t port = LocalPort(socket_);
    if (port != 0) gQuarantine[port].store(now + rest, std::memory_order_relaxed);
  }
  shutdown(socket_, SHUT_RDWR);
  close(socket_);
  socket_ = -1;
}

bool UdpComm::Renew() {
  std::lock_guard lock(socketLock_);
  if (interrupted_.load()) return false;
  CloseSocketLocked();
  receiveWaitMs_ = -1;
  const int fresh = NewSocket();
  if (fresh < 0) return false;  // still owed: the next request tries again
  if (broadcastEnabled_) {
    int on = 1;
    setsockopt(fresh, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  socket_ = fresh;
  ++socketId_;
  owed_ = false;
  return true;
}

int UdpComm::Send(const char* chars, int count) {
  if (interrupted_.load()) return -1;
  if (IsBroadcastDestination()) {
    DiscardPending();
  } else {
    // Whatever waits now was asked for by nobody: a duplicate, or an answer
    // that came after its request's was taken. A link that shows one, or
    // leaves an answer owed, sends from a fresh port for a while, since the
    // next stray might come during a wait and pass for its answer.
    const int64_t now = NowMs();
    if (DiscardPending() > 0 || owed_) dirtyUntilMs_ = now + kDirtyMs;
    if (now < dirtyUntilMs_ && !Renew()) return -1;
  }
  if (socket_ < 0) return -1;
  owed_ = true;
  counters_.Request();
  ssize_t sent = sendto(socket_, chars, size_t(count), 0, reinterpret_cast<const sockaddr*>(&destination_),
                        sizeof destination_);
  return sent < 0 ? -1 : int(sent);
}

int UdpComm::DiscardPending() {
  if (socket_ < 0) return 0;
  char scrap[1];
  int dropped = 0;
  // A socket shut down by Interrupt reads 0 for ever: the flag ends the loop.
  while (!interrupted_.load() && recv(socket_, scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++dropped;
  if (dropped > 0) counters_.Late(uint64_t(dropped));
  return dropped;
}

int UdpComm::Receive(char* area, int capacity) {
  if (socket_ < 0 || interrupted_.load()) return -1;
  if (timeoutMs_ < 0) return 0;
  const timeval wait = WaitTime(timeoutMs_);
  const int64_t deadline = NowMs() + int64_t(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
  for (bool first = true;; first = false) {
    // The first wait is the whole time-out, the same every call, so the
    // option is set only when it changes; a dropped datagram waits the rest.
    int64_t waitMs = int64_t(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
    if (!first) waitMs = std::max<int64_t>(deadline - NowMs(), 0);
    int flags = 0;
    if (waitMs == 0) {
      flags = MSG_DONTWAIT;  // SO_RCVTIMEO 0 would wait for ever
    } else if (waitMs != receiveWaitMs_) {
      const timeval tv = WaitTime(int(waitMs));
      if (setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
      receiveWaitMs_ = int(waitMs);
    }

    const int got = ReceiveOne(area, capacity, flags);
    if (interrupted_.load()) return -1;
    if (got == -1) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (deadline - NowMs() <= 0) return 0;
        continue;
      }
      if (errno == EINTR) return 0;  // a failed wait, as a time-out
      return -1;
    }
    if (got == -2) return -1;  // longer than the area
    if (got == 0) {
      if (deadline - NowMs() <= 0) return 0;
      continue;  // not from the gateway, or empty: dropped, the wait goes on
    }
    return got;
  }
}

int UdpComm::ReceiveOne(char* area, int capacity, int flags) {
  sockaddr_in from{};
  iovec iov{area, size_t(capacity)};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t got = recvmsg(socket_, &msg, flags);
  if (got < 0) return -1;
  if (!IsBroadcastDestination() && from.sin_addr.s_addr != destination_.sin_addr.s_addr) return 0;
  lastSource_ = from;
  if (msg.msg_flags & MSG_TRUNC) return -2;
  return int(got);
}

int UdpComm::ReceiveNow(char* area, int capacity) {
  if (socket_ < 0 || interrupted_.load()) return -1;
  for (;;) {
    const int got = ReceiveOne(area, capacity, MSG_DONTWAIT);
    if (interrupted_.load()) return -1;
    if (got == -1) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (got == -2) return -1;
    if (got > 0) return got;
  }
}

timeval UdpComm::WaitTime(int timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return tv;
}

int UdpComm::Close() {
  std::lock_guard lock(socketLock_);
  CloseSocketLocked();
  owed_ = false;
  return 1;
}

int StartSockets() { return 1; }
int StopSockets() { return 1; }

}  // namespace tembrel
