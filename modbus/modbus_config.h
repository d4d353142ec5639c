#pragma once
// The configuration file of tembrel-modbus: INI with fixed sections and keys,
// parsed by libinih. A bad file gives one ConfigError naming the file, the
// line and the problem.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ini_file.h"  // ConfigError

namespace tembrel::modbus {

using tembrel::ConfigError;

// A client network of `allow`: IPv4 or IPv6, with its prefix length.
struct Network {
  int family = AF_INET;
  uint8_t address[16] = {};
  int prefix = 0;
  bool Contains(const sockaddr_storage& peer) const;
};

struct ServerSettings {
  std::string host = "127.0.0.1";  // numeric IPv4 or IPv6
  uint16_t port = 502;
  uint32_t maxClients = 64;
  uint32_t idleTimeoutS = 60;
  std::vector<Network> allow;  // empty: every client
};

// A safe image: the points and the value each takes when the lease is lost.
struct SafeImage {
  std::vector<int> points;  // ascending, no duplicates
  std::vector<bool> values;  // one per point
};

struct UnitSettings {
  uint8_t unit = 1;  // the Modbus unit id, 1 to 247
  std::string address;
  std::string allocation = "0100000000000000";
  int32_t timeoutMs = 500;
  uint32_t periodMs = 20;
  std::vector<int> writable;  // ascending, no duplicates
  std::optional<SafeImage> safe;
  uint32_t leaseMs = 1000;
};

struct ModbusConfig {
  ServerSettings server;
  std::vector<UnitSettings> units;  // in file order
};

// Reads and checks the file; throws ConfigError ("FILE:LINE: problem", or
// "FILE: problem" when the file cannot be read at all).
ModbusConfig LoadModbusConfig(const std::string& path);

// "0-7,12" as points within 0..511 in ascending order; nothing when it is not.
std::optional<std::vector<int>> ParsePoints(const std::string& text);
// "32-39=0,40-47=0x0f,48=1": a value 0 or 1 for every point of its range, or
// a hexadecimal number whose bit i is the range's point first+i.
std::optional<SafeImage> ParseSafeImage(const std::string& text);
// "host:port" or "[v6]:port", host numeric.
bool ParseListen(const std::string& text, std::string& host, uint16_t& port);
std::optional<Network> ParseNetwork(const std::string& text);

}  // namespace tembrel::modbus
