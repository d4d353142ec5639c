#pragma once
// What the soak's client processes share: their command line (BUS_ADDRESS
// SEED SLOT LIFETIME_MS GATEWAY...), their report lines, flushed before a kill
// can take them, and a call timed into the histogram with its failure
// reported as "err G MEMBER NAME DESCRIPTION".
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "client_error.h"
#include "soak_stats.h"

namespace tembrel::soak {

// c:ADDRESS (nTimeout 1000 ms), s:ADDRESS (the same, but slow to answer
// GetStatus) or f:ADDRESS (faults expected, nTimeout 100 ms).
struct GatewayArg {
  std::string address;
  bool faulty = false;
  bool slow = false;
};

inline void Print(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);  // before a kill can take it
}

template <typename Body>
bool TimedCall(Histogram& histogram, const std::string& gateway, const char* member, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  try {
    body();
  } catch (const client::ClientError& e) {
    ok = false;
    Print("err " + gateway + " " + member + " " + e.Name() + " " + e.Description());
  }
  histogram.Add(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  return ok;
}

// The client's main: Client(bus, seed, slot, gateways).Run(lifetime).
template <class Client>
int RunClient(int argc, char** argv, const char* name) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s BUS_ADDRESS SEED SLOT LIFETIME_MS GATEWAY...\n", name);
    return 2;
  }
  std::vector<GatewayArg> gateways;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    gateways.push_back({arg.substr(2), arg.rfind("f:", 0) == 0, arg.rfind("s:", 0) == 0});
  }
  try {
    Client soak(argv[1], unsigned(std::strtoul(argv[2], nullptr, 10)), std::atoi(argv[3]), std::move(gateways));
    return soak.Run(std::chrono::milliseconds(std::atol(argv[4])));
  } catch (const sdbus::Error& e) {
    Print(std::string("err - connect ") + e.getName() + " " + e.getMessage());
    return 1;
  }
}

}  // namespace tembrel::soak
