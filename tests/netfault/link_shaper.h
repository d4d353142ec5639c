#pragma once
// One host's link through vde_switch and wirefilter: delay, jitter,
// reordering and duplication both ways (this kernel has no netem). The link
// leaves the network's bridge for a bridge of its own with tap A; vde_switch
// serves tap A, wirefilter joins the switch to tap B on the network's bridge.
#include <string>
#include <vector>

namespace tembrel::test {

struct Shaping {
  int delayMs = 0;       // each way
  int jitterMs = 0;      // +- around delayMs
  int dupPercent = 0;    // datagrams sent twice, each way
  bool reorder = false;  // no FIFO: a datagram with less delay overtakes
};

class LinkShaper {
 public:
  // `port` is the host's link on `bridge`, both in namespace `ns`; `dir`
  // holds the switch's socket, the pid files and the logs; `tag` names the
  // new devices (a few characters).
  LinkShaper(std::string ns, std::string bridge, std::string port, std::string dir, std::string tag,
             const Shaping& shaping);
  ~LinkShaper();  // ends both processes by pid, the link back on the bridge
  LinkShaper(const LinkShaper&) = delete;
  LinkShaper& operator=(const LinkShaper&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Ends a process that a pid file of ours names, if it still runs that program.
  static void EndByPidFile(const std::string& pidFile, const std::string& program);

 private:
  bool Ip(const std::vector<std::string>& args);

  std::string ns_, bridge_, port_, dir_, tag_;
  std::string error_;
  bool moved_ = false;
};

}  // namespace tembrel::test
