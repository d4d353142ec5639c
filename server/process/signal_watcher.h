// Signals taken as events: blocked for the whole process and read from a
// signalfd on a thread of their own, so the reaction may do anything.
#pragma once

#include <functional>
#include <initializer_list>
#include <thread>

namespace tembrel {

class SignalWatcher {
 public:
  // Blocks the signals in the calling thread, so construct it before any other
  // thread starts (threads inherit the mask). onSignal runs on the watcher's
  // thread with the signal number.
  SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // False when the watcher could not be set up; the signals then keep their
  // default actions.
  bool Ok() const { return thread_.joinable(); }

 private:
  void Watch();

  std::function<void(int)> onSignal_;
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace tembrel
