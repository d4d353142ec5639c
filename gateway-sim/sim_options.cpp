/*
 * Turns the program's arguments into a SimOptions: a simulator configuration, a list of faults and
 * the toggle settings. ParseSimOptions walks the arguments once from left to right and hands
 * values to small parsers that check syntax and range and report only true or false; the error
 * text is made in the walk. A later option overwrites an earlier setting, except that faults pile
 * up in order. The command table serves both directions: names to codes for faults, codes to names
 * for the summary.
 */
#include "sim_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tembrel::sim {
namespace {

struct Named {
  int code;
  const char* name;
};

constexpr Named kCommands[] = {
    {0x06, "WriteIo"},       {0x07, "ReadIo"},     {0x10, "SetIoAllocation"},    {0x11, "GetIoAllocation"},
    {0x12, "Start"},         {0x13, "Stop"},       {0x14, "GetStatus"},          {0x15, "ExecuteSizing"},
    {0x16, "GetIdCount"},    {0x17, "DumpId"},     {0x18, "GetAbnormalIdCount"}, {0x19, "DumpAbnormalId"},
    {0x1A, "SetIoCount"},    {0x1B, "GetIoCount"},
};

struct FaultName {
  const char* name;
  FaultKind kind;
};

// FaultKind::kRaw has no entry, so it cannot be asked for on the command line.
constexpr FaultName kFaults[] = {
    {"drop", FaultKind::kDrop},
    {"delay", FaultKind::kDelay},
    {"bad-bcc", FaultKind::kWrongBcc},
    {"bad-echo", FaultKind::kWrongEcho},
    {"foreign-first", FaultKind::kForeignSenderFirst},
    {"short", FaultKind::kShort},
    {"oversize", FaultKind::kOversize},
    {"lying-length", FaultKind::kLyingLength},
    {"zero-length", FaultKind::kZeroLength},
};

// A whole number in decimal or 0x hex, within [low, high].
bool ParseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Overflow shows only in errno and trailing text only in end: "12x" stops at the 'x' and fails.
  // value is written even when the result is false.
  value = std::strtol(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Keeps empty parts: "a::b" gives "a", "" and "b". An empty text gives one empty part, so parts[0]
// exists for every caller.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(separator, from);
    // For the last part at is npos, and substr cuts the oversized count at the end of the text.
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// "1,3,5-9": terminal IDs 0-511; an empty text is the empty list.
bool ParseIdList(const std::string& text, std::vector<int>& ids) {
  ids.clear();
  if (text.empty()) return true;
  for (const std::string& item : Split(text, ',')) {
    // The search starts at 1, so a leading '-' is a sign and not a range: "-5" goes to ParseNumber
    // whole and is refused as below 0. In "5-9" the dash at 1 separates the two ends.
    const size_t dash = item.find('-', 1);
    long first, last;
    if (dash == std::string::npos) {
      if (!ParseNumber(item, 0, 511, first)) return false;
      last = first;
    } else if (!ParseNumber(item.substr(0, dash), 0, 511, first) || !ParseNumber(item.substr(dash + 1), 0, 511, last) ||
               last < first) {
      return false;
    }
    // Order and duplicates stay as written: "3,1-3" yields 3, 1, 2, 3.
    for (long id = first; id <= last; ++id) ids.push_back(int(id));
  }
  return true;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
  // 128 digits are the 64 bytes of a full input image; a byte takes two digits, so an odd length
  // is refused.
  if (text.size() % 2 != 0 || text.size() > 128) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    long v;
    const std::string pair = text.substr(i, 2);
    // This check is why the result of ParseNumber needs no test below: two hex digits always
    // convert, "1F" as "0x1F" to 31.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    ParseNumber("0x" + pair, 0, 255, v);
    bytes.push_back(uint8_t(v));
  }
  return true;
}

// Names match in either letter case. A number need not be in the table: any value 0-255 is
// accepted as a code.
bool ParseCommand(const std::string& text, int& code) {
  if (text == "any" || text == "-1") {
    code = -1;
    return true;
  }
  for (const Named& n : kCommands)
    if (strcasecmp(text.c_str(), n.name) == 0) {
      code = n.code;
      return true;
    }
  long v;
  if (!ParseNumber(text, 0, 255, v)) return false;
  code = int(v);
  return true;
}

// KIND[:MS for delay][:CMD][:COUNT]
bool ParseFault(const std::string& text, Fault& fault) {
  std::vector<std::string> parts = Split(text, ':');
  const FaultName* kind = nullptr;
  for (const FaultName& f : kFaults)
    if (parts[0] == f.name) kind = &f;
  if (!kind) return false;
  // Starts from the defaults, so parts left out mean any command and one request.
  fault = Fault{};
  fault.kind = kind->kind;
  // Index of the command part: 1 in "drop:GetStatus:3", 2 in "delay:200:GetStatus:3", where the
  // milliseconds come first. The parts go by position, so "drop:3" means command code 3, and a
  // count needs a command or "any" before it.
  size_t next = 1;
  if (fault.kind == FaultKind::kDelay) {
    long ms;
    if (parts.size() < 2 || !ParseNumber(parts[1], 0, 600000, ms)) return false;
    fault.delayMs = int(ms);
    next = 2;
  }
  if (parts.size() > next + 2) return false;
  if (parts.size() > next && !ParseCommand(parts[next], fault.command)) return false;
  if (parts.size() > next + 1) {
    long count;
    // "all" and -1 both store -1, which stands for every matching request from now on; a count of
    // 0 is refused.
    if (parts[next + 1] == "all") {
      count = -1;
    } else if (!ParseNumber(parts[next + 1], -1, 1000000000, count) || count == 0) {
      return false;
    }
    fault.count = int(count);
  }
  return true;
}

bool ParseListen(const std::string& text, SimConfig& config) {
  // Splits at the last colon. The host only has to be non-empty here, and config is changed only
  // once the port has proved valid.
  const size_t colon = text.rfind(':');
  long port;
  if (colon == std::string::npos || colon == 0 || !ParseNumber(text.substr(colon + 1), 0, 65535, port)) return false;
  config.host = text.substr(0, colon);
  config.port = uint16_t(port);
  return true;
}

}  // namespace

const char kSimUsage[] =
    "usage: qel-gateway-sim [options]\n"
    "A gateway peer on UDP: answers the gateway commands, injects faults on request.\n"
    "\n"
    "  --listen HOST:PORT        address to serve (default 127.0.0.1:10001; port 0 picks a free one)\n"
    "  --points N                point count answered by GetIoCount (default 512)\n"
    "  --running                 the field bus runs from the start\n"
    "  --state BITS              bus-state bits, e.g. 0x21 (0x20 is running)\n"
    "  --ids LIST                registered terminal IDs, e.g. 1,3,8-15\n"
    "  --abnormal LIST           abnormal terminal IDs\n"
    "  --inputs PATTERN          fixed:HEX (input image, byte 0 first), counter, follow\n"
    "  --counter-inputs          the same as --inputs counter\n"
    "  --code-byte N             the code byte of every answer (default 0)\n"
    "  --toggle-state BITS:MS    flip these state bits every MS milliseconds\n"
    "  --fault FAULT             inject a fault; may be repeated, taken in order:\n"
    "                            KIND[:CMD][:COUNT], delay:MS[:CMD][:COUNT]\n"
    "                            KIND: drop delay bad-bcc bad-echo foreign-first short\n"
    "                                  oversize lying-length zero-length\n"
    "                            CMD: a command name (GetStatus), a code (0x14) or any\n"
    "                            COUNT: how many matching requests (default 1), or all\n"
    "  --help                    this text\n"
    "\n"
    "The first line on standard output is \"listening on HOST:PORT\". SIGTERM or SIGINT\n"
    "prints the requests received per command and ends with exit code 0.\n";

// Never null, so a caller may test the first character, as the summary does to print "Malformed".
const char* CommandName(int code) {
  for (const Named& n : kCommands)
    if (n.code == code) return n.name;
  return "";
}

bool ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& error) {
  SimConfig& config = options.config;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read the value as an option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = "option " + option + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Returns false so that a branch can set the error and leave in one statement.
    auto bad = [&](const std::string& v) {
      error = "bad value for " + option + ": '" + v + "'";
      return false;
    };
    std::string v;
    long n;
    if (option == "--help" || option == "-h") {
      // Parsing goes on after --help: a bad option further on still gives false, and main then
      // prints the error instead of the usage.
      options.help = true;
    } else if (option == "--running") {
      config.running = true;
    } else if (option == "--counter-inputs") {
      config.pattern = InputPattern::kCounter;
    } else if (option == "--listen") {
      if (!value(v)) return false;
      if (!ParseListen(v, config)) return bad(v);
    } else if (option == "--points") {
      if (!value(v)) return false;
      if (!ParseNumber(v, 0, 65535, n)) return bad(v);
      config.points = uint16_t(n);
    } else if (option == "--state") {
      if (!value(v)) return false;
      if (!ParseNumber(v, 0, 255, n)) return bad(v);
      config.state = uint8_t(n);
    } else if (option == "--code-byte") {
      if (!value(v)) return false;
      if (!ParseNumber(v, 0, 255, n)) return bad(v);
      config.codeByte = uint8_t(n);
    } else if (option == "--ids" || option == "--abnormal") {
      if (!value(v)) return false;
      if (!ParseIdList(v, option == "--ids" ? config.ids : config.abnormal)) return bad(v);
    } else if (option == "--inputs") {
      // The rfind from position 0 is a prefix test, and the hex text starts after the six
      // characters of "fixed:". Choosing counter or follow leaves config.inputs as it was.
      if (!value(v)) return false;
      if (v == "counter") {
        config.pattern = InputPattern::kCounter;
      } else if (v == "follow") {
        config.pattern = InputPattern::kFollowOutputs;
      } else if (v.rfind("fixed:", 0) == 0 && ParseHexBytes(v.substr(6), config.inputs)) {
        config.pattern = InputPattern::kFixed;
      } else {
        return bad(v);
      }
    } else if (option == "--toggle-state") {
      if (!value(v)) return false;
      std::vector<std::string> parts = Split(v, ':');
      // Both lower bounds are 1 because main toggles only when togglePeriodMs is above 0.
      // "0x01:500" flips bit 0 every 500 ms.
      long bits, ms;
      if (parts.size() != 2 || !ParseNumber(parts[0], 1, 255, bits) || !ParseNumber(parts[1], 1, 3600000, ms))
        return bad(v);
      options.toggleBits = uint8_t(bits);
      options.togglePeriodMs = int(ms);
    } else if (option == "--fault") {
      if (!value(v)) return false;
      Fault fault;
      if (!ParseFault(v, fault)) return bad(v);
      options.faults.push_back(fault);
    } else {
      error = "unknown option '" + option + "'";
      return false;
    }
  }
  return true;
}

}  // namespace tembrel::sim
