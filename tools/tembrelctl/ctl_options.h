#pragma once
// tembrelctl's command line (CLI11): the global options, the command and its
// arguments. Bad input raises a usage error before anything is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus_lookup.h"

namespace tembrel::ctl {

using client::BusChoice;

inline constexpr const char* kDefaultAllocation = "0100000000000000";

struct CtlOptions {
  std::string command;  // "info", "get", ...
  BusChoice bus = BusChoice::kEither;
  std::string gateway;  // -g, or TEMBREL_GATEWAY
  std::string allocation = kDefaultAllocation;
  int32_t timeoutMs = 500;
  bool json = false;

  std::vector<std::string> points;       // get, watch
  std::vector<std::string> assignments;  // set, arm
  bool numeric = false;                  // get
  uint32_t periodMs = 50;                // watch
  std::optional<uint64_t> events;        // watch -n
  std::optional<double> idleTimeoutS;    // watch --idle-timeout
  bool abnormal = false;                 // ids
  bool force = false;                    // start, stop, sizing
  std::optional<double> statsWatchS;     // stats --watch
  std::optional<uint64_t> statsReports;  // stats -n
  uint32_t leaseMs = 0;                  // arm --lease
  bool latch = false;                    // arm --latch
  bool exclusive = false;                // arm --exclusive
};

struct ParsedCommandLine {
  CtlOptions options;
  std::optional<std::string> help;  // set when --help was asked: print it and end
};

// Parses argv (environment: TEMBREL_GATEWAY). Raises CtlError (usage).
ParsedCommandLine ParseCommandLine(int argc, char** argv);

// Whether --json appears on the command line, for reporting a usage error in
// the form asked for even when the parse failed.
bool JsonAsked(int argc, char** argv);

}  // namespace tembrel::ctl
