// The tembrel process from start to end: the switch, then registration or one
// of the two serving modes.
#pragma once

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

  // The process's exit code for the full command line.
  int Main(std::string_view commandLine);

 private:
  // The states a service reports.
  enum class State { Stopped, StartPending, StopPending, Running };

  int RunService();
  int RunServer();
  void OnServiceSignal(int signal);
  void RequestStop();
  void ReportStatus(State state);
  void WriteLog(const char* text);

  Registration registration_;
  bool runAsService_ = true;

  std::mutex statusMutex_;  // serialises service status updates and reports
  State state_ = State::Stopped;

  std::mutex loopMutex_;
  sdbus::IConnection* loopBus_ = nullptr;  // the bus whose loop runs, if any
  bool stopRequested_ = false;
};

}  // namespace tembrel
