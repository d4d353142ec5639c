/*
 * Turns the state bits into text; StateText prints the whole value in hex, so bits that StateNames
 * leaves out still show.
 */
#include "state_text.h"

#include <cstdio>

#include "tembrel_names.h"

namespace tembrel::ctl {

std::vector<std::string> StateNames(int32_t state) {
  std::vector<std::string> names;
  for (const contract::EnumMember& b : contract::kQelStateMembers)  // None (0) never matches
    if (state & b.value) names.emplace_back(b.name);
  return names;
}

std::string StateText(int32_t state) {
  char hex[16];
  // Pads to two digits, as in 0x08; larger values print in full.
  std::snprintf(hex, sizeof hex, "0x%02x", unsigned(state));
  std::string text = hex;
  for (const std::string& name : StateNames(state)) text += ' ' + name;
  return text;
}

}  // namespace tembrel::ctl
