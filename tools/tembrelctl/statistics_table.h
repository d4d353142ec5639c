#pragma once
// What 'tembrelctl stats' prints: each live connection's link-health
// counters as a table or JSON, either as read or (with --watch) as rates per
// second between two reads, the gauges (up, state, round trips) as read.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "output.h"

namespace tembrel::ctl {

// One connection as Manager.ListStatistics gave it.
struct GatewayCounters {
  std::string address;
  std::map<std::string, uint64_t> values;
};

class StatisticsTable {
 public:
  explicit StatisticsTable(const std::vector<GatewayCounters>& read);

  // Counters per second from an earlier read seconds before to now; a
  // counter that went down (the server restarted) counts from 0. A connection
  // not in the earlier read is left out until it has two.
  static StatisticsTable Rates(const std::vector<GatewayCounters>& earlier, const std::vector<GatewayCounters>& now,
                               double seconds);

  // A header line and a line per connection, columns aligned.
  std::string Text() const;
  // {"connections": [{"address", "requests", ...}]}; rates as "requests_per_s"
  // with "interval_s" beside the list.
  Json ToJson() const;

 private:
  struct Row {
    std::string address;
    std::map<std::string, double> values;
  };
  StatisticsTable() = default;

  std::vector<Row> rows_;
  double interval_ = 0;  // > 0: rates over that many seconds
};

}  // namespace tembrel::ctl
