// Tries to overhear the image signals that tembrel sends to its subscribers:
// connects to the bus (as the user uid when it is given), adds an
// eavesdropping match rule for the service's signals (or a plain one where
// the bus refuses that), prints "ready", then
// counts what arrives for windowMs and prints "signals=N".
//   image_eavesdropper ADDRESS WINDOW_MS [UID]
#include <grp.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tembrel_names.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (argc > 3) {
    const auto uid = uid_t(std::strtoul(argv[3], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid) != 0) {
      std::perror("setuid");
      return 3;
    }
  }
  const char* step = "connect";
  try {
    auto bus = sdbus::createSessionBusConnectionWithAddress(argv[1]);
    step = "match";
    std::atomic<int> count{0};
    // The bus library matches locally and knows no eavesdrop key: the rule
    // that asks the bus for others' messages goes to the bus itself.
    const std::string rule = std::string("type='signal',interface='") + tembrel::iface::kImage + "'";
    bus->addMatch(rule, [&](sdbus::Message&) { ++count; }, sdbus::floating_slot);
    // A system bus refuses that rule to an unprivileged user; the plain one
    // above still listens then.
    auto daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    try {
      daemon->callMethod("AddMatch")
          .onInterface("org.freedesktop.DBus")
          .withArguments(rule + ",eavesdrop='true'");
    } catch (const sdbus::Error& e) {
      if (e.getName() != "org.freedesktop.DBus.Error.AccessDenied") throw;
      std::fprintf(stderr, "eavesdropping refused by the bus\n");
    }
    bus->enterEventLoopAsync();
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    bus->leaveEventLoop();
    std::printf("signals=%d\n", count.load());
  } catch (const sdbus::Error& e) {
    std::printf("error=%s at %s: %s\n", e.getName().c_str(), step, e.getMessage().c_str());
    return 1;
  }
  return 0;
}
