/*
 * Joins the program's arguments into one line and scans that line for a trailing switch, comparing
 * without regard to ASCII case.
 */
#include "command_line.h"

namespace tembrel {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Switch FindSwitch(std::string_view line) {
  // Bytes of a multi-byte UTF-8 character are never '-' or '/', so walking
  // bytes finds the same candidates as walking characters.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    // For a '-' at the very end, i + 1 equals the size and substr gives an empty view, which
    // matches nothing. With "--Service" the first '-' leaves "-Service", no match, and the second
    // leaves "Service".
    const std::string_view candidate = line.substr(i + 1);
    if (EqualsIgnoringCase(candidate, "UnregServer")) return Switch::UnregServer;
    if (EqualsIgnoringCase(candidate, "RegServer")) return Switch::RegServer;
    if (EqualsIgnoringCase(candidate, "Service")) return Switch::Service;
  }
  return Switch::None;
}

std::string FullCommandLine(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) break;
    // Arguments are not quoted, so a blank inside one looks like a border.
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace tembrel
