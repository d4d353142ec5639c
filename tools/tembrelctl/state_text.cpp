#include "state_text.h"

#include <cstdio>

namespace tembrel::ctl {

namespace {

struct StateBit {
  int32_t bit;
  const char* name;
};

// The members of the contract's state enumeration.
constexpr StateBit kStateBits[] = {{1, "DGShort"}, {2, "LineBreak"}, {4, "DPShort"}, {8, "LoVolt"},
                                   {16, "Sizing"}, {32, "Running"},  {128, "OnErr"}};

}  // namespace

std::vector<std::string> StateNames(int32_t state) {
  std::vector<std::string> names;
  for (const StateBit& b : kStateBits)
    if (state & b.bit) names.emplace_back(b.name);
  return names;
}

std::string StateText(int32_t state) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02x", unsigned(state));
  std::string text = hex;
  for (const std::string& name : StateNames(state)) text += ' ' + name;
  return text;
}

}  // namespace tembrel::ctl
