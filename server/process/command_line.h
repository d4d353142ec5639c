// The switch scan of the tembrel command line.
#pragma once

#include <string>
#include <string_view>

namespace tembrel {

enum class Switch { None, UnregServer, RegServer, Service };

// Walks the line to each '-' or '/' and compares, ignoring case, the whole
// rest of the line after it with "UnregServer", "RegServer" and "Service".
// A switch is therefore recognised only as the last thing on the line; a '-'
// or '/' inside the program's own path starts a candidate too.
Switch FindSwitch(std::string_view commandLine);

// The full command line: the arguments, argv[0] included, joined by single
// blanks.
std::string FullCommandLine(int argc, const char* const* argv);

}  // namespace tembrel
