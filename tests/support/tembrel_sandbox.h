#pragma once
// Runs the real tembrel binary against a temporary XDG_DATA_HOME and
// TEMBREL_SYSROOT, never the real ones. The including target defines
// TEMBREL_BIN.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "tembrel_names.h"

namespace tembrel::test {

inline constexpr const char* kTembrel = TEMBREL_BIN;
inline constexpr const char* kBusName = contract::kBusName;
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

}  // namespace tembrel::test
