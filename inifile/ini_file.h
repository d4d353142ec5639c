#pragma once
// An INI configuration file read through libinih one line at a time, so that
// every section header and key knows its line. Problems are noted with their
// line and the first in file order is kept; a NUL character or an over-long
// line is one. The programs' parsers derive from it and say what their
// sections and keys mean.
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tembrel {

// A configuration file that cannot be used: "FILE:LINE: problem", or
// "FILE: problem" when it cannot be read at all.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  virtual ~IniFile() = default;

 protected:
  explicit IniFile(std::string path) : path_(std::move(path)) {}

  // Reads the file and hands its section headers and keys, in file order, to
  // OnSection and OnKey. False when the file cannot be read at all: error_
  // then says why (line 0).
  bool Parse();
  // Throws the ConfigError for a problem at line (0: the file as a whole).
  [[noreturn]] void Fail(int line, const std::string& problem) const {
    throw ConfigError(path_ + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + problem);
  }
  // Keeps the first problem in file order.
  void Note(int line, std::string problem) {
    if (!error_ || line < error_->first) error_ = {line, std::move(problem)};
  }

  virtual void OnSection(const std::string& name) = 0;
  virtual void OnKey(const std::string& section, const std::string& key, const std::string& value) = 0;

  std::string path_;
  std::vector<std::string> lines_;
  int line_ = 0;           // the line being read
  bool indented_ = false;  // it begins with a blank (inih would take it as a continuation)
  std::optional<std::pair<int, std::string>> error_;

 private:
  static char* Read(char* str, int num, void* stream);
  static int Handle(void* user, const char* section, const char* name, const char* value);

  size_t next_ = 0;
};

namespace ini {

// The text without blanks and tabs at either end.
std::string Trim(const std::string& s);

// Decimal digits only, within min..max.
template <class T>
bool ParseNumber(const std::string& s, T& out, T min, T max) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < min || value > max) return false;
  out = value;
  return true;
}

// The keys that say how a gateway is opened, alike in every program's gateway
// section: address, allocation, timeout_ms and period_ms.
struct GatewayKeys {
  std::string* address;
  std::string* allocation;
  int32_t* timeoutMs;
  uint32_t* periodMs;
};
// True when key is one of them; its value then goes to target, or *problem
// says what is wrong with it (and stays empty when nothing is).
bool ReadGatewayKey(const std::string& key, const std::string& value, const GatewayKeys& target,
                    std::string* problem);

}  // namespace ini
}  // namespace tembrel
