#pragma once
// The gateway commands by name, one table for every fixture: readable
// expectations and messages ("GetStatus ReadIo") from the codes a simulator
// recorded.
#include <cstdint>
#include <string>
#include <vector>

#include "sim_frame.h"

namespace tembrel::test {

struct CommandName {
  uint8_t code;
  const char* name;
};

inline constexpr CommandName kCommandNames[] = {
    {sim::kWriteIo, "WriteIo"},
    {sim::kReadIo, "ReadIo"},
    {sim::kSetIoAllocation, "SetIoAllocation"},
    {sim::kGetIoAllocation, "GetIoAllocation"},
    {sim::kStart, "Start"},
    {sim::kStop, "Stop"},
    {sim::kGetStatus, "GetStatus"},
    {sim::kExecuteSizing, "ExecuteSizing"},
    {sim::kGetIdCount, "GetIdCount"},
    {sim::kDumpId, "DumpId"},
    {sim::kGetAbnormalIdCount, "GetAbnormalIdCount"},
    {sim::kDumpAbnormalId, "DumpAbnormalId"},
    {sim::kSetIoCount, "SetIoCount"},
    {sim::kGetIoCount, "GetIoCount"},
};

// "GetStatus" for 0x14; "0x" and the code in decimal for a code outside the set.
inline std::string NameOfCode(uint8_t code) {
  for (const CommandName& c : kCommandNames)
    if (c.code == code) return c.name;
  return "0x" + std::to_string(code);
}

// The names of the codes, separated by spaces.
inline std::string CodeNames(const std::vector<uint8_t>& codes) {
  std::string text;
  for (uint8_t c : codes) text += (text.empty() ? "" : " ") + NameOfCode(c);
  return text;
}

}  // namespace tembrel::test
