// qel-gateway-sim: the gateway peer as a program, for the demo and for tests
// that want it out of process. Serves until SIGTERM or SIGINT, then prints the
// requests it received per command.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "gateway_sim.h"
#include "sim_options.h"

using namespace tembrel::sim;

namespace {

void PrintSummary(const GatewaySim& sim) {
  std::string line = "requests:";
  const auto tally = sim.CommandTally();
  if (tally.empty()) line += " none";
  for (const auto& [code, count] : tally) {
    const char* name = CommandName(code);
    line += ' ';
    line += *name ? name : "Malformed";
    line += '=' + std::to_string(count);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  if (!ParseSimOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "qel-gateway-sim: %s\nTry 'qel-gateway-sim --help'.\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(kSimUsage, stdout);
    return 0;
  }

  // Block the stop signals before the serving thread exists, so that only
  // sigtimedwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // A long run must not keep every request: the summary comes from the tally.
  options.config.recordLimit = 1000;
  GatewaySim sim(options.config);
  for (const Fault& fault : options.faults) sim.AddFault(fault);
  if (!sim.Start()) {
    std::fprintf(stderr, "qel-gateway-sim: %s\n", sim.Error().c_str());
    return 1;
  }
  std::printf("listening on %s\n", sim.Address().c_str());
  std::fflush(stdout);

  for (;;) {
    int signal;
    if (options.togglePeriodMs > 0) {
      const timespec period = {options.togglePeriodMs / 1000, long(options.togglePeriodMs % 1000) * 1000000L};
      signal = sigtimedwait(&stopSignals, nullptr, &period);
      if (signal < 0) {
        if (errno == EAGAIN) sim.SetState(uint8_t(sim.State() ^ options.toggleBits));
        continue;
      }
    } else {
      if (sigwait(&stopSignals, &signal) != 0) continue;
    }
    break;
  }
  sim.Stop();
  PrintSummary(sim);
  return 0;
}
