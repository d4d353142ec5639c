/*
 * Reroutes one port of a bridge through vde_switch and wirefilter, so that its frames can be
 * delayed, duplicated or reordered. The port moves to a bridge of its own, which a tap joins to
 * the switch; wirefilter links the switch to a second tap on the original bridge. The constructor
 * stops at the first failure and leaves the reason in error_. The destructor ends the daemons
 * through their pid files, returns the port and deletes the links.
 */
#include "link_shaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "run_tool.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

// A missing file reads as empty, and the trailing newline is cut so that callers can compare the
// text or parse it whole.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Gone, or a zombie that nobody reaps (a daemon's parent is not us).
bool Ended(pid_t pid) {
  // Signal 0 only probes; an error other than ESRCH, such as EPERM, means the process still
  // exists.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
  // counts: in "12 (a b) Z" it is at 7 and the state at 9. An empty text, from a process gone
  // since the probe, also counts as ended.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}  // namespace

LinkShaper::LinkShaper(std::string ns, std::string bridge, std::string port, std::string dir, std::string tag,
                       const Shaping& shaping)
    : ns_(std::move(ns)), bridge_(std::move(bridge)), port_(std::move(port)), dir_(std::move(dir)),
      tag_(std::move(tag)) {
  const std::string own = "sb" + tag_, tapA = "sa" + tag_, tapB = "sz" + tag_;
  const std::string sock = dir_ + "/sw" + tag_;
  if (!Ip({"link", "add", own, "type", "bridge"}) || !Ip({"link", "set", own, "up"}) ||
      !Ip({"tuntap", "add", "dev", tapA, "mode", "tap"}) || !Ip({"tuntap", "add", "dev", tapB, "mode", "tap"}))
    return;
  // Set before the port is moved, so the destructor puts it back even if a later step fails.
  moved_ = true;
  if (!Ip({"link", "set", port_, "master", own}) || !Ip({"link", "set", tapA, "master", own, "up"}) ||
      !Ip({"link", "set", tapB, "master", bridge_, "up"}))
    return;
  std::string out;
  if (!RunToolIn(ns_, {"vde_switch", "--daemon", "--hub", "--tap", tapA, "--sock", sock, "--pidfile",
                       sock + ".pid"},
                 &out)) {
    error_ = "vde_switch: " + out;
    return;
  }
  // wirefilter connects to this socket, so it must exist first.
  if (!WaitUntil([&] { return std::filesystem::exists(sock + "/ctl"); }, std::chrono::seconds(5))) {
    error_ = "vde_switch made no socket";
    return;
  }
  std::vector<std::string> filter = {"wirefilter", "--daemon", "--pidfile", sock + ".wf.pid", "-v",
                                     sock + ":tap://" + tapB};
  if (shaping.delayMs > 0 || shaping.jitterMs > 0) {
    filter.push_back("-d");
    // Base and variation in one argument: 20 and 5 give "20+5".
    filter.push_back(std::to_string(shaping.delayMs) + "+" + std::to_string(shaping.jitterMs));
  }
  if (shaping.dupPercent > 0) {
    filter.push_back("-D");
    filter.push_back(std::to_string(shaping.dupPercent));
  }
  if (shaping.reorder) filter.push_back("-N");
  if (!RunToolIn(ns_, filter, &out)) {
    error_ = "wirefilter: " + out;
    return;
  }
  // The destructor can end wirefilter only through this file.
  if (!WaitUntil([&] { return !Slurp(sock + ".wf.pid").empty(); }, std::chrono::seconds(5)))
    error_ = "wirefilter wrote no pid file";
}

LinkShaper::~LinkShaper() {
  const std::string sock = dir_ + "/sw" + tag_;
  EndByPidFile(sock + ".wf.pid", "wirefilter");
  EndByPidFile(sock + ".pid", "vde_switch");
  if (moved_) Ip({"link", "set", port_, "master", bridge_});
  // Links that were never made just fail to delete, and the result is ignored.
  for (const char* kind : {"sa", "sz", "sb"}) RunTool({"ip", "-n", ns_, "link", "del", kind + tag_});
}

void LinkShaper::EndByPidFile(const std::string& pidFile, const std::string& program) {
  const std::string text = Slurp(pidFile);
  if (text.empty()) return;
  if (text.find_first_not_of("0123456789") != std::string::npos) return;
  const pid_t pid = pid_t(std::stol(text));
  // Pid 0 would signal our own process group and 1 is init. The name check spares an unrelated
  // process that has since been given the same pid; the kernel cuts comm to 15 characters, so a
  // longer program name would never match.
  if (pid <= 1 || Slurp("/proc/" + text + "/comm") != program) return;
  kill(pid, SIGTERM);
  if (!WaitUntil([&] { return Ended(pid); }, std::chrono::seconds(3))) {
    kill(pid, SIGKILL);
    WaitUntil([&] { return Ended(pid); }, std::chrono::seconds(3));
  }
  waitpid(pid, nullptr, WNOHANG);  // ours when the rig's process is its subreaper
}

bool LinkShaper::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", ns_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunTool(argv, &out)) return true;
  // Keeps the first failure, the one that stopped the setup; args needs at least two words.
  if (error_.empty()) error_ = "ip " + args[0] + " " + args[1] + ": " + out;
  return false;
}

}  // namespace tembrel::test
