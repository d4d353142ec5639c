/*
 * Builds the stats output from counters read once, or from two reads turned into rates. Both paths
 * fill the same rows of doubles, and interval_ above 0 is what tells Text and ToJson that the
 * counters among them are rates. kColumns decides which keys are counters and what the text table
 * shows.
 */
#include "statistics_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tembrel::ctl {

namespace {

struct Column {
  const char* key;
  const char* header;
  bool counter;  // a rate with --watch; else a gauge shown as read
};

// Text prints the columns in this order. A key missing here still reaches the JSON, but is treated
// as a gauge and has no column.
constexpr Column kColumns[] = {
    {"requests", "REQUESTS", true},      {"timeouts", "TIMEOUTS", true},     {"rejected", "REJECTED", true},
    {"late", "LATE", true},              {"retries", "RETRIES", true},       {"recoveries", "RECOVERIES", true},
    {"scans", "SCANS", true},            {"scan_failures", "SCAN_FAIL", true}, {"scan_overruns", "OVERRUNS", true},
    {"signals_dropped", "DROPPED", true}, {"safe_trips", "SAFE_TRIPS", true}, {"up", "UP", false},
    {"state", "STATE", false},           {"rtt_p50_us", "P50_US", false},    {"rtt_p99_us", "P99_US", false},
    {"rtt_max_us", "MAX_US", false},
};

bool IsCounter(const std::string& key) {
  for (const Column& c : kColumns)
    if (key == c.key) return c.counter;
  return false;
}

// A key the connection did not report shows as 0, so every line has a cell for every column.
double ValueOf(const std::map<std::string, double>& values, const char* key) {
  const auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

// Counters get one decimal only in a rates table; state is printed in hex in either kind.
std::string Cell(const Column& c, double value, bool rates) {
  char text[32];
  if (std::string(c.key) == "state")
    std::snprintf(text, sizeof text, "0x%02x", unsigned(value));
  else if (rates && c.counter)
    std::snprintf(text, sizeof text, "%.1f", value);
  else
    std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

StatisticsTable::StatisticsTable(const std::vector<GatewayCounters>& read) {
  for (const GatewayCounters& g : read) {
    Row row{g.address, {}};
    for (const auto& [key, value] : g.values) row.values[key] = double(value);
    rows_.push_back(std::move(row));
  }
}

// seconds must be above 0, as it divides the differences and also marks the table as rates.
StatisticsTable StatisticsTable::Rates(const std::vector<GatewayCounters>& earlier,
                                       const std::vector<GatewayCounters>& now, double seconds) {
  StatisticsTable table;
  table.interval_ = seconds;
  for (const GatewayCounters& g : now) {
    const auto before = std::find_if(earlier.begin(), earlier.end(),
                                     [&](const GatewayCounters& e) { return e.address == g.address; });
    if (before == earlier.end()) continue;
    Row row{g.address, {}};
    for (const auto& [key, value] : g.values) {
      if (!IsCounter(key)) {
        row.values[key] = double(value);
        continue;
      }
      const auto then = before->values.find(key);
      // From 100 to 150 in 2 seconds gives 25 per second. If the earlier value is 500 and the
      // present one 40, from is 0 and the rate is 40 / 2 = 20; without that the unsigned
      // subtraction would wrap. A key absent from the earlier read also starts at 0.
      const uint64_t from = then == before->values.end() || then->second > value ? 0 : then->second;
      row.values[key] = double(value - from) / seconds;
    }
    table.rows_.push_back(std::move(row));
  }
  return table;
}

std::string StatisticsTable::Text() const {
  const bool rates = interval_ > 0;
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> header = {"ADDRESS"};
  for (const Column& c : kColumns) header.push_back(std::string(c.header) + (rates && c.counter ? "/S" : ""));
  lines.push_back(std::move(header));
  for (const Row& r : rows_) {
    std::vector<std::string> line = {r.address};
    for (const Column& c : kColumns) line.push_back(Cell(c, ValueOf(r.values, c.key), rates));
    lines.push_back(std::move(line));
  }
  // Every line has as many cells as the header, so the header's size serves for all of them.
  // Widths are taken after all cells are formatted.
  std::vector<size_t> widths(lines.front().size(), 0);
  for (const auto& line : lines)
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
      if (i == 0) {
        out += line[i] + std::string(widths[i] - line[i].size(), ' ');  // the address left-aligned
      } else {
        // Numbers are right-aligned after a gap of two spaces, so their digits line up.
        out += "  " + std::string(widths[i] - line[i].size(), ' ') + line[i];
      }
    }
    text += out;
  }
  return text;
}

// Writes every key of the row, not just those in kColumns. Rates stay fractional under a "_per_s"
// name; everything else goes back to a whole number.
Json StatisticsTable::ToJson() const {
  const bool rates = interval_ > 0;
  Json list = Json::array();
  for (const Row& r : rows_) {
    Json row = {{"address", r.address}};
    for (const auto& [key, value] : r.values) {
      if (rates && IsCounter(key))
        row[key + "_per_s"] = value;
      else
        row[key] = uint64_t(value);
    }
    list.push_back(std::move(row));
  }
  if (rates) return {{"interval_s", interval_}, {"connections", list}};
  return {{"connections", list}};
}

}  // namespace tembrel::ctl
