#pragma once
// The signals that end a client program (SIGTERM, SIGINT, SIGHUP), blocked
// in the calling thread and so in every thread it starts later, for main to
// take with sigwait; SIGPIPE ignored, so a peer that goes away fails a write
// instead of ending the process. Call before any thread is started.
#include <pthread.h>
#include <signal.h>

namespace tembrel::client {

inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

}  // namespace tembrel::client
