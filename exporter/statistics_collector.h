#pragma once
// The exporter's view of tembrel: at every scrape one ListStatistics and one
// ListConnections through the client library, turned into Prometheus metric
// families. A tembrel that is not running is not started (tembrel_up 0); the
// bus is found again after it was lost.
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <mutex>
#include <vector>

#include "bus_lookup.h"
#include "image_types.h"

namespace tembrel::exporter {

// The families for what the server reported; reached says whether it
// answered at all (tembrel_up). Pure, for the unit tests.
std::vector<prometheus::MetricFamily> BuildFamilies(bool reached,
                                                    const std::vector<client::ConnectionStatistics>& statistics,
                                                    const std::vector<client::ConnectionInfo>& connections);

class StatisticsCollector : public prometheus::Collectable {
 public:
  explicit StatisticsCollector(client::BusChoice bus) : bus_(bus) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const client::BusChoice bus_;
  mutable std::mutex mutex_;  // scrapes may come on several server threads
  mutable std::shared_ptr<sdbus::IConnection> connection_;
};

}  // namespace tembrel::exporter
