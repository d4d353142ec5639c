// tembrel-exporter: tembrel's link-health counters for Prometheus.
#include <prometheus/exposer.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "exporter_options.h"
#include "process_collector.h"
#include "statistics_collector.h"

using namespace tembrel::exporter;

int main(int argc, char** argv) {
  ParsedOptions parsed;
  try {
    parsed = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tembrel-exporter: %s\n", e.what());
    return 2;
  }
  if (parsed.text) {
    std::fputs(parsed.text->c_str(), stdout);
    return 0;
  }
  // SIGINT and SIGTERM are taken by sigwait below, on no server thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto statistics = std::make_shared<StatisticsCollector>(parsed.options.bus);
  auto process = std::make_shared<ProcessCollector>();
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(parsed.options.listen, 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tembrel-exporter: cannot listen on %s: %s\n", parsed.options.listen.c_str(), e.what());
    return 1;
  }
  exposer->RegisterCollectable(statistics);
  exposer->RegisterCollectable(process);
  const std::vector<int> ports = exposer->GetListeningPorts();
  // The port really bound (a given 0 picks one), for whoever started it.
  std::printf("listening on port %d\n", ports.empty() ? 0 : ports.front());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
