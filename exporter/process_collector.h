#pragma once
// The exporter's own process metrics, read from /proc/self at each scrape
// under the names the Prometheus clients use (process_cpu_seconds_total,
// process_resident_memory_bytes, ...).
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace tembrel::exporter {

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace tembrel::exporter
