#pragma once
// Every command of tembrelctl, as the help, the manual page and the
// completion must offer them.
#include <string>
#include <vector>

namespace tembrel::ctl::test {

inline const std::vector<std::string> kCommands = {"info",  "status", "get",    "set",  "watch", "ids",
                                                   "start", "stop",   "sizing", "hold", "list",
                                                   "stats", "safety", "arm",   "clear"};

}  // namespace tembrel::ctl::test
