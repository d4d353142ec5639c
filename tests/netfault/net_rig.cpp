/*
 * Builds a star of network namespaces around one bridge by running ip and nft, then puts faults
 * into it on request. The constructor clears what dead runs left before it builds, and Build gives
 * each gateway two empty nft chains that SetLoss and Partition refill later. Simulators and the
 * bus land in a host's namespace because the calling thread enters it while they are made.
 */
#include "net_rig.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ns_scope.h"
#include "run_tool.h"

namespace tembrel::test {
namespace {

constexpr const char* kPrefix = "tnf";        // namespaces: tnf<pid>-...
constexpr const char* kDirPrefix = "tembrel-netfault-";  // /tmp/tembrel-netfault-<pid>-XXXXXX
constexpr const char* kBridge = "br0";

// Host k: 0 is tembrel, 1.. the gateways.
std::string HostIp(int k) { return "10.77.0." + std::to_string(10 + k); }
// Eighteen bytes hold the 17 characters and the terminator. Host 1 gets 02:4e:46:00:00:0b, as 10 +
// 1 is 0b in hex; Build uses it for both eth0 and the neighbour entries.
std::string HostMac(int k) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:4e:46:00:00:%02x", 10 + k);
  return mac;
}

// The pid in a name made by this rig (tnf<pid>-...), or 0.
pid_t OwnerOf(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return 0;
  size_t end = prefix.size();
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  // With prefix tnf, tnf123-br gives 123; tnf-br has no digits and tnf123 no dash, so both give 0.
  if (end == prefix.size() || end >= name.size() || name[end] != '-') return 0;
  return pid_t(std::stol(name.substr(prefix.size(), end - prefix.size())));
}

// Signal 0 only tests for the process. EPERM means it exists under another user, so only ESRCH
// counts as gone.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool WriteProc(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  return bool(out.flush());
}

}  // namespace

NetRig::NetRig(int gateways)
    : gateways_(gateways),
      prefix_(kPrefix + std::to_string(getpid()) + "-"),
      bridgeNs_(prefix_ + "br"),
      tembrelNs_(prefix_ + "t"),
      dir_(kDirPrefix + std::to_string(getpid())) {
  // The shaping daemons detach from their starter: let them fall to this
  // process, which reaps them, rather than leave zombies behind.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  RemoveLeftovers();
  Build();
}

NetRig::~NetRig() {
  // Shapers go while the bridge namespace still exists, because each puts its link back on the
  // bridge. dir_ with their pid files outlives this body, and the bridge namespace, made first, is
  // deleted last.
  tembrel_.reset();
  shapers_.clear();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) RunTool({"ip", "netns", "del", *it});
}

std::string NetRig::Unavailable() {
  if (geteuid() != 0) return "not root";
  for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"})
    if (!RunTool({"sh", "-c", std::string("command -v ") + tool})) return std::string(tool) + " is not installed";
  return {};
}

void NetRig::RemoveLeftovers() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename();
    const pid_t owner = OwnerOf(name, kDirPrefix);
    // Zero marks a foreign name and must not reach kill, where it would mean the caller's process
    // group.
    if (owner <= 0 || !Gone(owner)) continue;
    for (const auto& file : std::filesystem::directory_iterator(entry.path(), ec)) {
      const std::string f = file.path();
      // The ending .wf.pid also ends in .pid, so the longer one is tested first.
      if (f.size() > 7 && f.ends_with(".wf.pid"))
        LinkShaper::EndByPidFile(f, "wirefilter");
      else if (f.ends_with(".pid"))
        LinkShaper::EndByPidFile(f, "vde_switch");
    }
    std::filesystem::remove_all(entry.path(), ec);
  }
  // Comes after the daemons are ended: a process still inside would keep a namespace alive after
  // its name is deleted.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename();
    const pid_t owner = OwnerOf(name, kPrefix);
    if (owner > 0 && Gone(owner)) RunTool({"ip", "netns", "del", name});
  }
}

std::string NetRig::GatewayNs(int i) const { return prefix_ + "g" + std::to_string(i); }
std::string NetRig::GatewayIp(int i) const { return HostIp(i + 1); }
std::string NetRig::GatewayAddress(int i) const { return GatewayIp(i) + ":" + std::to_string(kGatewayPort); }

bool NetRig::Build() {
  std::vector<std::string> hosts = {tembrelNs_};
  for (int i = 0; i < gateways_; ++i) hosts.push_back(GatewayNs(i));
  std::vector<std::string> all = {bridgeNs_};
  all.insert(all.end(), hosts.begin(), hosts.end());
  for (const std::string& ns : all) {
    if (!RunTool({"ip", "netns", "add", ns})) return Fail("cannot make namespace " + ns);
    // Recorded at once, so the destructor also removes it when a later step fails.
    made_.push_back(ns);
    // No IPv6: nothing on the wire but what the test sends.
    NsScope inside(ns);
    if (!inside.Entered()) return Fail("cannot enter namespace " + ns);
    // /proc/sys/net shows the namespace of the thread that opens it, hence the scope. The default
    // entry covers interfaces made later, such as eth0 below.
    WriteProc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    WriteProc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  }
  if (!Ip(bridgeNs_, {"link", "add", kBridge, "type", "bridge"}) || !Ip(bridgeNs_, {"link", "set", kBridge, "up"}))
    return false;
  for (size_t k = 0; k < hosts.size(); ++k) {
    const std::string port = "h" + std::to_string(k);
    const int host = int(k);
    // The peer is created straight in the host's namespace, so every host can call its end eth0.
    // Port h1 belongs to gateway 0, a numbering Shape repeats.
    if (!Ip(bridgeNs_, {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", hosts[k]}) ||
        !Ip(bridgeNs_, {"link", "set", port, "master", kBridge, "up"}) ||
        !Ip(hosts[k], {"link", "set", "eth0", "address", HostMac(host)}) ||
        !Ip(hosts[k], {"addr", "add", HostIp(host) + "/24", "dev", "eth0"}) ||
        !Ip(hosts[k], {"link", "set", "eth0", "up"}) || !Ip(hosts[k], {"link", "set", "lo", "up"}))
      return false;
    // Static neighbours: no ARP that a fault could lose or delay.
    for (size_t other = 0; other < hosts.size(); ++other)
      if (other != k &&
          !Ip(hosts[k], {"neigh", "replace", HostIp(int(other)), "lladdr", HostMac(int(other)), "dev", "eth0", "nud",
                         "permanent"}))
        return false;
  }
  // Both chains accept by default, so an empty chain means no fault; they must exist before
  // SetLoss or Partition can flush them.
  for (int i = 0; i < gateways_; ++i)
    if (!Nft(i,
             "add table inet netfault\n"
             "add chain inet netfault in { type filter hook input priority 0; policy accept; }\n"
             "add chain inet netfault out { type filter hook output priority 0; policy accept; }\n"))
      return false;
  return true;
}

TembrelOnBus& NetRig::Tembrel() {
  if (!tembrel_) {
    // The bus is forked from this thread inside the namespace; tembrel, which
    // the bus starts, runs there too.
    NsScope inside(tembrelNs_);
    if (!inside.Entered()) Fail("cannot enter namespace " + tembrelNs_);
    tembrel_ = std::make_unique<TembrelOnBus>();
  }
  return *tembrel_;
}

std::unique_ptr<sim::GatewaySim> NetRig::StartSim(int i, sim::SimConfig config) {
  config.host = GatewayIp(i);
  config.port = kGatewayPort;
  NsScope inside(GatewayNs(i));
  if (!inside.Entered()) {
    Fail("cannot enter namespace " + GatewayNs(i));
    return nullptr;
  }
  auto sim = std::make_unique<sim::GatewaySim>(config);
  if (!sim->Start()) {
    Fail("simulator " + std::to_string(i) + ": " + sim->Error());
    return nullptr;
  }
  return sim;
}

bool NetRig::SetLoss(int i, int requestsPercent, int answersPercent) {
  std::string rules = "flush chain inet netfault in\nflush chain inet netfault out\n";
  // The flush above also lifts a partition. At 5 percent the random number from 0 to 99 matches on
  // 0 to 4; zero percent adds no rule.
  if (requestsPercent > 0)
    rules += "add rule inet netfault in meta l4proto udp numgen random mod 100 < " + std::to_string(requestsPercent) +
             " drop\n";
  if (answersPercent > 0)
    rules += "add rule inet netfault out meta l4proto udp numgen random mod 100 < " + std::to_string(answersPercent) +
             " drop\n";
  return Nft(i, rules);
}

bool NetRig::Partition(int i, bool cut) {
  std::string rules = "flush chain inet netfault in\nflush chain inet netfault out\n";
  if (cut) rules += "add rule inet netfault in drop\nadd rule inet netfault out drop\n";
  return Nft(i, rules);
}

bool NetRig::Shape(int i, const Shaping& shaping) {
  // The old shaper must end first: it puts the link back on the bridge, and the new one uses the
  // same tag for its devices.
  Unshape(i);
  auto shaper = std::make_unique<LinkShaper>(bridgeNs_, kBridge, "h" + std::to_string(i + 1), dir_.Path(),
                                             std::to_string(i + 1), shaping);
  if (!shaper->Ok()) return Fail("shaping gateway " + std::to_string(i) + ": " + shaper->Error());
  shapers_[i] = std::move(shaper);
  return true;
}

void NetRig::Unshape(int i) { shapers_.erase(i); }

bool NetRig::Ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunTool(argv, &out)) return true;
  // Needs at least two arguments, as the message reads args[0] and args[1].
  return Fail("ip -n " + ns + " " + args[0] + " " + args[1] + ": " + out);
}

bool NetRig::Nft(int i, const std::string& rules) {
  const std::string file = dir_.File("nft-" + std::to_string(i));
  {
    // The inner block closes the stream, so the rules are written out before nft reads them.
    std::ofstream out(file);
    out << rules;
  }
  std::string out;
  if (RunToolIn(GatewayNs(i), {"nft", "-f", file}, &out)) return true;
  return Fail("nft in gateway " + std::to_string(i) + ": " + out);
}

bool NetRig::Fail(const std::string& why) {
  // The first reason stays and nothing clears it, so one failed Shape or Nft call leaves Ok()
  // false for the rig's life.
  if (error_.empty()) error_ = why;
  return false;
}

}  // namespace tembrel::test
