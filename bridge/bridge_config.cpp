/*
 * Reads the bridge's INI file into a BridgeConfig or ends in one ConfigError. Parser takes the
 * sections and keys one by one through OnSection and OnKey, which store good values and note
 * problems with their line. Run then stops at a noted problem, and Finish makes the checks and
 * defaults that need the whole file, because keys and sections may come in any order. The two list
 * parsers at the end turn point lists into sorted containers and answer nothing for malformed
 * text.
 */
#include "bridge_config.h"

#include "ini_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tembrel {
namespace {

// Points run from 0 to 511. The messages in OnKey spell this range out as text and have to change
// along with it.
constexpr int kMaxPoint = 511;

// DiscoveryMessages puts a gateway's name into its ids and topics as it is, so this check is what
// keeps slashes, spaces and wildcards out of them.
bool ValidName(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A topic level path: no wildcards, no empty level.
bool ValidTopicPrefix(const std::string& s) {
  // "/a", "a/" and "a//b" each contain an empty level and are refused; "site/a" passes.
  if (s.empty() || s.front() == '/' || s.back() == '/' || s.find("//") != std::string::npos) return false;
  // Control characters and DEL are refused too, while bytes from 0x80 up pass, so a UTF-8 prefix
  // works.
  return s.find_first_of("+#") == std::string::npos &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

using ini::ParseNumber;
using ini::Trim;

// Gives an empty string when the file can be read, otherwise the system's error text. access()
// tests with the process's real user id, and the answer holds for the moment of loading.
std::string Readable(const std::string& path) {
  if (access(path.c_str(), R_OK) == 0) return {};
  return std::strerror(errno);
}

class Parser : public IniFile {
 public:
  explicit Parser(std::string path) : IniFile(std::move(path)) {}

  // Good for one call, since the configuration is moved out. Finish runs on a file without noted
  // problems, so a gateway with a refused name is reported for its name and not as a missing
  // [gateway.NAME] section.
  BridgeConfig Run() {
    if (!Parse()) Fail(0, error_->second);
    if (error_) Fail(error_->first, error_->second);
    Finish();
    return std::move(config_);
  }

 private:
  void OnSection(const std::string& name) override {
    if (!seen_.insert(name).second) {
      Note(line_, name.rfind("gateway.", 0) == 0 ? "duplicate gateway name '" + name.substr(8) + "'"
                                                  : "duplicate section [" + name + "]");
      return;
    }
    if (name == "mqtt" || name == "homeassistant") return;
    if (name == "tls") {
      // The settings exist from here on even if no key follows, and their mere existence changes
      // the default port in Finish.
      config_.tls.emplace();
      return;
    }
    if (name.rfind("gateway.", 0) == 0) {
      GatewaySettings g;
      g.name = name.substr(8);
      // A refused name gets no entry in gatewayLines_, which is how OnKey knows to pass over the
      // keys that follow it.
      if (!ValidName(g.name)) {
        Note(line_, "gateway name '" + g.name + "' is not [a-zA-Z0-9_-]+");
        return;
      }
      if (g.name == "bridge") {
        Note(line_, "gateway name 'bridge' is taken by the bridge's own topics");
        return;
      }
      // The line and the settings are stored together: OnKey and Finish rely on a gateway in
      // config_ having its entry here and the other way round.
      gatewayLines_[name] = line_;
      config_.gateways.push_back(std::move(g));
      return;
    }
    Note(line_, "unknown section [" + name + "]");
  }

  void OnKey(const std::string& section, const std::string& key, const std::string& value) override {
    // Comes before the duplicate test because libinih hands over a continuation line under the
    // previous key's name, which would otherwise be reported as a duplicate key.
    if (indented_) {
      Note(line_, "indented line: values do not continue on the next line");
      return;
    }
    if (section.empty()) {
      Note(line_, "key '" + key + "' outside a section");
      return;
    }
    // Section and key are joined with a line break, which neither can contain, so two different
    // pairs cannot give the same entry.
    if (!keys_.insert(section + "\n" + key).second) {
      Note(line_, "duplicate key '" + key + "' in [" + section + "]");
      return;
    }
    auto bad = [&](const std::string& what) { Note(line_, "[" + section + "] " + key + ": " + what); };
    if (section == "mqtt") {
      MqttSettings& m = config_.mqtt;
      if (key == "host") {
        if (value.empty()) return bad("empty host");
        m.host = value;
      } else if (key == "port") {
        if (!ParseNumber<uint16_t>(value, m.port, 1, 65535)) return bad("'" + value + "' is not a port (1-65535)");
        // Lets Finish tell a port written as 1883 from the default of 1883: the written one stays
        // even with [tls].
        portGiven_ = true;
      } else if (key == "client_id") {
        if (value.empty()) return bad("empty client id");
        m.clientId = value;
      } else if (key == "topic_prefix") {
        if (!ValidTopicPrefix(value)) return bad("'" + value + "' is not a topic prefix (no +, #, empty levels)");
        m.topicPrefix = value;
      } else if (key == "username") {
        m.username = value;
      } else if (key == "password_file") {
        std::ifstream f(value, std::ios::binary);
        if (value.empty() || !f) return bad("cannot read the password file: " + std::string(std::strerror(errno)));
        std::string first;
        std::getline(f, first);
        // A file with CRLF line ends leaves the carriage return on the line, and it would become
        // part of the password.
        if (!first.empty() && first.back() == '\r') first.pop_back();
        // An empty first line gives an empty password, which still counts as given, so Finish asks
        // for a username.
        m.password = std::move(first);
        passwordLine_ = line_;
      } else {
        Note(line_, "unknown key '" + key + "' in [mqtt]");
      }
    } else if (section == "tls") {
      // Keys of [tls] arrive after OnSection has created the settings, so the optional holds a
      // value here.
      TlsSettings& t = *config_.tls;
      std::string* target = key == "ca_file" ? &t.caFile : key == "cert_file" ? &t.certFile
                            : key == "key_file" ? &t.keyFile : nullptr;
      if (!target) return Note(line_, "unknown key '" + key + "' in [tls]");
      // An empty value fails here as well, since no file has an empty path. To use the system's
      // certificates, ca_file has to be left out.
      if (const std::string why = Readable(value); !why.empty()) return bad("cannot read '" + value + "': " + why);
      *target = value;
      tlsLine_ = line_;
    } else if (section == "homeassistant") {
      HomeAssistantSettings& h = config_.homeAssistant;
      if (key == "discovery") {
        if (value != "true" && value != "false") return bad("'" + value + "' is not true or false");
        h.discovery = value == "true";
      } else if (key == "prefix") {
        if (!ValidTopicPrefix(value)) return bad("'" + value + "' is not a topic prefix (no +, #, empty levels)");
        h.prefix = value;
      } else {
        Note(line_, "unknown key '" + key + "' in [homeassistant]");
      }
    } else if (section.rfind("gateway.", 0) == 0 && gatewayLines_.count(section)) {
      // The gatewayLines_ test in the condition guarantees a match, so the result can be
      // dereferenced unchecked. The entry is looked up each time because a pointer into the vector
      // would not survive the next push_back.
      GatewaySettings& g = *std::find_if(config_.gateways.begin(), config_.gateways.end(),
                                         [&](const GatewaySettings& x) { return "gateway." + x.name == section; });
      std::string problem;
      // True means the key is one of the shared gateway keys, with a problem text if its value was
      // bad; false passes the key on to the bridge's own ones below.
      if (ini::ReadGatewayKey(key, value, {&g.address, &g.allocation, &g.timeoutMs, &g.periodMs}, &problem)) {
        if (!problem.empty()) return bad(problem);
      } else if (key == "offline_after_ms") {
        if (!ParseNumber<uint32_t>(value, g.offlineAfterMs, 0, 3600000)) return bad("'" + value + "' is not 0 to 3600000");
        // Marks the value as given, so that Finish does not replace it with the default, even when
        // it is 0.
        offlineGiven_.insert(g.name);
      } else if (key == "inputs" || key == "outputs") {
        // An empty value is a valid list of no points here, unlike for safe below.
        auto points = ParsePointList(value);
        if (!points) return bad("'" + value + "' is not a list of points and ranges within 0-511");
        (key == "inputs" ? g.inputs : g.outputs) = std::move(*points);
      } else if (key == "safe") {
        auto safe = ParseSafeList(value);
        if (!safe) return bad("'" + value + "' is not POINTS=0 or POINTS=1 items, each point once, within 0-511");
        g.safe = std::move(*safe);
      } else if (key == "lease_ms") {
        if (!ParseNumber<uint32_t>(value, g.leaseMs, 10, 60000)) return bad("'" + value + "' is not 10 to 60000");
        // Whether the lease makes sense depends on safe, which may come later in the section, so
        // the line is kept for Finish to quote.
        safeKeyLines_["gateway." + g.name + " lease_ms"] = line_;
      } else if (key == "heartbeat_ms") {
        uint32_t ms = 0;
        if (!ParseNumber<uint32_t>(value, ms, 1, 3600000)) return bad("'" + value + "' is not 1 to 3600000");
        g.heartbeatMs = ms;
        safeKeyLines_["gateway." + g.name + " heartbeat_ms"] = line_;
      } else {
        Note(line_, "unknown key '" + key + "' in [" + section + "]");
      }
    }
    // Keys of a section already reported (unknown, duplicate, bad name) are ignored.
  }

  void Finish() {
    for (GatewaySettings& g : config_.gateways) {
      if (g.address.empty()) Note(gatewayLines_["gateway." + g.name], "[gateway." + g.name + "] has no address");
      // A timeout of 500 ms gives 1500; one of 200 ms gives 600, which is raised to 1000. The
      // product is 64-bit because three times a large int32_t timeout would overflow.
      if (!offlineGiven_.count(g.name)) g.offlineAfterMs = uint32_t(std::max<int64_t>(1000, 3 * int64_t(g.timeoutMs)));
      // A lease or a heartbeat means nothing without safe values.
      if (g.safe.empty())
        for (const char* key : {"lease_ms", "heartbeat_ms"})
          if (auto it = safeKeyLines_.find("gateway." + g.name + " " + key); it != safeKeyLines_.end())
            Note(it->second, "[gateway." + g.name + "] " + key + ": needs safe");
    }
    if (config_.mqtt.password && config_.mqtt.username.empty())
      Note(passwordLine_, "[mqtt] password_file: needs a username");
    // The comparison differs when exactly one of the two is set; both or neither pass. One of them
    // having been read, tlsLine_ holds a real line.
    if (config_.tls && config_.tls->certFile.empty() != config_.tls->keyFile.empty())
      Note(tlsLine_, "[tls] cert_file and key_file go together");
    if (config_.gateways.empty()) Note(int(lines_.size()), "no [gateway.NAME] section");
    if (error_) Fail(error_->first, error_->second);
    // Decided last, because [tls] may follow [mqtt] in the file.
    if (config_.tls && !portGiven_) config_.mqtt.port = 8883;
  }

  BridgeConfig config_;
  std::set<std::string> seen_;
  std::set<std::string> keys_;
  // Keyed by the whole section name, "gateway.NAME". It holds the accepted gateway sections and no
  // others.
  std::map<std::string, int> gatewayLines_;
  std::set<std::string> offlineGiven_;  // gateways whose offline_after_ms was given
  std::map<std::string, int> safeKeyLines_;  // "gateway.NAME KEY" -> its line, for lease_ms and heartbeat_ms
  bool portGiven_ = false;
  int passwordLine_ = 0;
  int tlsLine_ = 0;
};

}  // namespace

// "0-2,2,5" gives 0, 1, 2, 5: the set sorts the points and merges overlaps. "5-3" is refused, and
// "7-7" is the single point 7.
std::optional<std::vector<int>> ParsePointList(const std::string& text) {
  std::set<int> points;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    item = Trim(item);
    const auto dash = item.find('-');
    int first = 0, last = 0;
    if (dash == std::string::npos) {
      if (!ParseNumber(item, first, 0, kMaxPoint)) return std::nullopt;
      last = first;
    } else if (!ParseNumber(Trim(item.substr(0, dash)), first, 0, kMaxPoint) ||
               !ParseNumber(Trim(item.substr(dash + 1)), last, 0, kMaxPoint) || last < first) {
      return std::nullopt;
    }
    for (int p = first; p <= last; ++p) points.insert(p);
  }
  // getline gives no empty item after a final comma, so "1,2," would otherwise pass as "1,2".
  if (!text.empty() && text.back() == ',') return std::nullopt;
  if (Trim(text).empty()) return std::vector<int>{};
  return std::vector<int>(points.begin(), points.end());
}

// "32-33=0,40=1" gives 32 and 33 off and 40 on. Items are split at commas first, so each needs its
// own value: "0,1=1" is refused because its first item has no equals sign.
std::optional<std::map<int, bool>> ParseSafeList(const std::string& text) {
  std::map<int, bool> safe;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto equals = item.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string value = Trim(item.substr(equals + 1));
    if (value != "0" && value != "1") return std::nullopt;
    const auto points = ParsePointList(item.substr(0, equals));
    // ParsePointList accepts empty text, so "=1" would otherwise count as an item that sets
    // nothing.
    if (!points || points->empty()) return std::nullopt;
    // A repeated point is refused even with the same value, as in "3=1,3=1", where ParsePointList
    // would merge it.
    for (int p : *points)
      if (!safe.emplace(p, value == "1").second) return std::nullopt;
  }
  // The emptiness test comes first and protects back(): a filled map means the text has at least
  // one character.
  if (safe.empty() || text.back() == ',') return std::nullopt;
  return safe;
}

BridgeConfig LoadBridgeConfig(const std::string& path) { return Parser(path).Run(); }

}  // namespace tembrel
