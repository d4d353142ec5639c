#pragma once
// One exported object of either class as the server keeps it, and an
// OpenComm call that waits for its object.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_scanner.h"
#include "serial_worker.h"
#include "vek_io_comm.h"

namespace tembrel {

enum class ObjectClass { kVekIoServer, kVekIoComm };

struct Instance {
  ObjectClass cls = ObjectClass::kVekIoServer;
  std::string path;
  std::vector<std::unique_ptr<sdbus::IObject>> exports;  // one per interface, in the contract's order
  uint64_t refs = 0;                                      // over all callers
  bool live = true;                                       // false from the start of the final release
  std::unique_ptr<VekIoComm> comm;                        // VekIoComm only
  std::shared_ptr<SerialWorker> worker;                   // VekIoComm only: runs its calls in order
  std::string key;                                        // the address text, when OpenComm made it
  std::string opener;                                     // the caller whose OpenComm made it
  bool inRegistry = false;

  // VekIoComm only: the scans, the image in shared memory, the subscribers.
  std::unique_ptr<GatewayScanner> scanner;
};
using InstancePtr = std::shared_ptr<Instance>;

struct OpenRequest {
  sdbus::MethodCall call;
  std::string caller;
  std::string address;
  std::string allocation;  // as passed in
  int32_t timeout = 0;
};

}  // namespace tembrel
