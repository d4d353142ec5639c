// A private dbus-daemon for one test: its own config file and socket in a
// temporary folder, started by PID and ended by PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tembrel::test {

class PrivateBus {
 public:
  enum class Kind {
    Session,  // stands in for the session bus: activation from serviceDir
    System,   // stands in for the system bus: policies from policyDir
  };

  struct Options {
    Kind kind = Kind::Session;
    // <servicedir> for bus activation (e.g. $XDG_DATA_HOME/dbus-1/services);
    // empty: no activation.
    std::filesystem::path serviceDir;
    // <includedir> read after the allow-all default policy, so policies found
    // there (e.g. a written etc/dbus-1/system.d) take effect; empty: none.
    std::filesystem::path policyDir;
    // Added to the daemon's environment, which activated services inherit.
    std::vector<std::pair<std::string, std::string>> environment;
  };

  explicit PrivateBus(std::filesystem::path serviceDir = {})
      : PrivateBus(Options{Kind::Session, std::move(serviceDir), {}, {}}) {}

  explicit PrivateBus(const Options& options) {
    std::string base = "/tmp/tembrel-bus-XXXXXX";
    if (const char* t = getenv("TMPDIR"); t != nullptr && *t != '\0')
      base = std::string(t) + "/tembrel-bus-XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("PrivateBus: mkdtemp failed: " + std::string(strerror(errno)));
    dir_ = templ.data();
    try {
      Start(options);
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      throw;
    }
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  ~PrivateBus() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }
  const std::filesystem::path& ConfigFile() const { return config_; }

  // Ends the daemon (SIGTERM, then waits for it). Idempotent.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  }

  void WriteConfig(const Options& o) {
    config_ = dir_ / "bus.conf";
    std::ofstream f(config_);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
      << "  <type>" << (o.kind == Kind::System ? "system" : "session") << "</type>\n"
      << "  <keep_umask/>\n"
      << "  <listen>unix:dir=" << Escape(dir_.string()) << "</listen>\n"
      << "  <auth>EXTERNAL</auth>\n";
    if (!o.serviceDir.empty())
      f << "  <servicedir>" << Escape(o.serviceDir.string()) << "</servicedir>\n";
    f << "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n";
    if (!o.policyDir.empty())
      f << "  <includedir>" << Escape(o.policyDir.string()) << "</includedir>\n";
    f << "</busconfig>\n";
    if (!f.flush()) throw std::runtime_error("PrivateBus: cannot write " + config_.string());
  }

  void Start(const Options& o) {
    WriteConfig(o);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("PrivateBus: pipe failed: " + std::string(strerror(errno)));

    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls.
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config_.string(),
                                     "--print-address=" + std::to_string(fds[1]), "--nofork"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& [k, v] : o.environment)
        if (entry.compare(0, k.size() + 1, k + "=") == 0) replaced = true;
      if (!replaced) envStore.push_back(std::move(entry));
    }
    for (const auto& [k, v] : o.environment) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      throw std::runtime_error("PrivateBus: fork failed: " + std::string(strerror(errno)));
    }
    if (pid == 0) {
      // A test that crashes takes its bus with it (the signal comes when the
      // thread that made the bus ends, so make it on the test's own thread).
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      fcntl(fds[1], F_SETFD, 0);
      execvpe("dbus-daemon", argv.data(), envp.data());
      _exit(127);
    }
    pid_ = pid;
    close(fds[1]);

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos) {
      Stop();
      throw std::runtime_error("PrivateBus: dbus-daemon gave no address (config " +
                               config_.string() + ")");
    }
    address_ = line.substr(0, nl);
  }

  std::filesystem::path dir_;
  std::filesystem::path config_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace tembrel::test
