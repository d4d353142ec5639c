#pragma once
// The face's log: one line on standard error (the journal under systemd).
#include <cstdio>
#include <string>

namespace tembrel::modbus {

inline void Log(const std::string& line) { std::fprintf(stderr, "tembrel-modbus: %s\n", line.c_str()); }

}  // namespace tembrel::modbus
