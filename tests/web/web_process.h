#pragma once
// The real tembrel-web for a test: its configuration and password file
// written from the test's settings, started on a free loopback port (read
// from its first log line) and ended by its process id.
#include <crypt.h>

#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"
#include "tembrel_sandbox.h"

namespace tembrel::test {

inline constexpr const char* kWebBin = TEMBREL_WEB_BIN;

// A yescrypt hash of password, as mkpasswd makes one.
inline std::string HashPassword(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return {};
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), setting, &data);
  return hash ? hash : "";
}

class WebProcess {
 public:
  // sections: the [gateway.*] sections as written; web: more [web] keys.
  WebProcess(const TempDir& dir, const std::string& busAddress, const std::string& sections,
             const std::string& web = {})
      : config_(dir.File("web.ini")), bus_(busAddress) {
    std::ofstream(dir.File("web.passwd")) << "# test users\nalice:" << HashPassword("s3cret") << "\n";
    std::ofstream(config_) << "[web]\nlisten = 127.0.0.1:0\npassword_file = " << dir.File("web.passwd") << "\n"
                           << web << "\n" << sections;
  }

  // Starts the program and waits for its listening line; 0 when it did not come.
  int Start() {
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kWebBin, "--config", config_},
        ChildProcess::Env{{"DBUS_SESSION_BUS_ADDRESS", bus_}, {"DBUS_SYSTEM_BUS_ADDRESS", bus_}}, std::string(), true);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      const auto line = child_->ReadLine(std::chrono::milliseconds(200));
      if (!line) continue;
      log_ += *line + "\n";
      const auto at = line->find("listening at 127.0.0.1:");
      if (at != std::string::npos) return port_ = std::stoi(line->substr(at + 23));
    }
    return 0;
  }
  // The log so far and whatever comes within deadline.
  std::string Log(std::chrono::milliseconds deadline = std::chrono::milliseconds(200)) {
    for (auto line = child_->ReadLine(deadline); line; line = child_->ReadLine(deadline)) log_ += *line + "\n";
    return log_;
  }
  int Port() const { return port_; }
  ChildProcess& Child() { return *child_; }
  const std::string& ConfigFile() const { return config_; }

 private:
  std::string config_;
  std::string bus_;
  std::unique_ptr<ChildProcess> child_;
  std::string log_;
  int port_ = 0;
};

}  // namespace tembrel::test
