/*
 * Turns the INI file into a checked WebConfig or throws one ConfigError. LoadWebConfig reads all
 * lines first, then inih pulls them through ReadLine and hands each key to OnEntry, both sharing
 * one Parse. Values are checked as they arrive and the first problem is kept. Rules that span
 * several keys, such as safe points within writable or TLS with a password, are checked after the
 * parse, when the order of keys no longer matters.
 */
#include "web_config.h"

#include <arpa/inet.h>
#include <ini.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

namespace tembrel {
namespace {

// Takes the whole text or nothing: "50" passes, while "50ms", " 50", "+50" and an empty text give
// nullopt, as does a number too big for long. Both bounds are included.
std::optional<long> Number(const std::string& text, long low, long high) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return std::nullopt;
  return v;
}

// Compares with plain ASCII ranges, so the locale has no say. Without '/' in it, a name stays one
// part of a request path such as /api/gateways/NAME/arm.
bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The state ReadLine and OnEntry share during one parse. safeTexts and safeLines run parallel to
// config.gateways: index i means the same gateway in all three.
struct Parse {
  WebConfig config;
  std::string error;  // the first problem, "LINE: problem"
  int gatewayLine = 0;
  // nullopt means the section has no safe key, which differs from a key with an empty value.
  std::vector<std::optional<std::string>> safeTexts;  // per gateway, applied after writable
  std::vector<int> safeLines;
  std::vector<std::string> lines;
  // Index of the line to hand out next, counted from 0; line below is the number of the one handed
  // out last, counted from 1.
  size_t next = 0;
  int line = 0;
};

// Declared ahead because ReadLine calls it for section headers.
int OnEntry(void* user, const char* sectionC, const char* keyC, const char* valueC);

// Hands inih one line at a time so that the handler knows its line; a
// section header is taken here, so that an empty section counts too.
char* ReadLine(char* str, int num, void* user) {
  auto& p = *static_cast<Parse*>(user);
  // Null tells inih that the input has ended.
  if (p.next >= p.lines.size()) return nullptr;
  std::string text = p.lines[p.next++];
  p.line = int(p.next);
  // Leaves room for the terminator and one byte more: a buffer of 200 takes lines of up to 198
  // characters. A NUL would cut the line short for inih, which works on C strings.
  if (text.size() + 2 > size_t(num) || text.find('\0') != std::string::npos) {
    if (p.error.empty()) p.error = std::to_string(p.line) + ": line too long or with a NUL character";
    // A refused line goes on as an empty one, so inih keeps counting lines in step with p.line.
    text.clear();
  }
  // Trims blanks and the '\r' of a CRLF file for the header test only. For "  [web]\r" a is 2 and
  // b is 6, which leaves "web"; inih still gets the untrimmed line.
  const size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t\r");
  if (a != std::string::npos && text[a] == '[' && text[b] == ']')
    OnEntry(user, text.substr(a + 1, b - a - 1).c_str(), nullptr, nullptr);
  // The length check above makes this fit, terminator included.
  std::memcpy(str, text.c_str(), text.size() + 1);
  return str;
}

// Called with a null key by ReadLine for a section header and with a key by inih for an entry. It
// returns 1 even for a problem, because inih takes 0 as a parse error; problems travel in p.error,
// and inih's own result is left to mean bad syntax.
int OnEntry(void* user, const char* sectionC, const char* keyC, const char* valueC) {
  auto& p = *static_cast<Parse*>(user);
  const int line = p.line;
  // The first problem wins; what follows it is read but ignored.
  if (!p.error.empty()) return 1;
  // A std::string cannot be built from null, and a header call passes null for both key and value.
  const std::string section = sectionC, key = keyC ? keyC : "", value = valueC ? valueC : "";
  auto fail = [&](const std::string& why) {
    p.error = std::to_string(line) + ": " + why;
    return 1;
  };
  // The gateway is added here, before inih delivers the keys below the header, so those keys find
  // it at the back of the list.
  if (!keyC) {  // a new section
    if (section == "web") return 1;
    if (section.rfind("gateway.", 0) == 0) {
      // 8 is the length of "gateway.", so "gateway.press" gives "press".
      const std::string name = section.substr(8);
      if (!ValidName(name)) return fail("gateway name '" + name + "' is not [a-zA-Z0-9_-]+");
      // Requests find a gateway by name alone, so two of the same name could not be told apart.
      for (const WebGateway& g : p.config.gateways)
        if (g.name == name) return fail("gateway '" + name + "' appears twice");
      WebGateway g;
      g.name = name;
      p.config.gateways.push_back(std::move(g));
      // Grows with gateways, so that back() and index i stay matched even when the section has no
      // safe key.
      p.safeTexts.emplace_back();
      p.safeLines.push_back(0);
      return 1;
    }
    return fail("unknown section [" + section + "]");
  }
  if (section == "web") {
    if (key == "listen") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return fail("listen '" + value + "' is not ADDRESS:PORT");
      const auto port = Number(value.substr(colon + 1), 0, 65535);  // 0: any free port
      in_addr a{};
      const std::string host = value.substr(0, colon);
      // inet_pton takes dotted numbers and no host names, so "localhost:8746" is refused.
      if (!port || inet_pton(AF_INET, host.c_str(), &a) != 1)
        return fail("listen '" + value + "' is not an IPv4 ADDRESS:PORT");
      p.config.listen = {host, uint16_t(*port)};
    } else if (key == "cert_file") {
      p.config.certFile = value;
    } else if (key == "key_file") {
      p.config.keyFile = value;
    } else if (key == "password_file") {
      p.config.passwordFile = value;
    } else {
      return fail("unknown key '" + key + "' in [web]");
    }
    return 1;
  }
  // Also catches a key above the first section, whose section name is empty.
  if (section.rfind("gateway.", 0) != 0 || p.config.gateways.empty())
    return fail("key '" + key + "' outside [web] and [gateway.NAME]");
  // The section being read is the one added last.
  WebGateway& g = p.config.gateways.back();
  if (key == "address") {
    if (value.empty()) return fail("address is empty");
    g.address = value;
  } else if (key == "allocation") {
    g.allocation = value;
  } else if (key == "timeout_ms") {
    const auto v = Number(value, 1, 60000);
    if (!v) return fail("timeout_ms '" + value + "' is not 1 to 60000");
    g.timeoutMs = int32_t(*v);
  } else if (key == "period_ms") {
    const auto v = Number(value, 1, 60000);
    if (!v) return fail("period_ms '" + value + "' is not 1 to 60000");
    g.periodMs = uint32_t(*v);
  } else if (key == "lease_ms") {
    // The same range that Handle accepts for lease_ms in an "arm" request.
    const auto v = Number(value, 10, 600000);
    if (!v) return fail("lease_ms '" + value + "' is not 10 to 600000");
    g.leaseMs = uint32_t(*v);
  } else if (key == "writable") {
    const auto points = ParsePointList(value);
    if (!points) return fail("writable '" + value + "' is not a list of points 0-511");
    g.writable = *points;
  } else if (key == "safe") {
    // Kept as text because writable may stand further down in the section; LoadWebConfig reads it
    // once both are known. A second safe line replaces the first.
    p.safeTexts.back() = value;
    p.safeLines.back() = line;
  } else {
    return fail("unknown key '" + key + "' in [" + section + "]");
  }
  return 1;
}

}  // namespace

bool WebListen::Loopback() const { return host.rfind("127.", 0) == 0; }

// Returns a configuration that has passed all the checks or throws; a partly filled one does not
// get out.
WebConfig LoadWebConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError(path + ": cannot be read");
  Parse p;
  for (std::string line; std::getline(in, line);) p.lines.push_back(line);
  // The result is 0 for success, the number of the first line inih could not parse, or a negative
  // value when reading or memory failed.
  const int rc = ini_parse_stream(ReadLine, &p, OnEntry, &p);
  // Looked at before rc, because a refused value leaves rc at 0 and p.error already carries its
  // line number.
  if (!p.error.empty()) throw ConfigError(path + ":" + p.error);
  if (rc > 0) throw ConfigError(path + ":" + std::to_string(rc) + ": not a section, a key = value or a comment");
  if (rc < 0) throw ConfigError(path + ": cannot be read");
  WebConfig& c = p.config;
  for (size_t i = 0; i < c.gateways.size(); ++i) {
    WebGateway& g = c.gateways[i];
    if (g.address.empty()) throw ConfigError(path + ": [gateway." + g.name + "] has no address");
    // Without a safe key, each writable point is off in the safe image.
    if (!p.safeTexts[i]) {
      for (int point : g.writable) g.safe[point] = false;
      continue;
    }
    // "32-63=0,64=1": each range at a value, all within writable.
    const std::string& text = *p.safeTexts[i];
    // Built from the line of the safe key, since p.line has moved on to the end of the file by
    // now.
    const std::string at = path + ":" + std::to_string(p.safeLines[i]) + ": ";
    size_t start = 0;
    // The <= lets the loop see an empty last part, so "1=0," and an empty value are refused. In
    // "32-63=0,64=1", 12 characters long, the parts start at 0 and 8; the last sets start to 13,
    // which ends the loop.
    while (start <= text.size()) {
      const size_t comma = std::min(text.find(',', start), text.size());
      const std::string part = text.substr(start, comma - start);
      const size_t eq = part.find('=');
      // A part without '=' becomes nullopt and shares the error for a bad point list.
      const auto points = eq == std::string::npos ? std::nullopt : ParsePointList(part.substr(0, eq));
      const std::string bit = eq == std::string::npos ? "" : part.substr(eq + 1);
      if (!points || (bit != "0" && bit != "1")) throw ConfigError(at + "safe '" + text + "' is not POINTS=0|1,...");
      for (int point : *points) {
        // The binary search needs writable in ascending order.
        if (!std::binary_search(g.writable.begin(), g.writable.end(), point))
          throw ConfigError(at + "safe point " + std::to_string(point) + " is not writable");
        // A point named twice takes its last value. A writable point that the list leaves out gets
        // no entry in safe.
        g.safe[point] = bit == "1";
      }
      start = comma + 1;
    }
  }
  // One of the two files is enough to ask for TLS; the check below then insists on both.
  const bool tls = !c.certFile.empty() || !c.keyFile.empty();
  if (tls && (c.certFile.empty() || c.keyFile.empty()))
    throw ConfigError(path + ": cert_file and key_file go together");
  if (!c.listen.Loopback() && (!tls || c.passwordFile.empty()))
    throw ConfigError(path + ": listen " + c.listen.host + " is not loopback: it needs cert_file, key_file and password_file");
  return c;
}

}  // namespace tembrel
