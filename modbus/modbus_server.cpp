/*
 * Serves Modbus/TCP clients from one epoll loop. Received bytes collect in a connection's in
 * buffer, Serve cuts them into frames, Handle puts the reply in out, and Flush sends it. A write
 * instead parks its prepared reply in the connection until the unit's link reports the result,
 * which Complete picks up from a list shared under a mutex. The connections themselves have no
 * lock, so other threads must go through that list or Stop. Listen has to succeed before Run can
 * accept clients.
 */
#include "modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modbus_log.h"

namespace tembrel::modbus {
namespace {

// A connection's id travels in the same epoll field, so it must differ from these.
constexpr uint64_t kListenKey = 1, kStopKey = 2, kCompleteKey = 3;
// A connection's buffers: past these it is not read until it has taken its replies.
constexpr size_t kMaxIn = 64 * 1024;
constexpr size_t kMaxOut = 64 * 1024;

std::string Text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  port = ntohs(v6.sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// An eventfd adds up what is written, so several signals before one Drain wake the loop once.
void Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t n;
  [[maybe_unused]] ssize_t r = read(fd, &n, sizeof n);
}

}  // namespace

ModbusServer::ModbusServer(ServerSettings settings) : settings_(std::move(settings)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  complete_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kStopKey;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &e);
  e.data.u64 = kCompleteKey;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, complete_, &e);
}

// The callbacks handed to Submit hold this, so none may run once the server is being destroyed.
ModbusServer::~ModbusServer() {
  for (auto& [id, c] : connections_) close(c->fd);
  for (int fd : {listen_, epoll_, stop_, complete_, spare_})
    if (fd >= 0) close(fd);
}

void ModbusServer::AddUnit(uint8_t id, UnitLink* link, std::unique_ptr<UnitTable> table) {
  units_[id] = Unit{link, std::move(table)};
}

bool ModbusServer::Listen(std::string& error) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (settings_.host.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(settings_.port);
    inet_pton(AF_INET6, settings_.host.c_str(), &v6.sin6_addr);
    len = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(settings_.port);
    inet_pton(AF_INET, settings_.host.c_str(), &v4.sin_addr);
    len = sizeof v4;
  }
  listen_ = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listen_ < 0 || setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 128) != 0) {
    error = "cannot listen on " + Text(a) + ": " + std::strerror(errno);
    return false;
  }
  len = sizeof bound_;
  // Reads the address back, so Address shows the real port when the configured one is 0.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&bound_), &len);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kListenKey;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &e);
  return true;
}

std::string ModbusServer::Address() const { return Text(bound_); }

void ModbusServer::Stop() { Signal(stop_); }

void ModbusServer::Run() {
  epoll_event events[64];
  // A quarter of the idle timeout, at most a second: 1 s is swept every 250 ms, 60 s every 1000
  // ms.
  const int sweepMs = int(std::min<uint32_t>(1000, settings_.idleTimeoutS * 250));
  auto nextSweep = std::chrono::steady_clock::now() + std::chrono::milliseconds(sweepMs);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSweep) {
      SweepIdle();
      nextSweep = now + std::chrono::milliseconds(sweepMs);
    }
    // Rounded up, as a remainder under a millisecond would otherwise become 0 and spin the loop
    // until the sweep is due.
    const int wait = int(std::chrono::ceil<std::chrono::milliseconds>(nextSweep - now).count());
    const int n = epoll_wait(epoll_, events, 64, std::max(wait, 0));
    if (n < 0 && errno != EINTR) {
      Log(std::string("epoll_wait: ") + std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kStopKey) return;
      if (key == kListenKey) {
        Accept();
        continue;
      }
      if (key == kCompleteKey) {
        Complete();
        continue;
      }
      auto it = connections_.find(key);
      // Closed by an earlier event of this batch. Ids are counted up, not reused like descriptors,
      // so a late event cannot reach a new connection.
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      // An error ends the connection; a hang-up may still leave requests to read.
      if (events[i].events & EPOLLERR) {
        CloseConnection(key);
        continue;
      }
      if ((events[i].events & EPOLLOUT) && !Flush(c)) {
        CloseConnection(key);
        continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP)) {
        Receive(c);
        continue;
      }
      Serve(c);  // room in the output again: requests held back go on
    }
  }
}

// Takes waiting connections until accept4 has no more to give. The client limit comes before the
// network check, so a full server closes a connection without logging it.
void ModbusServer::Accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
        // Out of descriptors: take the connection with the one kept back and
        // close it at once, so it does not wait in the queue.
        close(spare_);
        const int refused = accept(listen_, nullptr, nullptr);
        if (refused >= 0) close(refused);
        spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        Log("refused a connection: no descriptor left");
        continue;
      }
      return;  // EAGAIN, or nothing to do about it now
    }
    if (connections_.size() >= settings_.maxClients) {
      close(fd);
      continue;
    }
    if (!settings_.allow.empty()) {
      bool allowed = false;
      for (const Network& n : settings_.allow) allowed = allowed || n.Contains(peer);
      if (!allowed) {
        Log("refused " + Text(peer) + ": not in allow");
        close(fd);
        continue;
      }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = nextId_++;
    c->lastHeard = std::chrono::steady_clock::now();
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = c->id;
    c->events = EPOLLIN;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
      close(fd);
      continue;
    }
    connections_.emplace(c->id, std::move(c));
  }
}

void ModbusServer::Receive(Connection& c) {
  // Copied because Serve may close the connection and destroy c; the lookup below then ends the
  // method before c is used again.
  const uint64_t id = c.id;
  bool ended = false;
  // Read what fits; the buffer's limit holds a flood back until it is served.
  while (c.in.size() - c.inStart < kMaxIn) {
    const ssize_t got = recv(c.fd, chunk_, sizeof chunk_, 0);
    if (got > 0) {
      c.in.insert(c.in.end(), chunk_, chunk_ + got);
      c.lastHeard = std::chrono::steady_clock::now();
      // A short read has most likely emptied the socket; epoll reports again if more is there.
      if (size_t(got) < sizeof chunk_) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // end of stream or an error
    break;
  }
  Serve(c);
  if (!connections_.count(id)) return;
  // The peer is gone: nothing it sent is left unanswered but a write in flight.
  if (ended && !c.waiting) {
    CloseConnection(id);
  } else if (ended) {
    // Closed once the write is answered; until then a hang-up would wake the loop.
    c.peerGone = true;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  }
}

// Takes buffered requests in order, then sends. It stops at a partial frame, at 64 KiB of unsent
// replies, or at a write awaiting its result, so that replies keep the order of the requests. A
// bad frame closes the connection, as the start of the next one cannot be found. c may be
// destroyed on return.
void ModbusServer::Serve(Connection& c) {
  const uint64_t id = c.id;
  while (!c.waiting && c.out.size() - c.outSent < kMaxOut) {
    Frame frame;
    size_t consumed = 0;
    const std::span<const uint8_t> buffered(c.in.data() + c.inStart, c.in.size() - c.inStart);
    const Split s = SplitFrame(buffered, frame, consumed);
    if (s == Split::kNeedMore) break;
    if (s == Split::kBad) {
      CloseConnection(id);
      return;
    }
    Handle(c, frame);
    // Moved on only after Handle, and the bytes are erased only after the loop, because frame.pdu
    // points into c.in.
    c.inStart += consumed;
  }
  if (c.inStart == c.in.size()) {
    c.in.clear();
    c.inStart = 0;
  } else if (c.inStart > kMaxIn / 2) {
    c.in.erase(c.in.begin(), c.in.begin() + std::ptrdiff_t(c.inStart));
    c.inStart = 0;
  }
  if (!Flush(c)) {
    CloseConnection(id);
    return;
  }
  UpdateEvents(c);
}

void ModbusServer::Handle(Connection& c, const Frame& frame) {
  uint8_t adu[kMaxAduBytes];
  uint8_t* pdu = adu + kMbapBytes;
  size_t pduBytes = 0;
  const Unit& unit = units_[frame.unit];
  Request request;
  const uint8_t function = frame.pdu.empty() ? 0 : frame.pdu[0];
  // The unit is checked before the request, so an unknown one gets 0x0A even for a malformed PDU.
  if (!unit.link) {
    pduBytes = ExceptionPdu(pdu, function, kPathUnavailable);
  } else if (const Exception e = DecodeRequest(frame.pdu, request); e != kOk) {
    pduBytes = ExceptionPdu(pdu, function, e);
  } else {
    UnitTable::Outcome o = unit.table->Answer(request, unit.link->Snapshot(), pdu);
    pduBytes = o.pduBytes;
    if (o.write) {
      // The reply waits for the gateway; so do the connection's later requests.
      WriteMbap(adu, frame.transaction, frame.unit, pduBytes);
      // This is the reply for success, built before the outcome is known; Complete replaces it
      // when the write fails.
      std::memcpy(c.pendingAdu, adu, kMbapBytes + pduBytes);
      c.pendingBytes = kMbapBytes + pduBytes;
      c.waiting = true;
      const uint64_t id = c.id;
      // The callback may come from another thread and after the connection has closed, so it
      // carries the id alone and leaves the connection to Complete.
      unit.link->Submit(std::move(o.job), [this, id](bool ok) {
        {
          std::lock_guard lock(completionsMutex_);
          completions_.push_back({id, ok});
        }
        Signal(complete_);
      });
      return;
    }
  }
  WriteMbap(adu, frame.transaction, frame.unit, pduBytes);
  c.out.insert(c.out.end(), adu, adu + kMbapBytes + pduBytes);
}

void ModbusServer::Complete() {
  // Drained before the swap: a result added after the swap then signals anew, while the other
  // order could wipe that signal and leave the result lying.
  Drain(complete_);
  std::vector<Completion> done;
  {
    std::lock_guard lock(completionsMutex_);
    done.swap(completions_);
  }
  for (const Completion& d : done) {
    auto it = connections_.find(d.connection);
    if (it == connections_.end()) continue;  // closed meanwhile
    Connection& c = *it->second;
    if (!d.ok) {
      // The gateway refused or did not confirm: exception 04 in the reply's place.
      uint8_t* pdu = c.pendingAdu + kMbapBytes;
      c.pendingBytes = kMbapBytes + ExceptionPdu(pdu, pdu[0], kDeviceFailure);
      WriteMbap(c.pendingAdu, Be16(c.pendingAdu), c.pendingAdu[6], c.pendingBytes - kMbapBytes);
    }
    c.out.insert(c.out.end(), c.pendingAdu, c.pendingAdu + c.pendingBytes);
    c.waiting = false;
    if (c.peerGone) {
      // The peer had gone: send what is due, then close.
      Flush(c);
      CloseConnection(d.connection);
      continue;
    }
    Serve(c);
  }
}

// Sends what the socket takes without blocking. A full socket still returns true, with the rest
// left for EPOLLOUT; false means a broken connection that the caller must close.
bool ModbusServer::Flush(Connection& c) {
  while (c.outSent < c.out.size()) {
    const ssize_t sent = send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      c.outSent += size_t(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  } else if (c.outSent > kMaxOut) {
    c.out.erase(c.out.begin(), c.out.begin() + std::ptrdiff_t(c.outSent));
    c.outSent = 0;
  }
  UpdateEvents(c);
  return true;
}

void ModbusServer::UpdateEvents(Connection& c) {
  // Receive has taken the descriptor out of epoll, so there is nothing to modify.
  if (c.peerGone) return;
  const uint32_t pendingOut = c.out.size() - c.outSent;
  uint32_t want = 0;
  // With 70000 bytes unsent, over the limit of 65536, only EPOLLOUT is asked for, so a client that
  // does not take its replies is not read.
  if (c.in.size() - c.inStart < kMaxIn && pendingOut < kMaxOut) want |= EPOLLIN;
  if (pendingOut > 0) want |= EPOLLOUT;
  if (want == c.events) return;
  epoll_event e{};
  e.events = want;
  e.data.u64 = c.id;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
  c.events = want;
}

// Destroys the Connection, so references to it end here. An id already closed does nothing, and
// the result of a write still in flight is later dropped by Complete.
void ModbusServer::CloseConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->fd, nullptr);
  close(it->second->fd);
  connections_.erase(it);
}

// Closes connections from which no byte came for the idle timeout; sending to them does not count.
// One with a write in flight is spared.
void ModbusServer::SweepIdle() {
  const auto limit = std::chrono::seconds(settings_.idleTimeoutS);
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint64_t> idle;
  for (const auto& [id, c] : connections_)
    if (!c->waiting && now - c->lastHeard >= limit) idle.push_back(id);
  // Closed in a second pass, since erasing would upset the walk over the map.
  for (uint64_t id : idle) CloseConnection(id);
}

}  // namespace tembrel::modbus
