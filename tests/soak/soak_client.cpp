// One client process of the soak: its own bus connection, a VekIoServer
// object, gateway objects opened and released at random, random members on
// them. It reports on standard output, one line each:
//   opening G          before an OpenComm on gateway G (the driver may kill it then)
//   write G ADR VALUE  a write confirmed by UpdateWriteCache
//   err G MEMBER NAME DESCRIPTION   a failed call (G is - for the VekIoServer object)
//   h CALLS B0 B1 ...  calls so far and their latency histogram (bucket i: < 2^i us)
//   done               it released everything and ends
// Usage: soak_client BUS_ADDRESS SEED SLOT LIFETIME_MS GATEWAY...
// A GATEWAY is c:ADDRESS (nTimeout 1000 ms), s:ADDRESS (the same, but slow to
// answer GetStatus, so get_QelState is left out) or f:ADDRESS (faults
// expected, nTimeout 100 ms).
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soak_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kBusName = "io.qel.Tembrel1";
constexpr const char* kIServer = "io.qel.Tembrel1.IVekIoServer";
constexpr const char* kIComm = "io.qel.Tembrel1.IVekIoComm";
constexpr const char* kIUnknown = "io.qel.Tembrel1.IUnknown";
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr std::size_t kMostHeld = 3;

struct Gateway {
  std::string address;
  bool faulty = false;
  bool slow = false;
};

struct Held {
  int gateway = 0;
  std::string path;
  std::unique_ptr<sdbus::IProxy> proxy;
};

class SoakClient {
 public:
  SoakClient(const std::string& bus, unsigned seed, int slot, std::vector<Gateway> gateways)
      : connection_(sdbus::createSessionBusConnectionWithAddress(bus)),
        random_(seed),
        slot_(slot),
        gateways_(std::move(gateways)) {}

  int Run(std::chrono::milliseconds lifetime) {
    const auto end = Clock::now() + lifetime;
    sdbus::ObjectPath server;
    auto factory = sdbus::createProxy(*connection_, kBusName, "/io/qel/Tembrel1/VekIoServer");
    if (!Call("-", "CreateInstance", [&] {
          factory->callMethod("CreateInstance").onInterface("io.qel.Tembrel1.IClassFactory").storeResultsTo(server);
        }))
      return 1;
    server_ = sdbus::createProxy(*connection_, kBusName, server);
    auto lastReport = Clock::now();
    while (Clock::now() < end) {
      Step();
      if (Clock::now() - lastReport > std::chrono::milliseconds(250)) {
        Report();
        lastReport = Clock::now();
      }
    }
    // A clean end: everything released, every reference the client holds.
    for (Held& h : held_) Call(std::to_string(h.gateway), "Release", [&] { Release(*h.proxy); });
    held_.clear();
    Call("-", "Release", [&] { Release(*server_); });
    Report();
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
  }

 private:
  // One random action.
  void Step() {
    const int roll = Pick(100);
    if (held_.empty() || (roll < 4 && held_.size() < kMostHeld)) return Open();
    if (roll < 6) return ReleaseOne();
    if (roll < 9) {
      std::string version;
      Call("-", "get_Version", [&] { server_->callMethod("get_Version").onInterface(kIServer).withTimeout(kCallTimeout).storeResultsTo(version); });
      return;
    }
    Held& h = held_[std::size_t(Pick(int(held_.size())))];
    const std::string g = std::to_string(h.gateway);
    sdbus::IProxy& p = *h.proxy;
    int32_t n = 0;
    std::string text;
    const bool slow = gateways_[std::size_t(h.gateway)].slow;
    switch (Pick(12)) {
      case 0:
        if (slow) break;
        Call(g, "get_QelState", [&] { p.callMethod("get_QelState").onInterface(kIComm).withTimeout(kCallTimeout).storeResultsTo(n); });
        break;
      case 1:
      case 2:
        Call(g, "UpdateReadCache", [&] { p.callMethod("UpdateReadCache").onInterface(kIComm).withTimeout(kCallTimeout); });
        break;
      case 3:
        Call(g, "get_bValue", [&] {
          p.callMethod("get_bValue").onInterface(kIComm).withTimeout(kCallTimeout).withArguments(int16_t(Pick(512))).storeResultsTo(n);
        });
        break;
      case 4:
        Call(g, "get_Value", [&] {
          p.callMethod("get_Value")
              .onInterface(kIComm)
              .withTimeout(kCallTimeout)
              .withArguments(int16_t(Pick(480)), int16_t(1 + Pick(32)))
              .storeResultsTo(n);
        });
        break;
      case 5:
      case 6:
        Write(h);
        break;
      case 7:
        Call(g, "GetAbnormalIdCount", [&] { p.callMethod("GetAbnormalIdCount").onInterface(kIComm).withTimeout(kCallTimeout).storeResultsTo(n); });
        break;
      case 8:
        Call(g, "DumpId", [&] { p.callMethod("DumpId").onInterface(kIComm).withTimeout(kCallTimeout).storeResultsTo(text); });
        break;
      case 9:
        Call(g, "GetIoAllocation", [&] { p.callMethod("GetIoAllocation").onInterface(kIComm).withTimeout(kCallTimeout).storeResultsTo(text); });
        break;
      case 10:
        Call(g, "AddRef", [&] {
          uint32_t count = 0;
          p.callMethod("AddRef").onInterface(kIUnknown).withTimeout(kCallTimeout).storeResultsTo(count);
        });
        Call(g, "Release", [&] { Release(p); });
        break;
      default: {
        bool supported = false;
        Call(g, "QueryInterface", [&] {
          p.callMethod("QueryInterface").onInterface(kIUnknown).withTimeout(kCallTimeout).withArguments(std::string(kIComm)).storeResultsTo(supported);
        });
        break;
      }
    }
  }

  void Open() {
    const int g = Pick(int(gateways_.size()));
    // Mostly the gateway's own text, so that clients share its object; else
    // one of a few more texts (what follows a second ':' is ignored), whose
    // objects are opened and closed more often.
    std::string address = gateways_[std::size_t(g)].address;
    if (Pick(3) == 0) address += ":" + std::to_string(Pick(4));
    const int32_t timeout = gateways_[std::size_t(g)].faulty ? 100 : 1000;
    std::printf("opening %d\n", g);
    std::fflush(stdout);
    std::string allocation;
    sdbus::ObjectPath comm;
    if (!Call(std::to_string(g), "OpenComm", [&] {
          server_->callMethod("OpenComm")
              .onInterface(kIServer)
              .withTimeout(kCallTimeout)
              .withArguments(address, std::string("1"), timeout)
              .storeResultsTo(allocation, comm);
        }))
      return;
    held_.push_back({g, comm, sdbus::createProxy(*connection_, kBusName, comm)});
  }

  void ReleaseOne() {
    const std::size_t i = std::size_t(Pick(int(held_.size())));
    Call(std::to_string(held_[i].gateway), "Release", [&] { Release(*held_[i].proxy); });
    held_.erase(held_.begin() + long(i));
  }

  // A value of the client's own in its own 16 points, then the image to the gateway.
  void Write(Held& h) {
    const std::string g = std::to_string(h.gateway);
    const int16_t adr = int16_t(slot_ * 16);
    const int32_t value = int32_t(Pick(0x10000));
    if (!Call(g, "put_Value", [&] {
          h.proxy->callMethod("put_Value").onInterface(kIComm).withTimeout(kCallTimeout).withArguments(adr, int16_t(16), value);
        }))
      return;
    if (!Call(g, "UpdateWriteCache", [&] { h.proxy->callMethod("UpdateWriteCache").onInterface(kIComm).withTimeout(kCallTimeout); }))
      return;
    std::printf("write %s %d %d\n", g.c_str(), int(adr), int(value));
  }

  static void Release(sdbus::IProxy& p) {
    uint32_t count = 0;
    p.callMethod("Release").onInterface(kIUnknown).withTimeout(kCallTimeout).storeResultsTo(count);
  }

  template <typename Body>
  bool Call(const std::string& gateway, const char* member, Body&& body) {
    const auto start = Clock::now();
    bool ok = true;
    try {
      body();
    } catch (const sdbus::Error& e) {
      ok = false;
      std::printf("err %s %s %s %s\n", gateway.c_str(), member, e.getName().c_str(), e.getMessage().c_str());
      std::fflush(stdout);  // before a kill can take it
    }
    histogram_.Add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    return ok;
  }

  void Report() {
    std::printf("%s\n", histogram_.Line().c_str());
    std::fflush(stdout);
  }

  int Pick(int n) { return n <= 1 ? 0 : int(random_() % unsigned(n)); }

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> server_;
  std::mt19937 random_;
  int slot_;
  std::vector<Gateway> gateways_;
  std::vector<Held> held_;
  tembrel::soak::Histogram histogram_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: soak_client BUS_ADDRESS SEED SLOT LIFETIME_MS GATEWAY...\n");
    return 2;
  }
  std::vector<Gateway> gateways;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    gateways.push_back({arg.substr(2), arg.rfind("f:", 0) == 0, arg.rfind("s:", 0) == 0});
  }
  try {
    SoakClient client(argv[1], unsigned(std::strtoul(argv[2], nullptr, 10)), std::atoi(argv[3]), std::move(gateways));
    return client.Run(std::chrono::milliseconds(std::atol(argv[4])));
  } catch (const sdbus::Error& e) {
    std::printf("err - connect %s %s\n", e.getName().c_str(), e.getMessage().c_str());
    return 1;
  }
}
