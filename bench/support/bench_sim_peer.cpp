// Many simulated gateways in one process of their own, for benchmarks that
// scan hundreds of gateways with the simulators on other CPUs than tembrel.
// Each is a GatewaySim (512 points, running, fixed inputs) serving its own
// port on 127.0.0.1 from its own thread.
//
//   bench_sim_peer COUNT
// prints the COUNT ports, one a line, then serves until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gateway_sim.h"

int main(int argc, char** argv) {
  const int count = argc == 2 ? std::atoi(argv[1]) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench_sim_peer COUNT\n");
    return 2;
  }
  // Two descriptors a simulator (its socket and its wake-up eventfd).
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Blocked before the serving threads exist, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<std::unique_ptr<tembrel::sim::GatewaySim>> sims;
  for (int i = 0; i < count; ++i) {
    tembrel::sim::SimConfig config;
    config.port = 0;
    config.running = true;
    config.points = 512;
    config.recordLimit = 1;  // a long run keeps no requests
    auto sim = std::make_unique<tembrel::sim::GatewaySim>(config);
    if (!sim->Start()) {
      std::fprintf(stderr, "bench_sim_peer: %s\n", sim->Error().c_str());
      return 1;
    }
    std::printf("%u\n", unsigned(sim->Port()));
    sims.push_back(std::move(sim));
  }
  std::fflush(stdout);
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
  return 0;
}
