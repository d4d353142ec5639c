// tembrel-web: the configured gateways in a browser, live, with outputs
// switched only while the page holds the dead-man's switch.
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <vector>

#include "gateway_view.h"
#include "tembrel_client.h"
#include "tembrel_names.h"
#include "web_config.h"
#include "web_server.h"

int main(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  CLI::App app{"tembrel-web: commissioning in a browser"};
  std::string configFile;
  app.add_option("--config", configFile, "the INI configuration")->required();
  CLI11_PARSE(app, argc, argv);

  tembrel::WebConfig config;
  try {
    config = tembrel::LoadWebConfig(configFile);
  } catch (const tembrel::ConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
  signal(SIGPIPE, SIG_IGN);
  // A socket for each of the many connections the workers and the queue
  // hold: the soft limit up to the hard one (poll, never select).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::shared_ptr<sdbus::IConnection> bus;
  try {
    bus = tembrel::client::ConnectToTembrelBus();
  } catch (const std::exception& e) {  // ClientError, or sdbus's own when there is no bus at all
    std::fprintf(stderr, "tembrel-web: no bus: %s\n", e.what());
    return 1;
  }
  bus->enterEventLoopAsync();
  std::vector<std::unique_ptr<tembrel::GatewayView>> views;
  for (const tembrel::WebGateway& g : config.gateways) views.push_back(std::make_unique<tembrel::GatewayView>(bus, g));
  // tembrel killed, restarted or activated again: every view reopens on
  // the process that owns the name now.
  sdbus::Slot ownerWatch = tembrel::client::WatchNameOwner(*bus, tembrel::contract::kBusName, [&views](const std::string& owner) {
    std::fprintf(stderr, "tembrel-web: %s\n", owner.empty() ? "tembrel left the bus" : ("tembrel is " + owner).c_str());
    for (auto& v : views) v->OwnerChanged(owner);
  });
  int rc = 0;
  try {
    tembrel::WebServer server(config, views);
    std::fprintf(stderr, "tembrel-web: listening at %s:%d%s\n", config.listen.host.c_str(), server.Port(),
                 config.certFile.empty() ? "" : " (TLS)");
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tembrel-web: %s\n", e.what());
    rc = 1;
  }
  ownerWatch.reset();
  views.clear();
  bus->leaveEventLoop();
  return rc;
}
