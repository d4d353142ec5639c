/*
 * Reads the settings of the server and its units from an INI file and refuses what does not fit.
 * Parser gets sections and keys from its base class one at a time, stores the values in config_
 * and notes problems with their line. Checks that need several keys wait for Finish, as keys may
 * come in any order. The free functions turn one value's text into points, a safe image, a listen
 * address or a network, and keep no state.
 */
#include "modbus_config.h"

#include "ini_file.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tembrel::modbus {
namespace {

constexpr int kMaxPoint = 511;

using ini::ParseNumber;
using ini::Trim;

// Splits at commas and trims each item. Empty text gives no items, but "1,2," gives a third, empty
// one, which getline alone would drop; the caller can then refuse a trailing comma.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) items.push_back(Trim(item));
  if (!text.empty() && text.back() == ',') items.push_back({});
  return items;
}

// "a-b" or "a" within 0..511.
bool ParseRange(const std::string& item, int& first, int& last) {
  const auto dash = item.find('-');
  if (dash == std::string::npos) {
    if (!ParseNumber(item, first, 0, kMaxPoint)) return false;
    last = first;
    return true;
  }
  return ParseNumber(Trim(item.substr(0, dash)), first, 0, kMaxPoint) &&
         ParseNumber(Trim(item.substr(dash + 1)), last, 0, kMaxPoint) && first <= last;
}

// Gathers one ModbusConfig while the base class walks the file. It serves one Run, which moves
// config_ out at the end. unitLines_ doubles as the list of accepted unit sections, and the other
// line maps let Finish point at the key behind a problem.
class Parser : public IniFile {
 public:
  explicit Parser(std::string path) : IniFile(std::move(path)) {}

  ModbusConfig Run() {
    if (!Parse()) Fail(0, error_->second);
    Finish();
    return std::move(config_);
  }

 private:
  void OnSection(const std::string& name) override {
    if (!seen_.insert(name).second) {
      Note(line_, "duplicate section [" + name + "]");
      return;
    }
    if (name == "modbus") return;
    if (name.rfind("unit.", 0) == 0) {
      UnitSettings u;
      int id = 0;
      if (!ParseNumber(name.substr(5), id, 1, 247)) {
        Note(line_, "[" + name + "]: the unit id is not 1 to 247");
        return;
      }
      u.unit = uint8_t(id);
      if (!unitIds_.insert(id).second) {
        Note(line_, "duplicate unit id " + std::to_string(id));
        return;
      }
      // Reached only by an accepted section; the keys of a refused one find no entry here and are
      // skipped.
      unitLines_[name] = line_;
      config_.units.push_back(std::move(u));
      return;
    }
    Note(line_, "unknown section [" + name + "]");
  }

  void OnKey(const std::string& section, const std::string& key, const std::string& value) override {
    if (indented_) return Note(line_, "indented line: values do not continue on the next line");
    if (section.empty()) return Note(line_, "key '" + key + "' outside a section");
    // The line break cannot occur in either name, so joined pairs stay distinct: unit.1 with key
    // 1a and unit.11 with key a would otherwise look the same.
    if (!keys_.insert(section + "\n" + key).second)
      return Note(line_, "duplicate key '" + key + "' in [" + section + "]");
    auto bad = [&](const std::string& what) { Note(line_, "[" + section + "] " + key + ": " + what); };
    if (section == "modbus") {
      ServerSettings& s = config_.server;
      if (key == "listen") {
        if (!ParseListen(value, s.host, s.port)) return bad("'" + value + "' is not a numeric address and port");
      } else if (key == "max_clients") {
        if (!ParseNumber<uint32_t>(value, s.maxClients, 1, 4096)) return bad("'" + value + "' is not 1 to 4096");
      } else if (key == "idle_timeout_s") {
        if (!ParseNumber<uint32_t>(value, s.idleTimeoutS, 1, 86400)) return bad("'" + value + "' is not 1 to 86400");
      } else if (key == "allow") {
        s.allow.clear();
        for (const std::string& item : SplitList(value)) {
          auto network = ParseNetwork(item);
          if (!network) return bad("'" + item + "' is not a network (CIDR)");
          s.allow.push_back(*network);
        }
        // An empty list would admit every client, so a key without a network is an error.
        if (s.allow.empty()) return bad("no network given");
      } else {
        Note(line_, "unknown key '" + key + "' in [modbus]");
      }
      return;
    }
    if (!unitLines_.count(section)) return;  // a section already reported
    UnitSettings& u = *std::find_if(config_.units.begin(), config_.units.end(), [&](const UnitSettings& x) {
      return "unit." + std::to_string(x.unit) == section;
    });
    std::string problem;
    if (ini::ReadGatewayKey(key, value, {&u.address, &u.allocation, &u.timeoutMs, &u.periodMs}, &problem)) {
      if (!problem.empty()) return bad(problem);
    } else if (key == "writable") {
      auto points = ParsePoints(value);
      if (!points) return bad("'" + value + "' is not a list of points and ranges within 0-511");
      u.writable = std::move(*points);
    } else if (key == "safe") {
      auto safe = ParseSafeImage(value);
      if (!safe) return bad("'" + value + "' is not POINTS=VALUE items (VALUE 0, 1 or 0xHEX)");
      u.safe = std::move(*safe);
      safeLines_[u.unit] = line_;
    } else if (key == "lease_ms") {
      if (!ParseNumber<uint32_t>(value, u.leaseMs, 10, 60000)) return bad("'" + value + "' is not 10 to 60000");
      leaseLines_[u.unit] = line_;
    } else {
      Note(line_, "unknown key '" + key + "' in [" + section + "]");
    }
  }

  // Checks what depends on more than one key, then raises a noted problem: each unit needs an
  // address, lease_ms needs safe, and the safe points must be writable.
  void Finish() {
    for (const UnitSettings& u : config_.units) {
      const std::string name = "[unit." + std::to_string(u.unit) + "]";
      if (u.address.empty()) Note(unitLines_["unit." + std::to_string(u.unit)], name + " has no address");
      if (leaseLines_.count(u.unit) && !u.safe) Note(leaseLines_[u.unit], name + " lease_ms: needs safe");
      if (u.safe) {
        // The binary search relies on writable being sorted, as ParsePoints returns it. The break
        // limits this to one report per unit.
        for (int p : u.safe->points)
          if (!std::binary_search(u.writable.begin(), u.writable.end(), p)) {
            Note(safeLines_[u.unit], name + " safe: point " + std::to_string(p) + " is not writable");
            break;
          }
      }
    }
    if (config_.units.empty()) Note(int(lines_.size()), "no [unit.N] section");
    if (error_) Fail(error_->first, error_->second);
  }

  ModbusConfig config_;
  std::set<std::string> seen_;
  std::set<std::string> keys_;
  std::set<int> unitIds_;
  std::map<std::string, int> unitLines_;
  std::map<int, int> safeLines_, leaseLines_;
};

}  // namespace

// Compares the leading prefix bits of the peer's address with the network's. An IPv4 peer arriving
// on an IPv6 socket has a mapped address, whose last 4 bytes are matched against IPv4 networks. A
// plain IPv4 peer never matches an IPv6 network.
bool Network::Contains(const sockaddr_storage& peer) const {
  const uint8_t* bytes = nullptr;
  uint8_t mapped[16];
  if (peer.ss_family == AF_INET && family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  } else if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (family == AF_INET6) {
      bytes = a.s6_addr;
    } else if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::memcpy(mapped, a.s6_addr + 12, 4);
      bytes = mapped;
    }
  }
  if (!bytes) return false;
  const int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(bytes, address, size_t(whole)) != 0) return false;
  // Returning here also avoids reading past the address at a full prefix of 32 or 128.
  if (rest == 0) return true;
  // A prefix of 20 gives whole 2, rest 4 and mask 0xF0. Both sides are masked, so bits set below
  // the prefix in the configured address do not matter.
  const uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (bytes[whole] & mask) == (address[whole] & mask);
}

// Blank text is an empty list, not an error. The set sorts and merges overlaps: "5-7,6,1" gives 1,
// 5, 6, 7.
std::optional<std::vector<int>> ParsePoints(const std::string& text) {
  if (Trim(text).empty()) return std::vector<int>{};
  std::set<int> points;
  for (const std::string& item : SplitList(text)) {
    int first = 0, last = 0;
    if (!ParseRange(item, first, last)) return std::nullopt;
    for (int p = first; p <= last; ++p) points.insert(p);
  }
  return std::vector<int>(points.begin(), points.end());
}

// Builds the image in a map, so the points come out ascending whatever their order in the text.
// Unlike in ParsePoints, a point named twice is an error, as its two values could differ.
std::optional<SafeImage> ParseSafeImage(const std::string& text) {
  std::map<int, bool> image;
  for (const std::string& item : SplitList(text)) {
    const auto equals = item.find('=');
    if (equals == std::string::npos) return std::nullopt;
    int first = 0, last = 0;
    if (!ParseRange(Trim(item.substr(0, equals)), first, last)) return std::nullopt;
    const std::string value = Trim(item.substr(equals + 1));
    std::vector<bool> bits(size_t(last - first + 1));
    if (value == "0" || value == "1") {
      // The digit applies to the whole range: 0-3=1 turns on four points, while 0-3=0x1 turns on
      // point 0 only.
      std::fill(bits.begin(), bits.end(), value == "1");
    } else if (value.size() > 2 && (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0)) {
      // Hexadecimal, least significant digit last: bit i is point first+i.
      const std::string digits = value.substr(2);
      if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
      for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[digits.size() - 1 - i];
        const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        for (int b = 0; b < 4; ++b) {
          if (!((nibble >> b) & 1)) continue;
          // 40-47=0x0f sets bits 0 to 3, so points 40 to 43 are on. A zero digit beyond the range
          // passes, because only set bits are checked.
          const size_t bit = i * 4 + size_t(b);
          if (bit >= bits.size()) return std::nullopt;  // more bits than the range has points
          bits[bit] = true;
        }
      }
    } else {
      return std::nullopt;
    }
    for (int p = first; p <= last; ++p)
      if (!image.emplace(p, bits[size_t(p - first)]).second) return std::nullopt;  // a point twice
  }
  if (image.empty()) return std::nullopt;
  SafeImage safe;
  for (const auto& [point, on] : image) {
    safe.points.push_back(point);
    safe.values.push_back(on);
  }
  return safe;
}

// Fills host and port only after both parts are valid, so a refused text leaves them as they were.
// Port 0 passes, which lets the system choose one at bind.
bool ParseListen(const std::string& text, std::string& host, uint16_t& port) {
  std::string h, p;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    in_addr a4;
    if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
  }
  uint16_t value = 0;
  if (!ParseNumber<uint16_t>(p, value, 0, 65535)) return false;
  host = h;
  port = value;
  return true;
}

std::optional<Network> ParseNetwork(const std::string& text) {
  Network n;
  const auto slash = text.find('/');
  const std::string address = text.substr(0, slash);
  if (inet_pton(AF_INET, address.c_str(), n.address) == 1) {
    n.family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), n.address) == 1) {
    n.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const int bits = n.family == AF_INET ? 32 : 128;
  // Without a slash the network is the single address.
  n.prefix = bits;
  if (slash != std::string::npos && !ParseNumber(text.substr(slash + 1), n.prefix, 0, bits)) return std::nullopt;
  return n;
}

ModbusConfig LoadModbusConfig(const std::string& path) { return Parser(path).Run(); }

}  // namespace tembrel::modbus
