/*
 * Carries out the subcommands of tembrelctl, each a function that works through a GatewaySession
 * and hands its result to Output as plain text and JSON. RunCommand looks the function up by name
 * and gives it a session that lives as long as the command. A command opens the server first,
 * then, if it needs one, the gateway, and only then talks to it. Those that stay run a BusLoop,
 * built before the server is opened, and map its outcome to an exit code or a CtlError.
 */
#include "commands.h"

#include <chrono>
#include <map>

#include "bus_loop.h"
#include "change_watcher.h"
#include "gateway_session.h"
#include "point_field.h"
#include "safety_commands.h"
#include "state_text.h"
#include "statistics_table.h"
#include "tembrel_names.h"

namespace tembrel::ctl {

namespace {

using client::CommObject;

// Wall-clock time since the epoch, as event times need; deadlines here use steady_clock instead,
// which setting the clock does not move.
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Releasing the last reference makes the server tell the gateway Stop.
void WarnIfLastHolder(GatewaySession& session, const Output& out, const std::string& what) {
  // A count of 1 is this command's own reference, which goes when the command ends. It is only a
  // warning: the command still succeeds.
  if (session.Info().holders == 1)
    out.Warning("this was the only reference to the gateway: on its release the server tells the gateway Stop, so " +
                what + "; keep a reference with 'tembrelctl hold' meanwhile");
}

// A watch or hold whose bus or server went away ends with exit code 3.
void EndUnlessServed(const GatewaySession& s, BusLoop::Outcome outcome) {
  // Checked first, since once the bus is gone nothing more can be learnt of the server.
  if (outcome == BusLoop::Outcome::kBusGone) throw CtlError(kExitNoService, "the bus connection ended");
  if (s.ServerGone()) throw CtlError(kExitNoService, std::string(contract::kBusName) + " left the bus");
}

int Info(GatewaySession& s, const CtlOptions&, const Output& out) {
  s.OpenServer();
  const std::string version = s.Version();
  s.OpenGateway();
  const ConnectionInfo info = s.Info();
  const int32_t state = s.State();
  const std::string plain = "version=" + version + "\naddress=" + info.address + "\nio_count=" +
                            std::to_string(info.ioCount) + "\nallocation=" + info.allocation +
                            "\nstate=" + StateText(state) + "\nholders=" + std::to_string(info.holders) +
                            "\nsubscribers=" + std::to_string(info.subscribers);
  out.Result(plain, {{"version", version},
                     {"address", info.address},
                     {"io_count", info.ioCount},
                     {"allocation", info.allocation},
                     {"state", state},
                     {"state_names", StateNames(state)},
                     {"holders", info.holders},
                     {"subscribers", info.subscribers},
                     {"sequence", info.sequence}});
  return kExitOk;
}

int Status(GatewaySession& s, const CtlOptions&, const Output& out) {
  s.OpenServer();
  s.OpenGateway();
  const int32_t state = s.State();
  out.Result("state=" + StateText(state), {{"state", state}, {"state_names", StateNames(state)}});
  return kExitOk;
}

int Get(GatewaySession& s, const CtlOptions& o, const Output& out) {
  // The arguments are parsed before the server is opened; whether they fit can only be checked
  // once the gateway has told its point count.
  const std::vector<PointField> fields = ParsePointFields(o.points);
  s.OpenServer();
  s.OpenGateway();
  CheckFieldsFit(fields, s.Info().ioCount);
  // One Read serves all the fields, so their values belong to the same image and sequence number.
  const auto [sequence, state, inputs] = s.Comm([](const CommObject& c) { return c.Read(); });
  std::string plain;
  Json points = Json::object();
  for (const PointField& f : fields) {
    const uint32_t value = FieldValue(inputs, f);
    if (!plain.empty()) plain += ' ';
    if (o.numeric) {
      plain += std::to_string(value);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", value);
      // A single point shows as 0 or 1, a wider field in hex: a value of 10 is printed as 0xa, or
      // as plain 10 with the numeric option.
      plain += f.Text() + '=' + (f.count == 1 ? std::to_string(value) : std::string(hex));
    }
    // Keyed by the field's text, so a field asked for twice appears once in the JSON but twice in
    // the plain line.
    points[f.Text()] = value;
  }
  out.Result(plain, {{"sequence", sequence}, {"state", state}, {"points", points}});
  return kExitOk;
}

int Set(GatewaySession& s, const CtlOptions& o, const Output& out) {
  const std::vector<PointAssignment> assignments = ParseAssignments(o.assignments);
  std::vector<PointField> fields;
  for (const PointAssignment& a : assignments) fields.push_back(a.field);
  s.OpenServer();
  s.OpenGateway();
  CheckFieldsFit(fields, s.Info().ioCount);
  // All assignments are merged into one image and mask and go out in a single Write, not point by
  // point.
  const ImageWrite w = BuildWrite(assignments);
  const uint64_t sequence = s.Comm([&](const CommObject& c) { return c.Write(w.values, w.mask); });
  WarnIfLastHolder(s, out, "the outputs just written are not kept");
  out.Result("", {{"sequence", sequence}});
  return kExitOk;
}

int Watch(GatewaySession& s, const CtlOptions& o, const Output& out) {
  const std::vector<PointField> fields = o.points.empty() ? std::vector<PointField>() : ParsePointFields(o.points);
  BusLoop loop;  // from here SIGINT and SIGTERM end the watch cleanly
  s.OpenServer();
  s.OpenGateway();
  const uint32_t ioCount = s.Info().ioCount;
  CheckFieldsFit(fields, ioCount);
  // The image and state to compare the first signals with.
  auto [sequence, state, inputs] = s.Comm([](const CommObject& c) { return c.Read(); });
  // A change between the Read above and the subscription is not lost: the next image signalled is
  // compared with the one read here.
  ChangeWatcher watcher(fields, ioCount, std::move(inputs), state);

  uint64_t printed = 0;
  auto lastEvent = std::chrono::steady_clock::now();
  const auto print = [&](const ChangeEvent& e) {
    // One signal can bring several edges, and the loop asks its condition only between messages.
    // With a limit of 2 and five edges in one image, the last three are dropped here.
    if (o.events && printed >= *o.events) return;
    out.Result(e.Line(), e.ToJson());
    ++printed;
    // Only a printed event restarts the idle time; a signal that changes no watched point does
    // not.
    lastEvent = std::chrono::steady_clock::now();
  };
  client::SubscriptionHandlers h;
  h.inputsChanged = [&](const client::InputsChange& c) {
    for (const ChangeEvent& e : watcher.Inputs(c.sequence, c.timestampNs, c.inputs)) print(e);
  };
  h.stateChanged = [&](uint64_t seq, int32_t now) {
    // The state signal brings no time of its own, so the event gets the time of its arrival; input
    // events carry the signal's timestamp.
    if (auto e = watcher.State(seq, NowNs(), now)) print(*e);
  };
  h.scanFailed = [&](uint64_t seq, const std::string& description) {
    ChangeEvent e;
    e.kind = ChangeEvent::Kind::kLost;
    e.timeNs = NowNs();
    e.sequence = seq;
    e.description = description;
    print(e);
  };
  h.scanRestored = [&](uint64_t seq) {
    ChangeEvent e;
    e.kind = ChangeEvent::Kind::kRestored;
    e.timeNs = NowNs();
    e.sequence = seq;
    print(e);
  };
  // Asked for before subscribing, so that a server leaving in between is noticed as well.
  s.WatchServerDeparture();
  // The handlers refer to the locals above, so the subscription is declared after them and is
  // destroyed before them.
  std::unique_ptr<client::Subscription> subscription =
      s.Comm([&](const CommObject& c) { return c.Subscribe(o.periodMs, std::move(h)); });

  const auto outcome = loop.Run(
      s.Bus(), [&] { return (o.events && printed >= *o.events) || s.ServerGone(); },
      [&]() -> BusLoop::Deadline {
        // No idle timeout means no deadline: the loop then waits for as long as it takes.
        if (!o.idleTimeoutS) return std::nullopt;
        return lastEvent + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(*o.idleTimeoutS));
      });
  // Throws when the bus or server is gone, so Unsubscribe below is tried only while there was
  // still someone to answer.
  EndUnlessServed(s, outcome);
  try {
    subscription->Unsubscribe();
  } catch (const client::ClientError&) {
    // Releasing the reference ends the subscription too.
  }
  // Only the idle timeout has its own exit code; a stop signal and a reached event count both end
  // in success.
  return outcome == BusLoop::Outcome::kDeadline ? kExitIdle : kExitOk;
}

int Ids(GatewaySession& s, const CtlOptions& o, const Output& out) {
  s.OpenServer();
  s.OpenGateway();
  // The map is text with one character per ID, '1' for those present: "0101" lists 1 and 3.
  const std::string map =
      s.Comm([&](const CommObject& c) { return o.abnormal ? c.DumpAbnormalId() : c.DumpId(); });
  std::string plain;
  Json ids = Json::array();
  for (size_t i = 0; i < map.size(); ++i)
    if (map[i] == '1') {
      if (!plain.empty()) plain += ' ';
      plain += std::to_string(i);
      ids.push_back(i);
    }
  // An empty line for no IDs, so that 'read' in a script still gets a line.
  if (o.json)
    out.Result("", {{"abnormal", o.abnormal}, {"ids", ids}});
  else
    std::printf("%s\n", plain.c_str());
  return kExitOk;
}

// Serves three command names; whatever is not start or stop is taken as sizing, which holds
// because RunCommand's table sends only those three here. Only start warns about the last
// reference, as its effect would end with it.
int FieldBus(GatewaySession& s, const CtlOptions& o, const Output& out) {
  s.OpenServer();
  s.OpenGateway();
  if (o.command == "start") {
    s.Comm([](const CommObject& c) { c.QelStart(); });
    WarnIfLastHolder(s, out, "the field bus stops again");
  } else if (o.command == "stop") {
    s.Comm([](const CommObject& c) { c.QelStop(); });
  } else {
    s.Comm([](const CommObject& c) { c.ExecuteSizing(); });
  }
  out.Result("", Json::object());
  return kExitOk;
}

int Hold(GatewaySession& s, const CtlOptions&, const Output& out) {
  // Built before the gateway is opened: a SIGINT during the opening stays pending and is taken up
  // by Run, which then ends the hold in the normal way.
  BusLoop loop;
  s.OpenServer();
  s.OpenGateway();
  s.WatchServerDeparture();
  // The open session is what holds the gateway; the loop only waits, without a deadline. Its
  // condition is met only when the server has left, which EndUnlessServed turns into an error.
  const auto outcome = loop.Run(s.Bus(), [&] { return s.ServerGone(); }, [] { return BusLoop::Deadline(); });
  EndUnlessServed(s, outcome);
  out.Result("", Json::object());
  return kExitOk;
}

// Opens the server but no gateway, so listing adds no holder of its own to the counts it shows.
int List(GatewaySession& s, const CtlOptions&, const Output& out) {
  s.OpenServer();
  std::string plain;
  Json list = Json::array();
  for (const ConnectionInfo& c : s.Connections()) {
    if (!plain.empty()) plain += '\n';
    plain += c.address + " holders=" + std::to_string(c.holders) + " subscribers=" + std::to_string(c.subscribers);
    list.push_back({{"address", c.address},
                    {"allocation", c.allocation},
                    {"io_count", c.ioCount},
                    {"holders", c.holders},
                    {"subscribers", c.subscribers},
                    {"sequence", c.sequence}});
  }
  out.Result(plain, {{"connections", list}});
  return kExitOk;
}

std::vector<GatewayCounters> ReadStatistics(GatewaySession& s) {
  std::vector<GatewayCounters> read;
  for (client::ConnectionStatistics& c : s.Statistics()) {
    GatewayCounters& g = read.emplace_back();
    g.address = std::move(c.address);
    for (const client::StatisticsCounter& v : c.values) g.values.emplace(v.name, v.value);
  }
  return read;
}

// Once: the totals. With --watch: the rates over each interval, from the
// second read on, until a signal or -n reports.
int Stats(GatewaySession& s, const CtlOptions& o, const Output& out) {
  if (!o.statsWatchS) {
    s.OpenServer();
    const StatisticsTable table(ReadStatistics(s));
    out.Result(table.Text(), table.ToJson());
    return kExitOk;
  }
  BusLoop loop;
  s.OpenServer();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(*o.statsWatchS));
  // The first read is only the baseline and prints nothing: three reports take four reads.
  std::vector<GatewayCounters> earlier = ReadStatistics(s);
  auto earlierAt = std::chrono::steady_clock::now();
  uint64_t reports = 0;
  while (!o.statsReports || reports < *o.statsReports) {
    // The condition is never met, so the wait ends by deadline, signal or loss of the bus. The
    // deadline counts from the last read, so time spent printing does not lengthen the interval.
    const auto outcome = loop.Run(s.Bus(), [] { return false; }, [&] { return BusLoop::Deadline(earlierAt + interval); });
    if (outcome == BusLoop::Outcome::kStopSignal) break;
    if (outcome == BusLoop::Outcome::kBusGone) throw CtlError(kExitNoService, "the bus connection ended");
    std::vector<GatewayCounters> now = ReadStatistics(s);
    const auto nowAt = std::chrono::steady_clock::now();
    // Uses the time measured between the reads, not the interval asked for: with 1 s asked and a
    // read taking 50 ms, the rates are over about 1.05 s.
    const StatisticsTable rates =
        StatisticsTable::Rates(earlier, now, std::chrono::duration<double>(nowAt - earlierAt).count());
    Json json = rates.ToJson();
    json["time"] = IsoTime(NowNs());
    // A blank line sets off each report but the first.
    out.Result((reports ? "\n" : "") + IsoTime(NowNs()) + '\n' + rates.Text(), json);
    // This read becomes the next baseline, and its time must move with it, or the next rates would
    // cover the wrong span.
    earlier = std::move(now);
    earlierAt = nowAt;
    ++reports;
  }
  return kExitOk;
}

}  // namespace

int RunCommand(const CtlOptions& options, const Output& out) {
  using Command = int (*)(GatewaySession&, const CtlOptions&, const Output&);
  static const std::map<std::string, Command> kCommands = {
      {"info", Info}, {"status", Status},  {"get", Get},        {"set", Set},   {"watch", Watch}, {"ids", Ids},
      {"start", FieldBus}, {"stop", FieldBus}, {"sizing", FieldBus}, {"hold", Hold}, {"list", List},
      {"safety", SafetyCommand}, {"arm", ArmCommand}, {"clear", ClearCommand},
      {"stats", Stats}};
  // Destroyed on return or when a command throws, so references taken by the command do not
  // outlive it.
  GatewaySession session(options);
  // The name must be in the table: at() throws std::out_of_range for any other.
  return kCommands.at(options.command)(session, options, out);
}

}  // namespace tembrel::ctl
