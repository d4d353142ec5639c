/*
 * Loads a file into memory, then lets inih pull it line by line through Read, which records the
 * current line number before inih calls Handle for a key. Section headers reach OnSection from
 * Read and keys reach OnKey from Handle, so both see the same line_. Problems don't stop the
 * parse: they go through Note, which keeps the one with the lowest line. The ini helpers at the
 * end check single values and don't touch the parser's state.
 */
#include "ini_file.h"

#include <ini.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tembrel {

bool IniFile::Parse() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    error_ = {0, std::string("cannot read the file: ") + std::strerror(errno)};
    return false;
  }
  for (std::string line; std::getline(in, line);) lines_.push_back(line);
  if (in.bad()) {
    error_ = {0, "cannot read the file"};
    return false;
  }
  // inih gives the first line it could not parse. That equals the file's line number because Read
  // hands over exactly one line per call.
  const int r = ini_parse_stream(&IniFile::Read, this, &IniFile::Handle, this);
  if (r > 0 && (!error_ || r < error_->first)) Note(r, "expected 'key = value' or a [section]");
  if (r < 0) Note(0, "cannot parse the file");
  // True even when a line was bad: the file was read, and error_ may hold the problem.
  return true;
}

// Hands inih one line at a time, so the handler knows its line; section
// headers are passed on here because inih reports sections only with their
// keys.
char* IniFile::Read(char* str, int num, void* stream) {
  auto* self = static_cast<IniFile*>(stream);
  if (self->next_ >= self->lines_.size()) return nullptr;
  std::string line = self->lines_[self->next_++];
  // next_ has already moved on, so the first line (index 0) gets number 1.
  self->line_ = int(self->next_);
  self->indented_ = !line.empty() && (line[0] == ' ' || line[0] == '\t');
  if (line.find('\0') != std::string::npos) {
    // inih would end the line there and take what comes before.
    self->Note(self->line_, "a NUL character in the line");
    // The emptied line is still handed over, which keeps inih's line count in step with line_.
    line.clear();
  } else if (line.size() + 2 > size_t(num)) {
    // Two of the num bytes are kept for the newline and the closing NUL: a buffer of 200 takes 198
    // characters.
    self->Note(self->line_, "line longer than " + std::to_string(num - 2) + " characters");
    line.clear();
  }
  const std::string trimmed = ini::Trim(line);
  // Runs before inih sees the line, so OnSection comes ahead of the section's keys. "[a] x" gives
  // "a"; a header without ']' is left for inih to report.
  if (!trimmed.empty() && trimmed[0] == '[') {
    const auto close = trimmed.find(']');
    if (close != std::string::npos) self->OnSection(trimmed.substr(1, close - 1));
  }
  std::memcpy(str, line.c_str(), line.size());
  str[line.size()] = '\n';
  str[line.size() + 1] = '\0';
  return str;
}

int IniFile::Handle(void* user, const char* section, const char* name, const char* value) {
  static_cast<IniFile*>(user)->OnKey(section, name, value);
  // Nonzero means success to inih. A zero would make it report the line as a syntax error, so
  // OnKey has to use Note for its problems.
  return 1;
}

namespace ini {

std::string Trim(const std::string& s) {
  // For " a b" followed by a tab, first is 1 and the last match 3, so three characters, "a b", are
  // kept. Text of blanks alone has no first match and gives an empty string.
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool ReadGatewayKey(const std::string& key, const std::string& value, const GatewayKeys& target,
                    std::string* problem) {
  // Cleared first so that a message from an earlier key cannot stick. A refused value still
  // returns true and leaves its target as it was: timeout_ms = 0 sets *problem and keeps the old
  // timeout.
  problem->clear();
  if (key == "address") {
    if (value.empty() || value.find_first_of(" \t") != std::string::npos)
      *problem = "'" + value + "' is not an address";
    else
      *target.address = value;
  } else if (key == "allocation") {
    if (value.empty() || value.size() > 16 || value.find_first_not_of("01") != std::string::npos)
      *problem = "'" + value + "' is not 1 to 16 characters 0 and 1";
    else
      *target.allocation = value;
  } else if (key == "timeout_ms") {
    if (!ParseNumber<int32_t>(value, *target.timeoutMs, 1, 60000)) *problem = "'" + value + "' is not 1 to 60000";
  } else if (key == "period_ms") {
    if (!ParseNumber<uint32_t>(value, *target.periodMs, 1, 60000)) *problem = "'" + value + "' is not 1 to 60000";
  } else {
    return false;
  }
  return true;
}

}  // namespace ini
}  // namespace tembrel
