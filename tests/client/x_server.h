#pragma once
// An Xvfb of the test's own: it picks a free display itself (-displayfd) and
// is ended by its process id.
#include <chrono>
#include <string>

#include "child_process.h"

namespace orlenda::test {

class XServer {
 public:
  XServer() : process_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}) {
    // Xvfb writes the display number once it takes connections.
    if (auto number = process_.ReadLine(std::chrono::seconds(20)); number && !number->empty())
      display_ = ":" + *number;
  }
  ~XServer() {
    if (process_.Terminate()) process_.WaitExit(std::chrono::seconds(10));
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", empty when Xvfb did not come up.
  const std::string& Display() const { return display_; }
  std::string Error() const { return process_.Started() ? "Xvfb gave no display" : process_.Error(); }

 private:
  tembrel::test::ChildProcess process_;
  std::string display_;
};

}  // namespace orlenda::test
