// The far ends of the floors as a process of their own, as tembrel and a
// Modbus device are: a trivial method served by a bare sdbus-c++ object, the
// three bare UDP exchanges of an Exchange made from its own socket and timed
// here, and the libmodbus server. A peer in the benchmark's own process
// skips the switch between address spaces that every call to a service or a
// device pays.
//
//   bench_floor_peer BUS_ADDRESS SIM_PORT
// prints its unique name and its Modbus server's port, one a line, then
// serves io.qel.Bench at /bench until killed:
//   Ping()              nothing
//   Udp3() -> t ns      GetStatus, ReadIo and WriteIo of 512 points
//   Pairs(u n) -> t ns  n GetStatus and ReadIo pairs: this thread's CPU time
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bare_udp.h"
#include "gateway_commands.h"
#include "modbus_server.h"
#include "process_cpu.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_floor_peer BUS_ADDRESS SIM_PORT\n");
    return 2;
  }
  tembrel::bench::BareUdp udp(uint16_t(std::stoi(argv[2])));
  using tembrel::bench::BareUdp;
  uint8_t startCount[4 + 64] = {0, 0, 0, 64};
  for (int i = 4; i < 4 + 64; ++i) startCount[i] = 0x5A;
  const auto getStatus = BareUdp::Make(tembrel::kCmdGetStatus, nullptr, 0);
  const auto readIo = BareUdp::Make(tembrel::kCmdReadIo, startCount, 4);
  const auto writeIo = BareUdp::Make(tembrel::kCmdWriteIo, startCount, 4 + 64);

  auto connection = sdbus::createSessionBusConnectionWithAddress(argv[1]);
  auto object = sdbus::createObject(*connection, "/bench");
  object->registerMethod("io.qel.Bench", "Ping", "", "", [](sdbus::MethodCall call) { call.createReply().send(); });
  object->registerMethod("io.qel.Bench", "Udp3", "", "t", [&](sdbus::MethodCall call) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool answered = udp.Exchange(getStatus) && udp.Exchange(readIo) && udp.Exchange(writeIo);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    auto reply = call.createReply();
    reply << uint64_t(answered ? ns.count() : 0);
    reply.send();
  });
  object->registerMethod("io.qel.Bench", "Pairs", "u", "t", [&](sdbus::MethodCall call) {
    uint32_t count = 0;
    call >> count;
    const double t0 = tembrel::bench::ThreadCpuNs();
    bool answered = true;
    for (uint32_t i = 0; i < count && answered; ++i) answered = udp.Exchange(getStatus) && udp.Exchange(readIo);
    auto reply = call.createReply();
    reply << uint64_t(answered ? tembrel::bench::ThreadCpuNs() - t0 : 0);
    reply.send();
  });
  object->finishRegistration();
  tembrel::bench::ModbusServer modbus;
  std::printf("%s\n%d\n", connection->getUniqueName().c_str(), modbus.Port());
  std::fflush(stdout);
  connection->enterEventLoop();
}
