/*
 * Makes blocking D-Bus calls over one connection to the bus at a given address. Questions about
 * names go through a proxy kept for the bus driver, while calls on tembrel's objects build a proxy
 * per path on the same connection. A path from CreateInstance can go to Object for further calls,
 * then to Release.
 */
#pragma once
// A client connection to a private bus, with the bus driver's questions and
// tembrel's class factory.
#include <sys/types.h>

#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "tembrel_sandbox.h"
#include "tembrel_names.h"

namespace tembrel::test {

class BusClient {
 public:
  explicit BusClient(const std::string& address)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
        driver_(sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {}

  sdbus::IConnection& Connection() { return *connection_; }

  bool HasOwner(const std::string& name) {
    bool has = false;
    driver_->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
    return has;
  }
  // A name without an owner throws sdbus::Error; it does not give 0.
  pid_t OwnerPid(const std::string& name) {
    uint32_t pid = 0;
    driver_->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(pid);
    return pid_t(pid);
  }
  // RequestName's reply code (1: primary owner); throws sdbus::Error when refused.
  uint32_t RequestName(const std::string& name) {
    // With queueing off, a name held by another connection gives 3 (exists), not 2 (in queue).
    uint32_t reply = 0;
    driver_->callMethod("RequestName")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name, uint32_t(4))  // DBUS_NAME_FLAG_DO_NOT_QUEUE
        .storeResultsTo(reply);
    return reply;
  }

  // The proxy only borrows the connection, so it must not outlive this client.
  std::unique_ptr<sdbus::IProxy> Object(const std::string& path) {
    return sdbus::createProxy(*connection_, kBusName, path);
  }

  // IClassFactory.CreateInstance on a class object.
  sdbus::ObjectPath CreateInstance(const std::string& classPath) {
    sdbus::ObjectPath path;
    Object(classPath)->callMethod("CreateInstance").onInterface(iface::kClassFactory).storeResultsTo(path);
    return path;
  }
  uint32_t Release(const std::string& path) {
    uint32_t count = 0;
    Object(path)->callMethod("Release").onInterface(iface::kUnknown).storeResultsTo(count);
    return count;
  }

 private:
  // Declared before driver_, which is built on it and must be destroyed first.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> driver_;
};

}  // namespace tembrel::test
