#pragma once
// A stand-in for the system bus that applies the bus policy -Service wrote
// into a sandbox. The server runs as the test's user there, so that user may
// own the name too; nothing else is added. Its socket is open to other users,
// so that a test can try as one.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "private_bus.h"
#include "tembrel_names.h"
#include "tembrel_sandbox.h"

namespace tembrel::test {

inline std::unique_ptr<PrivateBus> ServicePolicyBus(const Sandbox& box) {
  const std::filesystem::path policies = box.Sysroot() / "etc/dbus-1/system.d";
  EXPECT_TRUE(std::filesystem::exists(policies / (std::string(contract::kBusName) + ".conf")))
      << "run -Service in the sandbox first";
  std::ofstream(policies / "zz-test-owner.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><policy user=\"root\"><allow own=\""
      << contract::kBusName << "\"/></policy></busconfig>\n";
  PrivateBus::Options options;
  options.kind = PrivateBus::Kind::System;
  options.policyDir = policies;
  auto bus = std::make_unique<PrivateBus>(options);
  const std::filesystem::path dir = bus->ConfigFile().parent_path();
  chmod(dir.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_socket()) chmod(entry.path().c_str(), 0777);
  return bus;
}

}  // namespace tembrel::test
