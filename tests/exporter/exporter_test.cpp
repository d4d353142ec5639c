// tembrel-exporter: the families built from the server's answers, then the
// program itself against the real tembrel on a private bus and the
// simulator: the counters agree with what the simulator received, the
// exposition passes promtool, tembrel out of reach is tembrel_up 0, and a
// real Prometheus scraping it every second finds the series.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "child_process.h"
#include "loopback_sim.h"
#include "statistics_collector.h"
#include "tembrel_client.h"
#include "tembrel_on_bus.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Checks the exporter at two levels: BuildFamilies on hand-made statistics, serialized to text,
// and the running program scraped over HTTP. In the second, a client Gateway makes tembrel talk to
// the simulator, HttpGet fetches the page, Body cuts off the headers and Sample picks out one
// number to compare. The fixture owns the simulator, the bus and the exporter process, and
// StartExporter has to succeed before Metrics is used because it learns the port. The last test
// puts a real Prometheus in between and reads the series back through its query API.
std::string Exposition(const std::vector<prometheus::MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

// The state 0x28 has two bits set, which must show as LoVolt and Running at 1 while OnErr is
// listed at 0. Microseconds become seconds, so 250 turns into 0.00025. No retries entry is given,
// and the counter must still appear, as 0.
TEST(ExporterFamilies, NamesLabelsStateBitsAndSeconds) {
  const std::vector<client::ConnectionStatistics> statistics = {
      {"127.0.0.1:10001",
       {{"requests", 120}, {"timeouts", 3}, {"rejected", 2}, {"late", 1}, {"scan_overruns", 5}, {"state", 0x28},
        {"up", 1}, {"rtt_p50_us", 250}, {"rtt_p99_us", 1500}, {"rtt_max_us", 500000}}},
  };
  client::ConnectionInfo info;
  info.address = "127.0.0.1:10001";
  info.holders = 2;
  info.subscribers = 1;
  const std::vector<client::ConnectionInfo> connections = {info};
  const std::string text = Exposition(exporter::BuildFamilies(true, statistics, connections));
  const std::string g = "{gateway=\"127.0.0.1:10001\"}";
  // Each expected line is searched for with a newline on both sides, so a value of 1 cannot match
  // the start of 120.
  for (const std::string& line : std::vector<std::string>{
           "tembrel_up 1", "tembrel_gateway_requests_total" + g + " 120", "tembrel_gateway_timeouts_total" + g + " 3",
           "tembrel_gateway_rejected_answers_total" + g + " 2", "tembrel_gateway_late_answers_total" + g + " 1",
           "tembrel_gateway_scan_overruns_total" + g + " 5", "tembrel_gateway_retries_total" + g + " 0",
           "tembrel_gateway_up" + g + " 1",
           "tembrel_gateway_state{gateway=\"127.0.0.1:10001\",bit=\"LoVolt\"} 1",
           "tembrel_gateway_state{gateway=\"127.0.0.1:10001\",bit=\"Running\"} 1",
           "tembrel_gateway_state{gateway=\"127.0.0.1:10001\",bit=\"OnErr\"} 0",
           "tembrel_gateway_round_trip_seconds{gateway=\"127.0.0.1:10001\",quantile=\"0.5\"} 0.00025",
           "tembrel_gateway_round_trip_seconds{gateway=\"127.0.0.1:10001\",quantile=\"0.99\"} 0.0015",
           "tembrel_gateway_round_trip_max_seconds" + g + " 0.5", "tembrel_subscribers" + g + " 1",
           "tembrel_holders" + g + " 2"})
    EXPECT_THAT(text, HasSubstr("\n" + line + "\n")) << line;
  EXPECT_THAT(text, HasSubstr("# TYPE tembrel_gateway_round_trip_seconds summary"));
  EXPECT_THAT(text, HasSubstr("# TYPE tembrel_gateway_timeouts_total counter"));
  EXPECT_THAT(text, Not(HasSubstr("bit=\"None\"")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 0, true);
  // A HELP line without text would end in a blank right after the metric name, which is what this
  // pattern finds.
  EXPECT_EQ(std::regex_search(text, std::regex("# HELP [a-z_]+ \n")), false) << "every family has a help text";

  // The same statistics are passed again, now with tembrel marked as unreached: they must be left
  // out rather than shown as current.
  const std::string unreached = Exposition(exporter::BuildFamilies(false, statistics, connections));
  EXPECT_THAT(unreached, HasSubstr("\ntembrel_up 0\n"));
  EXPECT_THAT(unreached, Not(HasSubstr("tembrel_gateway_")));
}

// One HTTP GET on loopback; the whole response, or empty.
std::string HttpGet(uint16_t port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Under HTTP/1.0 the server closes the connection after its answer, so the end of the stream
    // marks the end of the response and no length has to be parsed.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      // One end time covers the whole response, so a server that sends a byte now and then cannot
      // stretch the wait.
      const auto end = std::chrono::steady_clock::now() + kDeadline;
      char buffer[8192];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Poll gets just the time that is left. When it runs out, the loop ends with whatever has
        // arrived.
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        response.append(buffer, size_t(got));
      }
    }
  }
  close(fd);
  return response;
}

std::string Body(const std::string& response) {
  // The first empty line separates headers from body. Without one the result is empty, which
  // Sample then reports as -1.
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// A port free on 127.0.0.1 a moment ago, for programs that want one named.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname tells
  // which. Closing the socket releases it again, and another program could take it before the
  // caller's does.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

// The value of the one sample line that starts with series, or -1.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  // The blank after the series name makes it match in full, so a longer name with the same
  // beginning is passed over. Lines starting with # never match a metric name.
  while (std::getline(lines, line))
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}

// Member order matters: bus_ is built from the address of server_, so server_ has to come first.
// Destruction runs in reverse, which releases the exporter before the bus connection, the server
// and the simulator.
class ExporterOnBus : public ::testing::Test {
 protected:
  // The exporter on a free port of 127.0.0.1; false when it printed no port.
  bool StartExporter(const ChildProcess::Env& env) {
    // Port 0 leaves the choice to the kernel, so tests can run side by side. The program prints
    // the port it got as its first line.
    exporter_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{EXPORTER_BIN, "--listen", "127.0.0.1:0", "--bus", "session"}, env);
    const std::string line = exporter_->ReadLine(kDeadline).value_or("");
    std::smatch m;
    // The whole line has to match. Otherwise port_ keeps its old value and the caller's
    // ASSERT_TRUE stops the test.
    if (!std::regex_match(line, m, std::regex("listening on port (\\d+)"))) return false;
    port_ = uint16_t(std::stoul(m[1]));
    return port_ != 0;
  }
  // Points the exporter at the private bus, which it then uses as its session bus.
  ChildProcess::Env BusEnv() const { return {{"DBUS_SESSION_BUS_ADDRESS", server_.Address()}}; }
  std::string Metrics() { return Body(HttpGet(port_, "/metrics")); }
  std::string Series(const std::string& name) const { return name + "{gateway=\"" + sim_->Address() + "\"}"; }

  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim(RunningGateway(64));
  TembrelOnBus server_;
  std::shared_ptr<sdbus::IConnection> bus_ = client::ConnectToTembrelBus(server_.Address());
  std::unique_ptr<ChildProcess> exporter_;
  uint16_t port_ = 0;
  TempDir dir_{"tembrel-exporter-test"};
};

// Follows one gateway through a normal read, a dropped answer and a subscription, scraping after
// each step, then hands the page to promtool and stops the exporter.
TEST_F(ExporterOnBus, TheCountersAreWhatTheSimulatorReceivedAndPassPromtool) {
  ASSERT_TRUE(StartExporter(BusEnv()));
  client::Gateway gateway(bus_, {.address = sim_->Address(), .allocation = "1", .timeoutMs = 200});
  gateway.Read();
  std::string text = Metrics();
  EXPECT_EQ(Sample(text, "tembrel_up"), 1) << text;
  // The simulator counts independently of tembrel, so equality shows that no request is missed or
  // counted twice on the way to the page.
  EXPECT_EQ(Sample(text, Series("tembrel_gateway_requests_total")), double(sim_->RequestCount())) << text;
  EXPECT_EQ(Sample(text, Series("tembrel_gateway_timeouts_total")), 0);
  EXPECT_EQ(Sample(text, Series("tembrel_gateway_up")), 1);
  EXPECT_EQ(Sample(text, Series("tembrel_holders")), 1);
  EXPECT_EQ(Sample(text, "tembrel_gateway_state{gateway=\"" + sim_->Address() + "\",bit=\"Running\"}"), 1);
  EXPECT_GT(Sample(text, "tembrel_gateway_round_trip_seconds{gateway=\"" + sim_->Address() + "\",quantile=\"0.99\"}"),
            0);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(text, "process_open_fds"), 0);

  // A dropped answer is a time-out and a repeat.
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1));
  // This read meets the dropped answer, waits out the 200 ms time-out and repeats the request,
  // which raises both the time-out and the retry counter to 1.
  gateway.Read();
  text = Metrics();
  EXPECT_EQ(Sample(text, Series("tembrel_gateway_timeouts_total")), 1) << text;
  EXPECT_EQ(Sample(text, Series("tembrel_gateway_retries_total")), 1) << text;
  EXPECT_EQ(Sample(text, Series("tembrel_gateway_requests_total")), double(sim_->RequestCount()));

  // Keeping the result in a variable holds it alive until the test ends. The subscriber and scan
  // counts are then polled, as they need not be there at the first scrape.
  const auto subscription = gateway.Subscribe(20, {});
  ASSERT_TRUE(WaitUntil([&] { return Sample(Metrics(), Series("tembrel_subscribers")) == 1; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return Sample(Metrics(), Series("tembrel_gateway_scans_total")) > 2; }, kDeadline));

  // The temporary stream is destroyed at the end of the statement, which closes and flushes the
  // file before promtool opens it.
  std::ofstream(dir_.File("exposition")) << Metrics();
  // The shell receives the file name as $0, so the path needs no quoting inside the script. Error
  // output joins standard output, so a single read sees any complaint.
  ChildProcess promtool({"/bin/sh", "-c", "promtool check metrics < \"$0\" 2>&1", dir_.File("exposition")});
  EXPECT_EQ(promtool.ReadRest(kDeadline), "") << "promtool's lint";
  EXPECT_EQ(promtool.WaitExit(kDeadline), 0);
  EXPECT_TRUE(exporter_->Terminate());
  // Exit code 0 shows that the exporter handles the request to stop and leaves in order, not
  // killed by a signal.
  EXPECT_EQ(exporter_->WaitExit(kDeadline), 0);
}

// Scraping must observe without side effects: were the exporter's call to start tembrel over the
// bus, a monitored but unused machine would have it running all the time.
TEST_F(ExporterOnBus, AnIdleTembrelIsNotStartedByAScrape) {
  ASSERT_FALSE(server_.ServerRunning());
  ASSERT_TRUE(StartExporter(BusEnv()));
  EXPECT_EQ(Sample(Metrics(), "tembrel_up"), 0);
  // The second scrape would show 1 if the first had started the server.
  EXPECT_EQ(Sample(Metrics(), "tembrel_up"), 0);
  EXPECT_FALSE(server_.ServerRunning()) << "a scrape activated tembrel";
  // Making a client Gateway does start tembrel, and the same exporter process sees it at the next
  // scrape without a restart.
  client::Gateway gateway(bus_, {.address = sim_->Address(), .allocation = "1", .timeoutMs = 200});
  EXPECT_EQ(Sample(Metrics(), "tembrel_up"), 1);
}

TEST_F(ExporterOnBus, TembrelOutOfReachIsTembrelUpZeroAndABadCommandLineExitsTwo) {
  // The socket path lies in the test's own directory and no bus listens there. The exporter still
  // has to start and print its port.
  ASSERT_TRUE(StartExporter({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.File("no-bus")}}));
  const std::string response = HttpGet(port_, "/metrics");
  // Being out of reach is reported as a value in a normal answer, so the scrape itself succeeds.
  EXPECT_THAT(response, HasSubstr(" 200 "));
  EXPECT_EQ(Sample(Body(response), "tembrel_up"), 0) << response;

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:70000"}, {"--bus", "both"}, {"--frobnicate"}}) {
    // The lambda builds the argument list in place. The exporter's path becomes $0 and the row's
    // arguments become $@. With exec the exporter replaces the shell, so the exit code read below
    // is its own.
    ChildProcess bad([&] {
      std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", EXPORTER_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }());
    EXPECT_THAT(bad.ReadRest(kDeadline), HasSubstr("tembrel-exporter: ")) << args.back();
    EXPECT_EQ(bad.WaitExit(kDeadline), 2) << args.back();
  }
  // The port already taken.
  ChildProcess taken({EXPORTER_BIN, "--listen", "127.0.0.1:" + std::to_string(port_)});
  // The exporter started above still holds port_. The command line is valid here, so the failure
  // to listen gives 1, distinct from the 2 of a usage error.
  EXPECT_EQ(taken.WaitExit(kDeadline), 1);
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  // Reading the bytes as unsigned keeps values above 127 valid for isalnum and two digits long in
  // hex.
  for (const unsigned char c : text) {
    // Letters, digits, underscore and dot stay as they are and the rest becomes a percent sign
    // with two hex digits: { turns into %7B. Queries contain braces, quotes and equals signs,
    // which could not stand raw in the request line.
    if (std::isalnum(c) || c == '_' || c == '.') {
      out += char(c);
    } else {
      // Room for the percent sign, two digits and the closing zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST_F(ExporterOnBus, ARealPrometheusScrapesTheSeries) {
  if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "Debian's prometheus is not installed";
  ASSERT_TRUE(StartExporter(BusEnv()));
  client::Gateway gateway(bus_, {.address = sim_->Address(), .allocation = "1", .timeoutMs = 200});
  // Subscribing before Prometheus starts means its first scrape can already find one subscriber.
  const auto subscription = gateway.Subscribe(20, {});

  // Prometheus is given its port on the command line, and the queries below need to know it, so
  // one is picked beforehand.
  const uint16_t web = FreePort();
  std::ofstream(dir_.File("prometheus.yml")) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                "scrape_configs:\n  - job_name: tembrel\n    static_configs:\n"
                                                "      - targets: ['127.0.0.1:"
                                             << port_ << "']\n";
  ChildProcess prometheus({"/usr/bin/prometheus", "--config.file=" + dir_.File("prometheus.yml"),
                           "--storage.tsdb.path=" + dir_.File("data"),
                           "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=error"});
  ASSERT_TRUE(prometheus.Started()) << prometheus.Error();

  const auto Query = [&](const std::string& q) {
    const std::string body = Body(HttpGet(web, "/api/v1/query?query=" + UrlEncode(q)));
    // With exceptions turned off, a body that is no JSON gives a discarded value, returned here as
    // null. That is the normal case while Prometheus is still starting and HttpGet returns
    // nothing.
    const Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json() : j;
  };
  Json found;
  const std::string requests = "tembrel_gateway_requests_total{gateway=\"" + sim_->Address() + "\"}";
  ASSERT_TRUE(WaitUntil(
      [&] {
        found = Query(requests);
        // The order of the tests matters: value() throws on anything but an object, and the data
        // is looked at only once the status is success. An empty result means no scrape is stored
        // yet, so the wait goes on.
        return found.is_object() && found.value("status", "") == "success" && found["data"]["result"].size() == 1;
      },
      std::chrono::seconds(60)))
      << found.dump();
  EXPECT_EQ(found["data"]["result"][0]["metric"]["job"], "tembrel");
  // The API gives a sample as a pair of time and value, with the value as a string, hence the
  // conversion here and the comparison with "1" below.
  EXPECT_GT(std::stod(found["data"]["result"][0]["value"][1].get<std::string>()), 0);
  // Prometheus writes the up series itself for each target it scrapes, while the other three come
  // from the exporter's page. All four must be a single series with the value 1.
  for (const std::string& q :
       {std::string("up{job=\"tembrel\"}"), std::string("tembrel_up"),
        "tembrel_gateway_state{bit=\"Running\",gateway=\"" + sim_->Address() + "\"}",
        "tembrel_subscribers{gateway=\"" + sim_->Address() + "\"}"}) {
    const Json j = Query(q);
    ASSERT_EQ(j["data"]["result"].size(), 1u) << q << ": " << j.dump();
    EXPECT_EQ(j["data"]["result"][0]["value"][1], "1") << q;
  }
  const Json quantiles = Query("tembrel_gateway_round_trip_seconds");
  // One series for the 0.5 quantile and one for 0.99, both for the single gateway.
  EXPECT_EQ(quantiles["data"]["result"].size(), 2u) << quantiles.dump();
  EXPECT_TRUE(prometheus.Terminate());
  // Checks that Prometheus ends within the deadline, whatever its exit code.
  EXPECT_TRUE(prometheus.WaitExit(kDeadline).has_value());
}

}  // namespace
}  // namespace tembrel::test
