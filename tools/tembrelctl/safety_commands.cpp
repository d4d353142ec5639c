/*
 * Reads, arms and clears the fail-safe of a gateway's outputs, one function per shell command.
 * Each opens the server, then the gateway, and then calls the gateway's CommObject through
 * GatewaySession::Comm. Arming is the long-running one: it stays in a BusLoop and kicks until a
 * signal ends it, while the other two make a single call and return.
 */
#include "safety_commands.h"

#include <algorithm>
#include <chrono>

#include "bus_loop.h"
#include "point_field.h"
#include "tembrel_names.h"

namespace tembrel::ctl {

namespace {

using client::CommObject;
using client::SafetyState;

// Joins the names with a comma only when both bits are set: "latch", "exclusive",
// "latch,exclusive", or "none".
std::string FlagText(uint32_t flags) {
  std::string text;
  if (flags & client::kSafeLatch) text += "latch";
  if (flags & client::kSafeExclusive) text += text.empty() ? "exclusive" : ",exclusive";
  return text.empty() ? "none" : text;
}

// Gives the same fields twice, as key=value lines and as JSON, where flags is an array instead of
// the joined text; a new field has to go into both.
void PrintSafety(const SafetyState& s, const Output& out) {
  const std::string plain = "owner=" + s.owner + "\nlease_ms=" + std::to_string(s.leaseMs) +
                            "\nflags=" + FlagText(s.flags) + "\nremaining_ms=" + std::to_string(s.remainingMs) +
                            "\ntripped=" + (s.tripped ? "yes" : "no") + "\ntrips=" + std::to_string(s.trips) +
                            "\nreason=" + s.reason;
  Json flags = Json::array();
  if (s.flags & client::kSafeLatch) flags.push_back("latch");
  if (s.flags & client::kSafeExclusive) flags.push_back("exclusive");
  out.Result(plain, {{"owner", s.owner},
                     {"lease_ms", s.leaseMs},
                     {"flags", flags},
                     {"remaining_ms", s.remainingMs},
                     {"tripped", s.tripped},
                     {"trips", s.trips},
                     {"reason", s.reason}});
}

}  // namespace

int SafetyCommand(GatewaySession& s, const CtlOptions&, const Output& out) {
  s.OpenServer();
  s.OpenGateway();
  PrintSafety(s.Comm([](const CommObject& c) { return c.Safety(); }), out);
  return kExitOk;
}

// Arms, prints the state, then kicks at a third of the lease until a signal
// asks to stop: then disarms (the outputs stay) and ends. A process that is
// killed or hangs kicks no more, and the outputs go to their safe values.
int ArmCommand(GatewaySession& s, const CtlOptions& o, const Output& out) {
  // Parsed before anything is opened, so a bad assignment ends the command without touching the
  // bus. The check against the gateway's size has to wait until Info() is available.
  const std::vector<PointAssignment> assignments = ParseAssignments(o.assignments);
  std::vector<PointField> fields;
  for (const PointAssignment& a : assignments) fields.push_back(a.field);
  BusLoop loop;  // from here SIGINT and SIGTERM end the command cleanly
  s.OpenServer();
  s.OpenGateway();
  CheckFieldsFit(fields, s.Info().ioCount);
  const ImageWrite safe = BuildWrite(assignments);
  const uint32_t flags = (o.latch ? client::kSafeLatch : 0) | (o.exclusive ? client::kSafeExclusive : 0);
  s.Comm([&](const CommObject& c) { c.Arm(o.leaseMs, safe.values, safe.mask, flags); });
  PrintSafety(s.Comm([](const CommObject& c) { return c.Safety(); }), out);
  if (s.Info().holders == 1)
    out.Warning("this is the only reference to the gateway: when arm ends, the server tells the gateway Stop; "
                "keep a reference with 'tembrelctl hold' meanwhile");
  s.WatchServerDeparture();

  // A lease of 3000 ms is kicked every 1000 ms, leaving room for a late kick. For a lease of 1 or
  // 2 ms the division gives 0, and the minimum of 1 keeps the deadline moving.
  const auto every = std::chrono::milliseconds(std::max<uint32_t>(o.leaseMs / 3, 1));
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    const auto outcome = loop.Run(s.Bus(), [&] { return s.ServerGone(); }, [&] { return BusLoop::Deadline(next); });
    if (outcome == BusLoop::Outcome::kStopSignal) break;
    if (outcome == BusLoop::Outcome::kBusGone) throw CtlError(kExitNoService, "the bus connection ended");
    // Run also returns when its condition holds or the deadline passes; this check tells the two
    // apart before kicking. Both throws skip the Disarm below, so only a stop signal disarms.
    if (s.ServerGone()) throw CtlError(kExitNoService, std::string(contract::kBusName) + " left the bus");
    s.Comm([](const CommObject& c) { c.Kick(); });
    // After a stall (the process stopped), from now on rather than a burst.
    next = std::max(next + every, std::chrono::steady_clock::now());
  }
  s.Comm([](const CommObject& c) { c.Disarm(); });
  return kExitOk;
}

int ClearCommand(GatewaySession& s, const CtlOptions&, const Output& out) {
  s.OpenServer();
  s.OpenGateway();
  s.Comm([](const CommObject& c) { c.Clear(); });
  out.Result("", Json::object());
  return kExitOk;
}

}  // namespace tembrel::ctl
