/*
 * Runs a tool as a child process with bounded waits; the namespace variant prefixes the command
 * and delegates.
 */
#include "run_tool.h"

#include <chrono>

#include "child_process.h"

namespace tembrel::test {

bool RunTool(const std::vector<std::string>& argv, std::string* output) {
  ChildProcess child(argv, {}, {}, true);
  if (!child.Started()) {
    if (output) *output = child.Error();
    return false;
  }
  // Output is drained before the wait, as a tool blocked on a full pipe would never exit.
  std::string text = child.ReadRest(std::chrono::seconds(20));
  const auto code = child.WaitExit(std::chrono::seconds(20));
  if (output) *output = std::move(text);
  // A missing exit code counts as failure.
  return code && *code == 0;
}

bool RunToolIn(const std::string& ns, std::vector<std::string> argv, std::string* output) {
  // With ns "a", {"nft", "list"} becomes ip netns exec a nft list.
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return RunTool(argv, output);
}

}  // namespace tembrel::test
