// tembrel-modbus --config FILE: the gateways served by tembrel as Modbus/TCP
// units. A bad file: one line on standard error, exit code 2, nothing started.
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus_config.h"
#include "modbus_log.h"
#include "modbus_server.h"
#include "tembrel_client.h"
#include "unit_link.h"
#include "stop_signals.h"

#ifndef TEMBREL_MODBUS_VERSION
#define TEMBREL_MODBUS_VERSION "0"
#endif

int main(int argc, char** argv) {
  using namespace tembrel::modbus;
  CLI::App app("Serves Qel-IO gateways served by tembrel as Modbus/TCP units", "tembrel-modbus");
  std::string configPath;
  app.add_option("-c,--config", configPath, "the configuration file (INI)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  ModbusConfig config;
  try {
    config = LoadModbusConfig(configPath);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "tembrel-modbus: %s\n", e.what());
    return 2;
  }

  // The signals are taken by sigwait below.
  const sigset_t stop = tembrel::client::BlockStopSignals();
  // Every client is a descriptor: as many as the hard limit allows.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  ModbusServer server(config.server);
  std::string error;
  if (!server.Listen(error)) {
    Log(error);
    return 1;
  }
  std::shared_ptr<sdbus::IConnection> bus;
  try {
    bus = tembrel::client::ConnectToTembrelBus();
  } catch (const sdbus::Error& e) {
    Log("cannot connect to a bus: " + e.getMessage());
    return 1;
  }
  bus->enterEventLoopAsync();

  std::vector<std::unique_ptr<UnitLink>> links;
  for (const UnitSettings& u : config.units) {
    links.push_back(std::make_unique<UnitLink>(bus, u));
    DeviceIdentity identity{"Qel", "tembrel-modbus", TEMBREL_MODBUS_VERSION, u.address};
    server.AddUnit(u.unit, links.back().get(), std::make_unique<UnitTable>(u.writable, identity));
  }
  for (auto& link : links) link->Start();

  std::thread serving([&] { server.Run(); });
  // Tests and scripts read the bound port from here (listen = HOST:0).
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);
  Log("listening on " + server.Address());
  int received = 0;
  sigwait(&stop, &received);
  Log(std::string("stopping on ") + strsignal(received));
  server.Stop();
  serving.join();
  for (auto& link : links) link->Stop();
  bus->leaveEventLoop();
  return 0;
}
