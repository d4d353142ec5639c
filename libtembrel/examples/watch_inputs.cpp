// Opens a gateway, reads the image, and prints the input changes for a while.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tembrel_client.h"  // target_link_libraries(... tembrel_client)

int main(int argc, char** argv) {
  using namespace tembrel::client;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line at a time, also into a pipe
  try {
    auto bus = ConnectToTembrelBus();  // the session bus when it offers tembrel, else the system bus
    Gateway gateway(bus, {.address = argc > 1 ? argv[1] : "127.0.0.1:10001"});
    const ImageState image = gateway.Read();
    std::printf("state 0x%x, %zu input bytes, byte 0 0x%02x\n", unsigned(image.state), image.inputs.size(),
                image.inputs.at(0));
    SubscriptionHandlers on;
    on.inputsChanged = [](const InputsChange& c) {  // lostBefore: a change was dropped while not reading
      std::printf("%lu inputs 0x%02x%s\n", c.sequence, c.inputs.at(0), c.lostBefore ? " (after a loss)" : "");
    };
    auto subscription = gateway.Subscribe(100, std::move(on));  // scans every 100 ms
    bus->enterEventLoopAsync();  // the handlers run on the connection's own thread
    std::this_thread::sleep_for(std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5));
    bus->leaveEventLoop();
  } catch (const ClientError& e) {  // what failed, and the server's description
    std::fprintf(stderr, "%s: %s\n", e.Member().c_str(), e.what());
    return 1;
  }  // the subscription ends, then the gateway gives its references back
}
