// A client process that owns a gateway's outputs: opens the gateway, sets
// point 0, arms with point 0 safe at 0 and then kicks the lease at a fixed
// period until SIGTERM or SIGINT. Prints "armed" once armed and, with
// --say-kicks, "kicked" after every Kick. At the end it prints
// "kicks N max_gap_us G" (the longest time between two Kicks' starts, to
// tell a starved owner from a server that tripped early).
// Usage: failsafe_owner BUS_ADDRESS GATEWAY_ADDRESS LEASE_MS KICK_MS [--say-kicks]
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tembrel_client.h"

namespace {

volatile sig_atomic_t stopAsked = 0;
void AskStop(int) { stopAsked = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const bool sayKicks = argc == 6 && std::strcmp(argv[5], "--say-kicks") == 0;
  const auto leaseMs = uint32_t(std::stoul(argv[3]));
  const auto kickNs = long(std::stol(argv[4])) * 1000000L;
  struct sigaction stop = {};
  stop.sa_handler = AskStop;  // no SA_RESTART: the sleep ends at once
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  try {
    using namespace tembrel::client;
    auto bus = ConnectToTembrelBus(argv[1]);
    ServerObject server = ServerObject::Create(bus);
    CommObject comm = server.OpenComm(argv[2], "1", 500);
    comm.Write({0x01}, {0x01});
    comm.Arm(leaseMs, {0x00}, {0x01}, 0);
    std::printf("armed\n");
    std::fflush(stdout);

    uint64_t kicks = 0;
    std::chrono::steady_clock::duration maxGap{};
    auto last = std::chrono::steady_clock::now();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stopAsked) {
      next.tv_nsec += kickNs;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now - last > maxGap) maxGap = now - last;
      last = now;
      try {
        comm.Kick();
      } catch (const std::exception&) {
        // SIGTERM in the middle of the call ends its wait (EINTR): that is the stop.
        if (stopAsked) break;
        throw;
      }
      ++kicks;
      if (sayKicks) {
        std::printf("kicked\n");
        std::fflush(stdout);
      }
    }
    std::printf("kicks %llu max_gap_us %lld\n", static_cast<unsigned long long>(kicks),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(maxGap).count()));
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
}
