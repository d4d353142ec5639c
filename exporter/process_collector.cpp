/*
 * Turns the kernel's accounting of this process into families of one sample each. CPU time, memory
 * sizes and start time come from a single read of /proc/self/stat; the descriptor count, its limit
 * and the boot time have sources of their own. If that one read gives no usable line, the result
 * is empty and nothing else is looked up.
 */
#include "process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tembrel::exporter {

namespace {

// The value goes into the member that matches type, because the text output reads the counter or
// the gauge part according to the family's type.
prometheus::MetricFamily Gauge(const std::string& name, const std::string& help, double value,
                               prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily f{name, help, type, {}};
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(m);
  return f;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  // Names starting with a dot are skipped, which leaves out . and .. themselves. With 0, 1 and 2
  // open and the directory on 3, four entries are counted and 3 is returned.
  double n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

double BootTimeS() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> value;
      return value;
    }
    // Drops the rest of the line, so that the next read gets the first word of the following line
    // and not one of this line's numbers.
    stat.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> families;
  // /proc/self/stat: the fields after the command's closing parenthesis.
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last parenthesis is searched for, since the command name may itself contain spaces and
  // parentheses: in "7 (a) b) S 1" the fields start at S.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return families;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return families;
  const double ticks = double(sysconf(_SC_CLK_TCK));
  const double page = double(sysconf(_SC_PAGESIZE));
  // Field n of the line is f[n - 3]. The times are in clock ticks: 250 user and 50 system ticks at
  // 100 a second make 3 seconds.
  const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  families.push_back(Gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpu,
                           prometheus::MetricType::Counter));
  families.push_back(Gauge("process_open_fds", "Number of open file descriptors.", OpenFds()));
  families.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.", double(limit.rlim_cur)));
  families.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", std::stod(f[20])));
  // Unlike the virtual size, which is in bytes already, this field counts pages: 512 pages of
  // 4,096 bytes are 2,097,152.
  families.push_back(
      Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", std::stod(f[21]) * page));
  // The start time is in ticks since boot, so boot time is added: boot at 1,000,000 and 5,000
  // ticks at 100 a second give 1,000,050.
  families.push_back(Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                           BootTimeS() + std::stod(f[19]) / ticks));
  return families;
}

}  // namespace tembrel::exporter
