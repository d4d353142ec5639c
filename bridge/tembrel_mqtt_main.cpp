// tembrel-mqtt --config FILE: publishes the configured gateways' images on an
// MQTT broker and takes output writes from it. A bad file: one line on
// standard error, exit code 2, nothing started.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge.h"
#include "bridge_config.h"
#include "log.h"
#include "tembrel_client.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
  CLI::App app("Publishes Qel-IO gateways served by tembrel on an MQTT broker", "tembrel-mqtt");
  std::string configPath;
  app.add_option("-c,--config", configPath, "the configuration file (INI)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  tembrel::BridgeConfig config;
  try {
    config = tembrel::LoadBridgeConfig(configPath);
  } catch (const tembrel::ConfigError& e) {
    std::fprintf(stderr, "tembrel-mqtt: %s\n", e.what());
    return 2;
  }

  // The signals are taken by sigwait below.
  const sigset_t stop = tembrel::client::BlockStopSignals();

  std::shared_ptr<sdbus::IConnection> bus;
  try {
    bus = tembrel::client::ConnectToTembrelBus();
  } catch (const sdbus::Error& e) {
    tembrel::log::Error("cannot connect to a bus: " + e.getMessage());
    return 1;
  }
  tembrel::Bridge bridge(std::move(config), bus);
  if (!bridge.Start()) return 1;
  tembrel::log::Info("started");
  int received = 0;
  sigwait(&stop, &received);
  tembrel::log::Info(std::string("stopping on ") + strsignal(received));
  bridge.Stop();
  return 0;
}
