#pragma once
// Runs the real tembrel binary against a temporary XDG_DATA_HOME and
// TEMBREL_SYSROOT, never the real ones, and reaches it over private buses.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "child_process.h"
#include "temp_dir.h"

namespace tembrel::test {

inline constexpr const char* kTembrel = TEMBREL_BIN;
inline constexpr const char* kBusName = "io.qel.Tembrel1";
inline constexpr std::chrono::seconds kDeadline{20};

struct RunResult {
  std::optional<int> exitCode;  // none: still running at the deadline
  std::string output;           // standard output and standard error
};

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a file that are neither empty nor comments.
inline std::vector<std::string> SignificantLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

class Sandbox {
 public:
  Sandbox() : data_(dir_.File("data")), sysroot_(dir_.File("root")) {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(sysroot_);
  }

  const TempDir& Dir() const { return dir_; }
  const std::filesystem::path& Data() const { return data_; }
  const std::filesystem::path& Sysroot() const { return sysroot_; }
  std::filesystem::path ServiceDir() const { return data_ / "dbus-1/services"; }

  // The environment tembrel gets: the sandbox's folders, no systemd, and no
  // bus unless a test names one.
  ChildProcess::Env Env(const ChildProcess::Env& extra = {}) const {
    const std::string noBus = "unix:path=" + dir_.File("no-bus");
    ChildProcess::Env env = {{"XDG_DATA_HOME", data_.string()},   {"TEMBREL_SYSROOT", sysroot_.string()},
                             {"INVOCATION_ID", ""},               {"NOTIFY_SOCKET", ""},
                             {"DBUS_SESSION_BUS_ADDRESS", noBus}, {"DBUS_SYSTEM_BUS_ADDRESS", noBus}};
    for (const auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& [k2, v2] : env)
        if (k2 == k) v2 = v, replaced = true;
      if (!replaced) env.emplace_back(k, v);
    }
    return env;
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, const ChildProcess::Env& extra = {},
                                      const std::string& program = kTembrel) const {
    args.insert(args.begin(), program);
    return std::make_unique<ChildProcess>(std::move(args), Env(extra), std::string(), true);
  }

  // Runs tembrel to its end.
  RunResult Run(std::vector<std::string> args, const ChildProcess::Env& extra = {},
                const std::string& program = kTembrel) const {
    auto child = Start(std::move(args), extra, program);
    RunResult r;
    r.output = child->ReadRest(kDeadline);
    r.exitCode = child->WaitExit(kDeadline);
    return r;
  }

 private:
  TempDir dir_{"tembrel-process"};
  std::filesystem::path data_;
  std::filesystem::path sysroot_;
};

// A client connection to a private bus, with the bus driver's questions.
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
    uint32_t reply = 0;
    driver_->callMethod("RequestName")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name, uint32_t(4))  // DBUS_NAME_FLAG_DO_NOT_QUEUE
        .storeResultsTo(reply);
    return reply;
  }

  std::unique_ptr<sdbus::IProxy> Object(const std::string& path) {
    return sdbus::createProxy(*connection_, kBusName, path);
  }

  // IClassFactory.CreateInstance on a class object.
  sdbus::ObjectPath CreateInstance(const std::string& classPath) {
    sdbus::ObjectPath path;
    Object(classPath)->callMethod("CreateInstance").onInterface("io.qel.Tembrel1.IClassFactory").storeResultsTo(path);
    return path;
  }
  uint32_t Release(const std::string& path) {
    uint32_t count = 0;
    Object(path)->callMethod("Release").onInterface("io.qel.Tembrel1.IUnknown").storeResultsTo(count);
    return count;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> driver_;
};

// The socket a service manager gives a service through NOTIFY_SOCKET: the test
// reads what the service reports.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
  }
  ~NotifyListener() {
    if (fd_ >= 0) close(fd_);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Reads reports until a line equal to `line` comes after the one the last
  // successful wait found; false at the deadline.
  bool WaitFor(const std::string& line, std::chrono::milliseconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (; checked_ < lines_.size(); ++checked_)
        if (lines_[checked_] == line) {
          ++checked_;
          return true;
        }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::istringstream in(std::string(buf, std::size_t(n)));
      for (std::string l; std::getline(in, l);) lines_.push_back(l);
    }
  }
  // Every line reported so far, in order.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
};

}  // namespace tembrel::test
