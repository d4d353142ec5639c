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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soak_client_support.h"
#include "soak_stats.h"
#include "tembrel_client.h"
#include "tembrel_names.h"

namespace {

namespace client = tembrel::client;
using Clock = std::chrono::steady_clock;
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr std::size_t kMostHeld = 3;

using Gateway = tembrel::soak::GatewayArg;

struct Held {
  int gateway = 0;
  client::CommObject comm;
};

class SoakClient {
 public:
  SoakClient(const std::string& bus, unsigned seed, int slot, std::vector<Gateway> gateways)
      : connection_(client::ConnectToTembrelBus(bus)), random_(seed), slot_(slot), gateways_(std::move(gateways)) {
    connection_->setMethodCallTimeout(uint64_t(std::chrono::microseconds(kCallTimeout).count()));
  }

  int Run(std::chrono::milliseconds lifetime) {
    const auto end = Clock::now() + lifetime;
    if (!Call("-", "CreateInstance", [&] { server_ = client::ServerObject::Create(connection_); })) return 1;
    auto lastReport = Clock::now();
    while (Clock::now() < end) {
      Step();
      if (Clock::now() - lastReport > std::chrono::milliseconds(250)) {
        Report();
        lastReport = Clock::now();
      }
    }
    // A clean end: everything released, every reference the client holds.
    for (Held& h : held_) Call(std::to_string(h.gateway), "Release", [&] { h.comm.Reference().Release(); });
    held_.clear();
    Call("-", "Release", [&] { server_.Reference().Release(); });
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
      Call("-", "get_Version", [&] { server_.Version(); });
      return;
    }
    Held& h = held_[std::size_t(Pick(int(held_.size())))];
    const std::string g = std::to_string(h.gateway);
    const client::CommObject& c = h.comm;
    const bool slow = gateways_[std::size_t(h.gateway)].slow;
    switch (Pick(12)) {
      case 0:
        if (slow) break;
        Call(g, "get_QelState", [&] { c.QelState(); });
        break;
      case 1:
      case 2:
        Call(g, "UpdateReadCache", [&] { c.UpdateReadCache(); });
        break;
      case 3:
        Call(g, "get_bValue", [&] { c.GetbValue(int16_t(Pick(512))); });
        break;
      case 4:
        Call(g, "get_Value", [&] { c.GetValue(int16_t(Pick(480)), int16_t(1 + Pick(32))); });
        break;
      case 5:
      case 6:
        Write(h);
        break;
      case 7:
        Call(g, "GetAbnormalIdCount", [&] { c.GetAbnormalIdCount(); });
        break;
      case 8:
        Call(g, "DumpId", [&] { c.DumpId(); });
        break;
      case 9:
        Call(g, "GetIoAllocation", [&] { c.GetIoAllocation(); });
        break;
      case 10:
        Call(g, "AddRef", [&] { c.Reference().AddRef(); });
        Call(g, "Release", [&] { c.Reference().ReleaseExtra(); });
        break;
      default:
        Call(g, "QueryInterface", [&] { c.Reference().QueryInterface(tembrel::iface::kVekIoComm); });
        break;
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
    client::CommObject comm;
    if (!Call(std::to_string(g), "OpenComm", [&] { comm = server_.OpenComm(address, "1", timeout); })) return;
    held_.push_back({g, std::move(comm)});
  }

  void ReleaseOne() {
    const std::size_t i = std::size_t(Pick(int(held_.size())));
    Call(std::to_string(held_[i].gateway), "Release", [&] { held_[i].comm.Reference().Release(); });
    held_.erase(held_.begin() + long(i));
  }

  // A value of the client's own in its own 16 points, then the image to the gateway.
  void Write(Held& h) {
    const std::string g = std::to_string(h.gateway);
    const int16_t adr = int16_t(slot_ * 16);
    const int32_t value = int32_t(Pick(0x10000));
    if (!Call(g, "put_Value", [&] { h.comm.PutValue(adr, 16, value); })) return;
    if (!Call(g, "UpdateWriteCache", [&] { h.comm.UpdateWriteCache(); })) return;
    std::printf("write %s %d %d\n", g.c_str(), int(adr), int(value));
  }

  template <typename Body>
  bool Call(const std::string& gateway, const char* member, Body&& body) {
    return tembrel::soak::TimedCall(histogram_, gateway, member, std::forward<Body>(body));
  }

  void Report() {
    std::printf("%s\n", histogram_.Line().c_str());
    std::fflush(stdout);
  }

  int Pick(int n) { return n <= 1 ? 0 : int(random_() % unsigned(n)); }

  std::shared_ptr<sdbus::IConnection> connection_;
  client::ServerObject server_;
  std::mt19937 random_;
  int slot_;
  std::vector<Gateway> gateways_;
  std::vector<Held> held_;
  tembrel::soak::Histogram histogram_;
};

}  // namespace

int main(int argc, char** argv) { return tembrel::soak::RunClient<SoakClient>(argc, argv, "soak_client"); }
