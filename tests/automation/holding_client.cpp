// Opens a gateway through tembrel, prints the comm object's path, then waits
// to be killed: a client that leaves without releasing anything.
// Usage: automation_holding_client BUS_ADDRESS GATEWAY_ADDRESS [--no-wait | --arm]
// With --no-wait the OpenComm call (time-out 60 s) is only sent: "sent" is
// printed once it has left the process, and the client waits to be killed
// before the reply. With --arm it then owns the outputs (a lease of a minute,
// point 0 safe at 0, exclusive) and prints "armed".
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tembrel_names.h"

using namespace tembrel;

int main(int argc, char** argv) {
  const bool noWait = argc == 4 && std::strcmp(argv[3], "--no-wait") == 0;
  const bool arm = argc == 4 && std::strcmp(argv[3], "--arm") == 0;
  if (argc != 3 && !noWait && !arm) return 2;
  try {
    auto bus = sdbus::createSessionBusConnectionWithAddress(argv[1]);
    auto factory = sdbus::createProxy(*bus, contract::kBusName, contract::kVekIoServerPath);
    sdbus::ObjectPath server;
    factory->callMethod("CreateInstance").onInterface(iface::kClassFactory).storeResultsTo(server);
    auto proxy = sdbus::createProxy(*bus, contract::kBusName, server);
    if (noWait) {
      auto call = proxy->createMethodCall(iface::kVekIoServer, "OpenComm");
      call << std::string(argv[2]) << std::string("1") << int32_t(60000);
      // The bus library writes a call to the socket when it is sent; the
      // daemon routes it to tembrel before it sees this client go.
      proxy->callMethod(call, [](sdbus::MethodReply&, const sdbus::Error*) {});
      std::printf("sent\n");
      std::fflush(stdout);
      for (;;) pause();
    }
    std::string allocation;
    sdbus::ObjectPath comm;
    proxy->callMethod("OpenComm")
        .onInterface(iface::kVekIoServer)
        .withArguments(std::string(argv[2]), std::string("1"), int32_t(500))
        .storeResultsTo(allocation, comm);
    std::printf("%s\n", comm.c_str());
    std::fflush(stdout);
    if (arm) {
      auto object = sdbus::createProxy(*bus, contract::kBusName, comm);
      object->callMethod("Arm")
          .onInterface(iface::kImage)
          .withArguments(uint32_t(60000), std::vector<uint8_t>{0x00}, std::vector<uint8_t>{0x01}, uint32_t(2));
      std::printf("armed\n");
      std::fflush(stdout);
    }
    // Still on the bus until killed: leaving this block would close the
    // connection and release the object before the test looks.
    for (;;) pause();
  } catch (const sdbus::Error& e) {
    std::printf("error %s %s\n", e.getName().c_str(), e.getMessage().c_str());
    return 1;
  }
}
