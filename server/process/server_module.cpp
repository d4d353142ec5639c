#include "server_module.h"

#include <signal.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <sdbus-c++/sdbus-c++.h>

#include "command_line.h"
#include "signal_watcher.h"

#ifdef TEMBREL_HAVE_AUTOMATION
#include "automation_server.h"
#endif

namespace tembrel {
namespace {

constexpr const char* kBusName = "io.qel.Tembrel1";

bool StartedBySystemd() {
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  return false;
}

}  // namespace

ServerModule::ServerModule(RegistrationPaths paths) : registration_(std::move(paths), std::cerr) {}

int ServerModule::Main(std::string_view commandLine) {
  switch (FindSwitch(commandLine)) {
    case Switch::UnregServer: return registration_.Unregister();
    case Switch::RegServer: return registration_.Register(false);
    case Switch::Service: return registration_.Register(true);
    case Switch::None: break;
  }
  // Never registered: nothing to serve. 2 is ENOENT, "not found".
  if (!registration_.IsRegistered()) return 2;
  runAsService_ = registration_.IsServiceMode();

  // Only systemd can run the service; started any other way the process
  // serves as a local server.
  if (runAsService_ && !StartedBySystemd()) runAsService_ = false;
  if (runAsService_) return RunService();

  // A local server has no stop control, but SIGTERM and SIGINT end it cleanly,
  // so its objects are released and their gateways told Stop.
  SignalWatcher watcher({SIGTERM, SIGINT}, [this](int) { RequestStop(); });
  return RunServer();
}

int ServerModule::RunService() {
  ReportStatus(State::StartPending);
  SignalWatcher watcher({SIGTERM, SIGINT, SIGHUP}, [this](int s) { OnServiceSignal(s); });
  if (!watcher.Ok()) {
    WriteLog("Handler not installed");
    return 0;
  }
  ReportStatus(State::StartPending);
  const int code = RunServer();
  ReportStatus(State::Stopped);
  WriteLog("Service stopped");
  return code;
}

int ServerModule::RunServer() {
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    // sd-bus honours DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS.
    bus = runAsService_ ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    std::cerr << "tembrel: no bus: " << e.getMessage() << "\n";
    return 1;
  }
  {
#ifdef TEMBREL_HAVE_AUTOMATION
    AutomationOptions options;
    // A local server ends once its last object is gone; a service does not.
    if (!runAsService_) options.onLockCountZero = [this] { RequestStop(); };
    options.isRegistered = [this] { return registration_.IsRegistered(); };
    AutomationServer server(*bus, std::move(options));
#endif
    bus->requestName(kBusName);
    WriteLog("Service started");
    if (runAsService_) ReportStatus(State::Running);

    bool stop;
    {
      std::lock_guard lock(loopMutex_);
      loopBus_ = bus.get();
      stop = stopRequested_;
    }
    if (!stop) bus->enterEventLoop();
    std::lock_guard lock(loopMutex_);
    loopBus_ = nullptr;
  }
  // The objects are gone; closing the connection flushes the last replies and
  // gives up the name.
  bus.reset();
  return 0;
}

void ServerModule::OnServiceSignal(int signal) {
  if (signal == SIGTERM || signal == SIGINT) {
    ReportStatus(State::StopPending);
    RequestStop();
  } else {
    WriteLog("Bad service request");
  }
}

void ServerModule::RequestStop() {
  std::lock_guard lock(loopMutex_);
  stopRequested_ = true;
  if (loopBus_ != nullptr) loopBus_->leaveEventLoop();
}

void ServerModule::ReportStatus(State state) {
  std::lock_guard lock(statusMutex_);
  state_ = state;
  switch (state) {
    case State::StartPending: sd_notify(0, "STATUS=Start pending"); break;
    case State::Running: sd_notify(0, "READY=1\nSTATUS=Running"); break;
    case State::StopPending: sd_notify(0, "STOPPING=1\nSTATUS=Stop pending"); break;
    case State::Stopped: sd_notify(0, "STATUS=Stopped"); break;
  }
}

void ServerModule::WriteLog(const char* text) {
  char line[256];
  std::snprintf(line, sizeof line, "%s", text);
  if (runAsService_) {
    sd_journal_send("MESSAGE=%s", line, "PRIORITY=%i", LOG_INFO, "SYSLOG_IDENTIFIER=Tembrel", nullptr);
  } else {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace tembrel
