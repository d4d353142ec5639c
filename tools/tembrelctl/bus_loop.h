#pragma once
// The loop of the commands that stay (watch, hold): serves the bus connection
// on this thread, so that signal handlers run here, until SIGINT or SIGTERM,
// a deadline, the caller's condition, or the bus going away.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <optional>

namespace tembrel::ctl {

class BusLoop {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  enum class Outcome { kStopSignal, kDeadline, kDone, kBusGone };

  // Blocks SIGINT and SIGTERM (they are taken from a signalfd instead).
  BusLoop();
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // done is asked after every message; deadline before every wait.
  Outcome Run(sdbus::IConnection& bus, const std::function<bool()>& done, const std::function<Deadline()>& deadline);

 private:
  int signalFd_ = -1;
};

}  // namespace tembrel::ctl
