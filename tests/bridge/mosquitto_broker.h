#pragma once
// A real mosquitto for one test: its own config in a temporary folder, a free
// 127.0.0.1 port, persistence off; started and ended by its process id, and
// restartable on the same port. Optionally a password file (made by
// mosquitto_passwd) or a TLS listener (certificates made by openssl).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tembrel::test {

// Runs a program to its end; true when it exited with 0.
inline bool RunQuietly(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv), {}, {}, true);
  p.ReadRest(std::chrono::seconds(60));
  return p.WaitExit(std::chrono::seconds(60)) == 0;
}

// A CA and a server certificate for 127.0.0.1 signed by it, in dir.
struct TestCertificates {
  std::string ca, serverCert, serverKey;
  explicit TestCertificates(const TempDir& dir)
      : ca(dir.File("ca.pem")), serverCert(dir.File("server.pem")), serverKey(dir.File("server.key")) {
    const std::string caKey = dir.File("ca.key"), csr = dir.File("server.csr"), ext = dir.File("server.ext");
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
    const bool ok =
        RunQuietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days",
                    "2", "-subj", "/CN=tembrel test CA"}) &&
        RunQuietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", serverKey, "-out", csr, "-subj",
                    "/CN=127.0.0.1"}) &&
        RunQuietly({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
                    serverCert, "-days", "2", "-extfile", ext});
    if (!ok) throw std::runtime_error("openssl could not make the test certificates");
  }
};

class MosquittoBroker {
 public:
  struct Options {
    std::string username;  // with password: a password file made by mosquitto_passwd
    std::string password;
    const TestCertificates* tls = nullptr;  // a TLS listener with these
  };

  MosquittoBroker() : MosquittoBroker(Options{}) {}
  explicit MosquittoBroker(Options options) : options_(std::move(options)) {
    if (!options_.username.empty() &&
        !RunQuietly({"mosquitto_passwd", "-b", "-c", dir_.File("passwords"), options_.username, options_.password}))
      throw std::runtime_error("mosquitto_passwd failed");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (Start()) return;
    }
    throw std::runtime_error("mosquitto did not start");
  }

  int Port() const { return port_; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  // Ends the broker (SIGTERM by process id) and waits for it.
  void Stop() {
    if (!process_) return;
    process_->Terminate();
    process_->WaitExit(std::chrono::seconds(20));
    process_.reset();
  }
  // Starts it again on the same port; false when it did not come up.
  bool Start() {
    WriteConfig();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"mosquitto", "-c", dir_.File("mosquitto.conf")},
                                              ChildProcess::Env{}, std::string(), true);
    const bool up = WaitUntil([&] { return !process_->Running() || Accepts(); }, std::chrono::seconds(20)) &&
                    process_->Running();
    if (!up) process_.reset();
    return up;
  }

 private:
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
  }

  bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  void WriteConfig() {
    std::ofstream f(dir_.File("mosquitto.conf"));
    const passwd* me = getpwuid(getuid());
    if (me) f << "user " << me->pw_name << "\n";
    f << "persistence false\n"
         "log_dest none\n"
         "listener "
      << port_ << " 127.0.0.1\n";
    if (options_.username.empty()) {
      f << "allow_anonymous true\n";
    } else {
      f << "allow_anonymous false\n"
           "password_file "
        << dir_.File("passwords") << "\n";
    }
    if (options_.tls)
      f << "cafile " << options_.tls->ca << "\ncertfile " << options_.tls->serverCert << "\nkeyfile "
        << options_.tls->serverKey << "\n";
  }

  Options options_;
  TempDir dir_{"tembrel-broker"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tembrel::test
