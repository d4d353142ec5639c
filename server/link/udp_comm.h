#pragma once
// The datagram endpoint of one gateway connection (the "Comm object").
#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "text_buffer.h"

namespace tembrel {

class UdpComm {
 public:
  UdpComm();
  ~UdpComm();
  UdpComm(const UdpComm&) = delete;
  UdpComm& operator=(const UdpComm&) = delete;

  // Splits "host[:port[:ignored]]", makes the socket and the destination.
  // 1 on success, 0 on failure (ErrorText says why, where the table says so).
  int Open(const char* addressText);
  // One datagram to Destination: the count sent, or -1.
  int Send(const char* chars, int count);
  // One datagram from the gateway within TimeoutMs: count (> 0), 0 on a
  // time-out, -1 on a socket error (a datagram longer than capacity included).
  int Receive(char* area, int capacity);
  // Drops every datagram already waiting, so a late answer to an earlier
  // request is never taken for the next one.
  void DiscardPending();
  // Ends a Receive that is waiting, from another thread, and makes every
  // later one fail at once (-1): for shutting down while a gateway is silent.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }
  // Shuts the socket down and closes it; always 1.
  int Close();

  // The wait of one Receive: whole seconds and the remaining microseconds.
  static timeval WaitTime(int timeoutMs);

  bool IsOpen() const { return Socket >= 0; }
  bool IsBroadcastDestination() const;
  bool BroadcastEnabled() const { return broadcastEnabled_; }

  std::string HostText;
  std::string PortText;
  int Socket = -1;
  sockaddr_in Destination{};
  sockaddr_in LastSource{};
  int TimeoutMs = 500;
  TextBuffer<255> ErrorText;

 private:
  bool broadcastEnabled_ = false;
  std::atomic<bool> interrupted_{false};
  int wakeRead_ = -1;   // a pipe whose read end each wait also watches
  int wakeWrite_ = -1;
};

// POSIX sockets need no start-up; kept for the callers' pairing.
int StartSockets();
int StopSockets();

}  // namespace tembrel
