// Opens a gateway through tembrel, prints the comm object's path, then waits
// to be killed: a client that leaves without releasing anything.
// Usage: automation_holding_client BUS_ADDRESS GATEWAY_ADDRESS
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    auto bus = sdbus::createSessionBusConnectionWithAddress(argv[1]);
    auto factory = sdbus::createProxy(*bus, "io.qel.Tembrel1", "/io/qel/Tembrel1/VekIoServer");
    sdbus::ObjectPath server;
    factory->callMethod("CreateInstance").onInterface("io.qel.Tembrel1.IClassFactory").storeResultsTo(server);
    auto proxy = sdbus::createProxy(*bus, "io.qel.Tembrel1", server);
    std::string allocation;
    sdbus::ObjectPath comm;
    proxy->callMethod("OpenComm")
        .onInterface("io.qel.Tembrel1.IVekIoServer")
        .withArguments(std::string(argv[2]), std::string("1"), int32_t(500))
        .storeResultsTo(allocation, comm);
    std::printf("%s\n", comm.c_str());
    std::fflush(stdout);
    // Still on the bus until killed: leaving this block would close the
    // connection and release the object before the test looks.
    for (;;) pause();
  } catch (const sdbus::Error& e) {
    std::printf("error %s %s\n", e.getName().c_str(), e.getMessage().c_str());
    return 1;
  }
}
