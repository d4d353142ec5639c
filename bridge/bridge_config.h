#pragma once
// The bridge's configuration file: INI with fixed sections and keys, parsed by
// libinih. A bad file gives one ConfigError naming the file, the line and the
// problem.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ini_file.h"  // ConfigError

namespace tembrel {

struct MqttSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 1883;  // 8883 with [tls] unless given
  std::string clientId = "tembrel-mqtt";
  std::string topicPrefix = "tembrel";
  std::string username;               // empty: none
  std::optional<std::string> password;  // the first line of password_file
};

struct TlsSettings {
  std::string caFile;    // empty: the system's certificate folder
  std::string certFile;  // with keyFile, or neither
  std::string keyFile;
};

struct HomeAssistantSettings {
  bool discovery = false;
  std::string prefix = "homeassistant";
};

struct GatewaySettings {
  std::string name;  // [a-zA-Z0-9_-]+, the section's suffix
  std::string address;
  std::string allocation = "0100000000000000";
  int32_t timeoutMs = 500;
  uint32_t periodMs = 50;
  // How long scans must have failed before availability says offline (one
  // lost datagram changes nothing): 3 x timeoutMs, at least 1000, unless given.
  uint32_t offlineAfterMs = 1500;
  std::vector<int> inputs;   // ascending, no duplicates
  std::vector<int> outputs;  // ascending, no duplicates
  // The fail-safe: with safe points the bridge owns the gateway's outputs
  // (armed exclusively) with a lease of leaseMs, renewed while it is
  // connected to the broker and, with heartbeatMs, while P/GW/heartbeat
  // had a message within it. Lost, the outputs take their safe values.
  std::map<int, bool> safe;  // point -> its safe value; empty: no fail-safe
  uint32_t leaseMs = 1000;
  std::optional<uint32_t> heartbeatMs;
};

struct BridgeConfig {
  MqttSettings mqtt;
  std::optional<TlsSettings> tls;
  HomeAssistantSettings homeAssistant;
  std::vector<GatewaySettings> gateways;  // in file order
};

// Reads and checks the file; throws ConfigError ("FILE:LINE: problem", or
// "FILE: problem" when the file cannot be read at all).
BridgeConfig LoadBridgeConfig(const std::string& path);

// "0-7,12" as points in ascending order; nothing when the text is not a list
// of points and ranges within 0..511.
std::optional<std::vector<int>> ParsePointList(const std::string& text);

// "32-39=0,40=1": points (as ParsePointList takes them) and their values;
// nothing when an item is not POINTS=0 or POINTS=1, a point comes twice, or
// the text is empty.
std::optional<std::map<int, bool>> ParseSafeList(const std::string& text);

}  // namespace tembrel
