/*
 * Drives a D-Bus connection from a single poll that also watches a signalfd, so messages, stop
 * signals and deadlines are all handled on the calling thread. Each turn first empties the queue
 * of messages, then asks the caller's condition and deadline, and only then waits.
 */
#include "bus_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace tembrel::ctl {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

BusLoop::BusLoop() {
  const sigset_t set = StopSignals();
  // Blocking comes before the signalfd: an unblocked SIGINT or SIGTERM would take its usual action
  // and end the process instead of waiting to be read.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
}

BusLoop::~BusLoop() {
  if (signalFd_ >= 0) close(signalFd_);
}

BusLoop::Outcome BusLoop::Run(sdbus::IConnection& bus, const std::function<bool()>& done,
                              const std::function<Deadline()>& deadline) {
  using namespace std::chrono;
  for (;;) {
    try {
      // Asking after each message stops the loop at the one that met the condition; later ones
      // stay queued.
      while (bus.processPendingRequest())
        if (done()) return Outcome::kDone;
    } catch (const sdbus::Error&) {
      return Outcome::kBusGone;
    }
    if (done()) return Outcome::kDone;

    const auto now = steady_clock::now();
    int timeoutMs = -1;
    if (const Deadline end = deadline()) {
      if (now >= *end) return Outcome::kDeadline;
      // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the deadline.
      timeoutMs = int(std::min<int64_t>(INT_MAX, ceil<milliseconds>(*end - now).count()));
    }
    const sdbus::IConnection::PollData data = bus.getEventLoopPollData();
    if (data.timeout_usec != UINT64_MAX) {
      // sd-bus's own timers are on CLOCK_MONOTONIC, as steady_clock is.
      const auto busEnd = microseconds(data.timeout_usec);
      const auto left = ceil<milliseconds>(busEnd - duration_cast<microseconds>(now.time_since_epoch())).count();
      const int busMs = int(std::clamp<int64_t>(left, 0, INT_MAX));
      // -1 means no limit to poll, so it must not take part in the minimum.
      timeoutMs = timeoutMs < 0 ? busMs : std::min(timeoutMs, busMs);
    }
    pollfd fds[2] = {{data.fd, data.events, 0}, {signalFd_, POLLIN, 0}};
    // After EINTR both revents are still 0, so the loop just goes round again.
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return Outcome::kBusGone;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      [[maybe_unused]] const ssize_t got = read(signalFd_, &info, sizeof info);
      return Outcome::kStopSignal;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Let sd-bus see the hang-up; it then fails the next processing.
      try {
        while (bus.processPendingRequest()) {
        }
      } catch (const sdbus::Error&) {
      }
      return Outcome::kBusGone;
    }
  }
}

}  // namespace tembrel::ctl
