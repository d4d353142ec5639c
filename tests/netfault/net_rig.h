#pragma once
// Test hosts in network namespaces of their own: tembrel with its private bus
// in one, a simulator in each of the others, a bridge between them in another
// (no route out: the addresses exist only inside these namespaces). Faults per
// gateway: loss per direction and partitions with nftables in the gateway's
// namespace, delay, jitter, reordering and duplication with vde_switch and
// wirefilter on its link. Everything made here goes with the rig.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway_sim.h"
#include "link_shaper.h"
#include "temp_dir.h"
#include "tembrel_on_bus.h"

namespace tembrel::test {

class NetRig {
 public:
  static constexpr uint16_t kGatewayPort = 10001;

  explicit NetRig(int gateways);
  ~NetRig();
  NetRig(const NetRig&) = delete;
  NetRig& operator=(const NetRig&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Why the rig cannot be made here (not root, a tool missing); empty if it can.
  static std::string Unavailable();
  // Namespaces and daemons of earlier runs whose process is gone.
  static void RemoveLeftovers();

  int Gateways() const { return gateways_; }
  const std::string& TembrelNs() const { return tembrelNs_; }
  std::string GatewayNs(int i) const;
  std::string GatewayIp(int i) const;
  std::string GatewayAddress(int i) const;  // ip:10001, as OpenComm takes it

  // tembrel registered and its bus started inside the tembrel namespace (the
  // bus activates tembrel there); the bus's socket is a path, reachable from
  // the test's own namespace.
  TembrelOnBus& Tembrel();
  // A simulator whose socket lives in gateway i's namespace, on kGatewayPort.
  std::unique_ptr<sim::GatewaySim> StartSim(int i, sim::SimConfig config);

  // Drops this share of the datagrams to (requests) and from (answers) gateway i.
  bool SetLoss(int i, int requestsPercent, int answersPercent);
  // Cuts gateway i off both ways, or mends it (the loss is gone then too).
  bool Partition(int i, bool cut);
  // Delay, jitter, reordering, duplication on gateway i's link; replaces any earlier.
  bool Shape(int i, const Shaping& shaping);
  void Unshape(int i);

  const TempDir& Dir() const { return dir_; }

 private:
  bool Build();
  bool Ip(const std::string& ns, const std::vector<std::string>& args);
  bool Nft(int i, const std::string& rules);
  bool Fail(const std::string& why);

  int gateways_;
  std::string prefix_;
  std::string bridgeNs_, tembrelNs_;
  std::vector<std::string> made_;  // namespaces, in order of making
  TempDir dir_;
  std::unique_ptr<TembrelOnBus> tembrel_;
  std::map<int, std::unique_ptr<LinkShaper>> shapers_;
  std::string error_;
};

}  // namespace tembrel::test
