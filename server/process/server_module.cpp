#include "server_module.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <sdbus-c++/sdbus-c++.h>

#include "command_line.h"
#include "descriptor_limit.h"
#include "signal_watcher.h"
#include "tembrel_names.h"

#include "automation_server.h"
#include "serial_worker.h"
#include "udp_comm.h"

namespace tembrel {
namespace {

using contract::kBusName;

bool StartedBySystemd() {
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  return false;
}

}  // namespace

ServerModule::ServerModule(RegistrationPaths paths) : registration_(std::move(paths), std::cerr) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ServerModule::~ServerModule() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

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
  if (wakeFd_ < 0) {
    std::cerr << "tembrel: no event descriptor\n";
    return 1;
  }
  // A service on systemd gets a soft limit of 1024; the hard one is what it may use.
  [[maybe_unused]] const rlim_t descriptors = RaiseDescriptorLimit();
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    // sd-bus honours DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS.
    bus = runAsService_ ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    std::cerr << "tembrel: no bus: " << e.getMessage() << "\n";
    return 1;
  }
  {
    AutomationOptions options;
    // A local server ends once its last object is gone; a service does not.
    // The loop decides, outside the bus library's dispatch.
    if (!runAsService_) options.onLockCountZero = [this] { lockCountZero_ = true; };
    options.isRegistered = [this] { return registration_.IsRegistered(); };
    // A reply a worker sends while the socket is full stays queued in the bus
    // library; the loop, asleep without POLLOUT, must look again.
    options.afterWorkerTask = [this, &connection = *bus] {
      if (connection.getEventLoopPollData().events & POLLOUT) Wake();
    };
    options.maxConnections = ConnectionRoom(descriptors, UdpComm::kDescriptors);
    AutomationServer server(*bus, std::move(options));
    bus->requestName(kBusName);
    WriteLog("Service started");
    if (runAsService_) ReportStatus(State::Running);
    Serve(*bus, [&server] { return server.LockCount(); });
  }
  // The objects are gone; closing the connection flushes the last replies and
  // gives up the name.
  bus.reset();
  return 0;
}

void ServerModule::Serve(sdbus::IConnection& bus, const std::function<int()>& lockCount) {
  using Clock = std::chrono::steady_clock;
  bool named = true;
  // A local server started by a call that made nothing (an Introspect, say)
  // would wait forever for a last release: at the idle time it ends if its
  // lock count is 0 then, as activatable services do.
  std::optional<Clock::time_point> idleEnd;
  if (!runAsService_) idleEnd = Clock::now() + IdleTime();
  // The workers given calls are woken once the loop has nothing left to
  // dispatch (or every few calls under load), so they run while it sleeps.
  SerialWorker::DeferWakes woken;
  constexpr unsigned kDispatchesPerWake = 16;
  unsigned dispatched = 0;
  while (!stopRequested_) {
    const bool processed = bus.processPendingRequest();
    if (idleEnd && Clock::now() >= *idleEnd) {
      idleEnd.reset();  // held now: the last release ends the process instead
      if (lockCount() == 0) lockCountZero_ = true;
    }
    if (lockCountZero_ && EndIfIdle(bus, lockCount, &named)) return;
    if (processed) {
      if (++dispatched % kDispatchesPerWake == 0) woken.Flush();
      continue;
    }
    const sdbus::IConnection::PollData data = bus.getEventLoopPollData();
    woken.Flush();
    pollfd fds[2] = {{data.fd, data.events, 0}, {wakeFd_, POLLIN, 0}};
    int timeout = data.getPollTimeout();
    if (idleEnd) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*idleEnd - Clock::now()).count();
      const int idleLeft = int(std::clamp<long long>(left, 0, INT_MAX));
      if (timeout < 0 || idleLeft < timeout) timeout = idleLeft;
    }
    if (poll(fds, 2, timeout) < 0 && errno != EINTR)
      throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "Failed to wait on the bus");
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = read(wakeFd_, &count, sizeof count);
    }
  }
}

// The lock count fell to 0 in local-server mode. The name goes first, so the
// bus starts a new process for whoever asks for it next. What was routed here
// before that came in ahead of the release's reply and waits in the queue: it
// is served before deciding. Objects made meanwhile keep the process, nameless,
// until the count falls to 0 again. True: end now, nothing is held.
bool ServerModule::EndIfIdle(sdbus::IConnection& bus, const std::function<int()>& lockCount, bool* named) {
  lockCountZero_ = false;
  if (*named) {
    *named = false;
    try {
      bus.releaseName(kBusName);
    } catch (const sdbus::Error&) {
      // Not ours any more; what is queued is served all the same.
    }
  }
  while (!stopRequested_ && bus.processPendingRequest()) {
  }
  return lockCount() == 0;
}

// 30 s, or TEMBREL_IDLE_MS milliseconds.
std::chrono::milliseconds ServerModule::IdleTime() {
  if (const char* text = std::getenv("TEMBREL_IDLE_MS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(30);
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
  stopRequested_ = true;
  Wake();
}

void ServerModule::Wake() {
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(wakeFd_, &one, sizeof one);
  }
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
  // The signal thread logs too; one line at a time, in order.
  std::lock_guard lock(logMutex_);
  if (runAsService_) {
    sd_journal_send("MESSAGE=%s", line, "PRIORITY=%i", LOG_INFO, "SYSLOG_IDENTIFIER=Tembrel", nullptr);
  } else {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace tembrel
