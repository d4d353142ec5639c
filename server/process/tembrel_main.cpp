// The tembrel process: serves io.qel.Tembrel1 on the session bus.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <exception>
#include <memory>

#if defined(TEMBREL_HAVE_AUTOMATION) && __has_include("automation_server.h")
#include "automation_server.h"
#define TEMBREL_WITH_AUTOMATION 1
#endif

int main() {
  try {
    auto bus = sdbus::createSessionBusConnection();
#ifdef TEMBREL_WITH_AUTOMATION
    tembrel::AutomationOptions options;
    options.onLockCountZero = [&bus] { bus->leaveEventLoop(); };
    options.isRegistered = [] { return true; };
    tembrel::AutomationServer server(*bus, std::move(options));
#endif
    bus->requestName("io.qel.Tembrel1");
    bus->enterEventLoop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tembrel: %s\n", e.what());
    return 1;
  }
}
