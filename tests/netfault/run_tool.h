#pragma once
// Runs a command-line tool (ip, nft, ...) to its end.
#include <string>
#include <vector>

namespace tembrel::test {

// True when the tool exited with 0; its output (stdout and stderr) goes to
// *output when given.
bool RunTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// The same tool inside a network namespace (ip netns exec).
bool RunToolIn(const std::string& ns, std::vector<std::string> argv, std::string* output = nullptr);

}  // namespace tembrel::test
