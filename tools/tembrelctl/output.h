#pragma once
// What tembrelctl prints: a command's result as plain text or as one JSON
// object on standard output, warnings and errors on standard error (as JSON
// objects with --json). Standard output is line-buffered, so that a pipe
// sees each line as it is printed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "ctl_error.h"

namespace tembrel::ctl {

using Json = nlohmann::ordered_json;

class Output {
 public:
  explicit Output(bool json);

  bool IsJson() const { return json_; }
  // One result: the plain text (nothing when empty) or the JSON object.
  void Result(const std::string& plain, const nlohmann::ordered_json& json) const;
  void Warning(const std::string& text) const;
  void Error(const CtlError& error) const;
  // A usage error: the message and where to find help.
  void Usage(const CtlError& error) const;

 private:
  bool json_;
};

// "2026-12-18T16:40:01.123456Z" for nanoseconds since the epoch.
std::string IsoTime(uint64_t nanoseconds);

}  // namespace tembrel::ctl
