// The tembrel process from start to end: the switch, then registration or one
// of the two serving modes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "registration.h"

namespace sdbus {
class IConnection;
}

namespace tembrel {

class ServerModule {
 public:
  explicit ServerModule(RegistrationPaths paths);
  ~ServerModule();
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  // The process's exit code for the full command line.
  int Main(std::string_view commandLine);

 private:
  // The states a service reports.
  enum class State { Stopped, StartPending, StopPending, Running };

  int RunService();
  int RunServer();
  // The bus thread's loop: one message or event at a time, so that the
  // decision to end falls between two of them.
  void Serve(sdbus::IConnection& bus, const std::function<int()>& lockCount);
  bool EndIfIdle(sdbus::IConnection& bus, const std::function<int()>& lockCount, bool* named);
  static std::chrono::milliseconds IdleTime();
  void OnServiceSignal(int signal);
  void RequestStop();
  void Wake();
  void ReportStatus(State state);
  void WriteLog(const char* text);

  Registration registration_;
  bool runAsService_ = true;

  std::mutex statusMutex_;  // serialises service status updates and reports
  std::mutex logMutex_;     // serialises WriteLog
  State state_ = State::Stopped;

  std::atomic<bool> stopRequested_{false};
  int wakeFd_ = -1;             // an eventfd that wakes the loop for a stop or queued output
  bool lockCountZero_ = false;  // set by the automation objects; bus thread only
};

}  // namespace tembrel
