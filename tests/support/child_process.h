#pragma once
// A program started for a test, its standard output captured through a pipe
// (standard error stays the test's, unless stderrToo). Ended by its process id
// only; the destructor kills and reaps a child that is still running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wait_until.h"

extern char** environ;

namespace tembrel::test {

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // argv[0] is looked up in PATH unless it holds a '/'. env adds to (or
  // replaces in) the test's environment; workDir empty keeps the test's.
  explicit ChildProcess(std::vector<std::string> argv, const Env& env = {}, const std::string& workDir = {},
                        bool stderrToo = false) {
    if (argv.empty()) {
      error_ = "no program given";
      return;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
      if (!replaced) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], status[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    if (pipe2(status, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      dup2(out[1], STDOUT_FILENO);
      if (stderrToo) dup2(out[1], STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGINT, SIG_DFL);
      int failure = 0;
      if (!workDir.empty() && chdir(workDir.c_str()) != 0) failure = errno;
      if (!failure) {
        execvpe(args[0], args.data(), envp.data());
        failure = errno;
      }
      [[maybe_unused]] ssize_t w = write(status[1], &failure, sizeof failure);
      _exit(127);
    }
    close(out[1]);
    close(status[1]);
    if (pid_ < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
      close(out[0]);
      close(status[0]);
      return;
    }
    out_ = out[0];
    // The status pipe closes on a successful exec; a failure sends its errno.
    int failure = 0;
    ssize_t got;
    do got = read(status[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(status[0]);
    if (got == sizeof failure) {
      error_ = "cannot start " + argv[0] + ": " + std::strerror(failure);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      exitCode_ = 127;
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True when the program was executed; otherwise Error() says why.
  bool Started() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }

  // The next line of standard output without its '\n' (a last line without
  // one at end of output too); nothing at end of output or at the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, std::string());
      }
      if (!Fill(end)) return std::nullopt;
    }
  }

  // Everything up to the end of output, or what came before the deadline.
  std::string ReadRest(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!eof_ && Fill(end)) {
    }
    return std::exchange(buffer_, std::string());
  }

  bool Terminate() { return Signal(SIGTERM); }
  bool Kill() { return Signal(SIGKILL); }

  // The exit code once the program has ended (128 + the signal number when a
  // signal ended it); nothing if it still runs at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline) {
    WaitUntil([this] { return Reap(); }, deadline);
    return exitCode_;
  }

  bool Running() { return pid_ > 0 && !Reap(); }

 private:
  bool Signal(int number) { return pid_ > 0 && !Reap() && kill(pid_, number) == 0; }

  // True once the child has ended and been reaped.
  bool Reap() {
    if (reaped_ || pid_ <= 0) return reaped_;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  // Reads what is there, waiting at most until end; false at the deadline.
  bool Fill(std::chrono::steady_clock::time_point end) {
    if (out_ < 0) {
      eof_ = true;
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0)
      eof_ = true;
    else
      buffer_.append(chunk, size_t(got));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  std::optional<int> exitCode_;
  std::string buffer_;
  std::string error_;
};

}  // namespace tembrel::test
