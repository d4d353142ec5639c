#pragma once
// tembrel-exporter's command line: where to listen and which bus to find
// tembrel on. Bad input raises std::invalid_argument with the message.
#include <optional>
#include <string>

#include "bus_lookup.h"

namespace tembrel::exporter {

inline constexpr const char* kDefaultListen = "127.0.0.1:9746";

struct ExporterOptions {
  std::string listen = kDefaultListen;  // ADDR:PORT, [ADDR6]:PORT
  client::BusChoice bus = client::BusChoice::kEither;
};

struct ParsedOptions {
  ExporterOptions options;
  std::optional<std::string> text;  // --help or --version: print it and end
};

ParsedOptions ParseOptions(int argc, char** argv);

}  // namespace tembrel::exporter
