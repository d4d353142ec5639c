/*
 * Answers a scrape by asking a running tembrel for its statistics and connections and reshaping
 * them into families labelled by gateway address. Collect does the bus work under a mutex and
 * keeps the bus connection from one scrape to the next. BuildFamilies only transforms what it is
 * handed. When the client library or the bus reports an error, or tembrel has no owner on the bus,
 * the scrape still succeeds, with tembrel_up at 0 as its one family.
 */
#include "statistics_collector.h"

#include <map>
#include <string>

#include "client_error.h"
#include "manager.h"
#include "tembrel_names.h"

namespace tembrel::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Joins the key under which the server reports a figure to the name and help text that Prometheus
// sees. The key has to match the server's spelling, while the name is what dashboards and alerts
// refer to.
struct CounterName {
  const char* key;  // in ListStatistics
  const char* name;
  const char* help;
};

// BuildFamilies walks this table, so a further counter needs no more than a row here.
constexpr CounterName kCounters[] = {
    {"requests", "tembrel_gateway_requests_total", "Datagrams sent to the gateway, repeats included."},
    {"timeouts", "tembrel_gateway_timeouts_total", "Requests that got no acceptable answer in time."},
    {"rejected", "tembrel_gateway_rejected_answers_total",
     "Answers refused: bad frame, wrong code or bad length."},
    {"late", "tembrel_gateway_late_answers_total", "Answers that came after their time-out and were thrown away."},
    {"retries", "tembrel_gateway_retries_total", "Requests sent again after a time-out."},
    {"recoveries", "tembrel_gateway_recoveries_total", "Open sequences run again, failed ones included."},
    {"scans", "tembrel_gateway_scans_total", "Scans of the gateway's inputs for subscribers."},
    {"scan_failures", "tembrel_gateway_scan_failures_total", "Scans that failed."},
    {"scan_overruns", "tembrel_gateway_scan_overruns_total", "Scans that began more than half a period late."},
    {"signals_dropped", "tembrel_gateway_signals_dropped_total", "Image signals not sent to slow subscribers."},
    {"safe_trips", "tembrel_gateway_safe_trips_total", "Times the fail-safe outputs were written."},
};

ClientMetric::Label Gateway(const std::string& address) { return {"gateway", address}; }

uint64_t Value(const client::ConnectionStatistics& s, const char* key) { return s.Value(key); }

}  // namespace

// When tembrel was not reached, the gateway families are left out altogether, so that an absent
// server does not look like gateways whose figures are all 0. When it was reached but has no
// gateways, the families are there without samples.
std::vector<MetricFamily> BuildFamilies(bool reached, const std::vector<client::ConnectionStatistics>& statistics,
                                        const std::vector<client::ConnectionInfo>& connections) {
  std::vector<MetricFamily> families;
  {
    MetricFamily up{"tembrel_up", "Whether tembrel was running and answered this scrape.", MetricType::Gauge, {}};
    ClientMetric m;
    m.gauge.value = reached ? 1 : 0;
    up.metric.push_back(m);
    families.push_back(std::move(up));
  }
  if (!reached) return families;

  // The counters are the outer loop because all series of one name belong in one family: two
  // gateways give 11 families of two samples each.
  for (const CounterName& c : kCounters) {
    MetricFamily f{c.name, c.help, MetricType::Counter, {}};
    for (const client::ConnectionStatistics& s : statistics) {
      ClientMetric m;
      m.label = {Gateway(s.address)};
      // A double holds whole numbers exactly up to 2^53, so counts below that lose nothing here.
      m.counter.value = double(Value(s, c.key));
      f.metric.push_back(std::move(m));
    }
    families.push_back(std::move(f));
  }

  // These four families are filled side by side in one pass over the gateways and handed over only
  // after the loop, since moving them empties them.
  MetricFamily up{"tembrel_gateway_up", "1 while the gateway's last call or scan succeeded, else 0.",
                  MetricType::Gauge, {}};
  MetricFamily state{"tembrel_gateway_state",
                     "The gateway's state bits at the last good refresh, one series per bit (1: set).",
                     MetricType::Gauge, {}};
  // The server keeps quantiles over its last 1,024 exchanges, no sum: _sum
  // and _count stay 0.
  MetricFamily rtt{"tembrel_gateway_round_trip_seconds",
                   "Round trip of the gateway's exchanges over the last 1,024, as quantiles.",
                   MetricType::Summary, {}};
  MetricFamily rttMax{"tembrel_gateway_round_trip_max_seconds",
                      "Longest round trip among the gateway's last 1,024 exchanges.", MetricType::Gauge, {}};
  for (const client::ConnectionStatistics& s : statistics) {
    ClientMetric u;
    u.label = {Gateway(s.address)};
    u.gauge.value = double(Value(s, "up"));
    up.metric.push_back(u);

    const uint64_t bits = Value(s, "state");
    for (const contract::EnumMember& b : contract::kQelStateMembers) {
      if (b.value == 0) continue;  // None is no bit
      ClientMetric m;
      m.label = {Gateway(s.address), {"bit", b.name}};
      // A clear bit gets a series with 0 and does not go missing. With bits 0x21, a member of
      // value 0x20 gives 1 and one of value 0x02 gives 0.
      m.gauge.value = (bits & uint64_t(b.value)) ? 1 : 0;
      state.metric.push_back(std::move(m));
    }

    ClientMetric r;
    r.label = {Gateway(s.address)};
    // The server reports microseconds and the family is in seconds: 2,500 becomes 0.0025.
    r.summary.quantile = {{0.5, double(Value(s, "rtt_p50_us")) / 1e6}, {0.99, double(Value(s, "rtt_p99_us")) / 1e6}};
    rtt.metric.push_back(std::move(r));

    ClientMetric x;
    x.label = {Gateway(s.address)};
    x.gauge.value = double(Value(s, "rtt_max_us")) / 1e6;
    rttMax.metric.push_back(std::move(x));
  }
  families.push_back(std::move(up));
  families.push_back(std::move(state));
  families.push_back(std::move(rtt));
  families.push_back(std::move(rttMax));

  MetricFamily subscribers{"tembrel_subscribers", "Clients subscribed to the gateway's image.", MetricType::Gauge, {}};
  MetricFamily holders{"tembrel_holders", "Client references held to the gateway.", MetricType::Gauge, {}};
  for (const client::ConnectionInfo& c : connections) {
    ClientMetric m;
    m.label = {Gateway(c.address)};
    m.gauge.value = c.subscribers;
    // The sample is copied into the family, so that m can be used again below with the same label
    // and another value.
    subscribers.metric.push_back(m);
    m.gauge.value = c.holders;
    holders.metric.push_back(m);
  }
  families.push_back(std::move(subscribers));
  families.push_back(std::move(holders));
  return families;
}

std::vector<MetricFamily> StatisticsCollector::Collect() const {
  // Held for the whole scrape, bus calls included: a second scrape waits here and can't reset or
  // replace the connection while the first one uses it.
  std::lock_guard lock(mutex_);
  std::vector<client::ConnectionStatistics> statistics;
  std::vector<client::ConnectionInfo> connections;
  bool reached = false;
  try {
    // The bus is looked up on the first scrape and again only after a handler below has dropped
    // the connection.
    if (!connection_) connection_ = client::FindTembrelBus(bus_).connection;
    // Only a running tembrel is asked: a call to the name would start an
    // idle one by activation at every scrape, only for it to end again.
    const std::string owner = client::TembrelOwner(*connection_);
    if (!owner.empty()) {
      const client::Manager manager(connection_, owner);
      statistics = manager.ListStatistics();
      connections = manager.ListConnections();
      // Set only once both calls have returned. If the second one throws, the statistics already
      // fetched are ignored by BuildFamilies.
      reached = true;
    }
  } catch (const client::ClientError& e) {
    // Only a lost bus calls for a new connection. After other client errors the present one is
    // kept for the next scrape.
    if (e.GetKind() == client::ClientError::Kind::kNoBus) connection_.reset();
  } catch (const sdbus::Error&) {
    connection_.reset();
  }
  return BuildFamilies(reached, statistics, connections);
}

}  // namespace tembrel::exporter
