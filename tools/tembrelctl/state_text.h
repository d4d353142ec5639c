#pragma once
// The gateway's state bits by name, for output: "0x28 LoVolt Running".
#include <cstdint>
#include <string>
#include <vector>

namespace tembrel::ctl {

// The names of the bits set, lowest first; bits without a name are left out.
std::vector<std::string> StateNames(int32_t state);

// "0x28 LoVolt Running"; "0x00" when no bit is set.
std::string StateText(int32_t state);

}  // namespace tembrel::ctl
