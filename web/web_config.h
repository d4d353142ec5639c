#pragma once
// tembrel-web's configuration file: INI through libinih, fixed sections and
// keys. A bad file gives one ConfigError naming the file, the line and the
// problem.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge_config.h"  // ConfigError, ParsePointList

namespace tembrel {

struct WebListen {
  std::string host = "127.0.0.1";
  uint16_t port = 8746;
  bool Loopback() const;
};

struct WebGateway {
  std::string name;  // [a-zA-Z0-9_-]+, the section's suffix
  std::string address;
  std::string allocation = "0100000000000000";
  int32_t timeoutMs = 500;
  uint32_t periodMs = 50;
  std::vector<int> writable;    // the outputs the page may switch, ascending
  std::map<int, bool> safe;     // the dead-man's switch's safe image
  uint32_t leaseMs = 1000;
};

struct WebConfig {
  WebListen listen;
  std::string certFile;  // all three, or none on loopback
  std::string keyFile;
  std::string passwordFile;
  std::vector<WebGateway> gateways;  // in file order
};

// Throws ConfigError ("FILE:LINE: problem", or "FILE: problem").
WebConfig LoadWebConfig(const std::string& path);

}  // namespace tembrel
