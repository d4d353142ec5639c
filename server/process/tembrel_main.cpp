// tembrel: the Qel-IO gateway automation server on D-Bus.
#include <cstdio>
#include <exception>

#include <sdbus-c++/sdbus-c++.h>

#include "command_line.h"
#include "registration.h"
#include "server_module.h"

// Turns an exception from building or running the module into one line on stderr and exit code 1;
// otherwise the exit code is what Main returns.
int main(int argc, char** argv) {
  try {
    tembrel::ServerModule module(tembrel::RegistrationPaths::FromEnvironment());
    return module.Main(tembrel::FullCommandLine(argc, argv));
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "tembrel: %s\n", e.getMessage().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tembrel: %s\n", e.what());
  }
  return 1;
}
