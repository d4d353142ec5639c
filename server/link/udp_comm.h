#pragma once
// The datagram endpoint of one gateway connection (the "Comm object").
#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "link_counters.h"
#include "text_buffer.h"

namespace tembrel {

namespace test {
struct CommProbe;  // white-box access for the endpoint's own tests
}

class UdpComm {
 public:
  // Descriptors an open endpoint holds: its socket.
  static constexpr int kDescriptors = 1;

  UdpComm();
  ~UdpComm();
  UdpComm(const UdpComm&) = delete;
  UdpComm& operator=(const UdpComm&) = delete;

  // Splits "host[:port[:ignored]]", makes the socket and the destination;
  // every Receive then waits up to timeoutMs. 1 on success, 0 on failure
  // (ErrorText says why, where the table says so).
  int Open(const char* addressText, int timeoutMs);
  // One datagram to Destination: the count sent, or -1. When the last
  // request's answer was not taken (time-out, rejected, interrupted), or a
  // datagram nobody asked for waits (a duplicate), it goes from a fresh
  // socket with a new source port, and so does every request for
  // kDirtyMs after, so such an answer, should it still come, reaches a
  // closed port and is never taken for another request's. To a broadcast
  // destination, which many may answer, whatever waits is dropped instead.
  int Send(const char* chars, int count);
  static constexpr int64_t kDirtyMs = 60000;
  // One datagram from the gateway within TimeoutMs: count (> 0), 0 on a
  // time-out, -1 on a socket error (a datagram longer than capacity included).
  int Receive(char* area, int capacity);
  // One datagram from the gateway if one waits, without waiting: count (> 0),
  // 0 when none waits, -1 as Receive. For a caller that waits on Socket.
  int ReceiveNow(char* area, int capacity);
  // The socket a request goes out on and its answer comes to, or -1; Send
  // may replace it, and SocketId then changes (a descriptor number may come
  // back for another socket).
  int Socket() const { return socket_; }
  uint64_t SocketId() const { return socketId_; }
  // The answer to the last request was taken, until the next Send.
  void Answered() { owed_ = false; }
  // Ports of sockets closed while an answer was still owed are not taken again
  // for this long, so a late answer can only reach a closed port.
  static constexpr int64_t kPortQuarantineMs = 60000;
  static constexpr int64_t kDirtyPortRestMs = 5000;
  // Ends a Receive that is waiting, from another thread, and makes every
  // later one fail at once (-1): for shutting down while a gateway is silent.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }
  // Shuts the socket down and closes it; always 1.
  int Close();

  // The wait of one Receive: whole seconds and the remaining microseconds.
  static timeval WaitTime(int timeoutMs);

  bool IsOpen() const { return socket_ >= 0; }
  bool IsBroadcastDestination() const;
  bool BroadcastEnabled() const { return broadcastEnabled_; }

  // What Open made of the address text, and the sender of the last answer.
  const std::string& HostText() const { return hostText_; }
  const std::string& PortText() const { return portText_; }
  const sockaddr_in& Destination() const { return destination_; }
  const sockaddr_in& LastSource() const { return lastSource_; }
  int TimeoutMs() const { return timeoutMs_; }

  // The reason of the last failure; the frame code of this layer writes it too.
  TextBuffer<255> ErrorText;

  // What this link has done; the frame code counts what the endpoint cannot tell.
  LinkCounters& Counters() { return counters_; }
  const LinkCounters& Counters() const { return counters_; }

 private:
  friend struct test::CommProbe;

  std::string hostText_;
  std::string portText_;
  int socket_ = -1;
  sockaddr_in destination_{};
  sockaddr_in lastSource_{};
  int timeoutMs_ = 500;
  bool broadcastEnabled_ = false;
  std::atomic<bool> interrupted_{false};
  std::mutex socketLock_;  // socket_ against Interrupt's shutdown from another thread
  uint64_t socketId_ = 0;  // raised for every socket made
  int receiveWaitMs_ = -1;  // the socket's SO_RCVTIMEO, -1 before any
  bool owed_ = false;  // the last request's answer was not taken
  int64_t dirtyUntilMs_ = 0;  // until then every request goes from a fresh port
  LinkCounters counters_;

  // A new socket on a port not in quarantine (SO_BROADCAST as before), or -1.
  int NewSocket();
  // Closes the socket, its port put in quarantine when an answer is owed.
  void CloseSocketLocked();
  // The socket replaced by a fresh one; false when none could be made.
  bool Renew();
  // One recvmsg with flags: the count of a datagram from the gateway (> 0);
  // 0 when it was none (another sender, empty); -1 with errno, or -2 when it
  // was longer than the area.
  int ReceiveOne(char* area, int capacity, int flags);
  // Drops what waits on the socket; how many datagrams that was.
  int DiscardPending();
};

// POSIX sockets need no start-up; kept for the callers' pairing.
int StartSockets();
int StopSockets();

}  // namespace tembrel
