// The image interface's members that need more than their VekIoComm (Read,
// Write and Exchange run on it directly): Info, Subscribe, Unsubscribe and
// OpenImage, on the object's worker; they translate the call for the
// object's scanner. And the Manager's ListConnections and ListStatistics at
// the service's root.
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "automation_server_impl.h"
#include "member_handlers.h"
#include "raw_message.h"

namespace tembrel {

namespace members {

namespace {

void Deny(MemberError* error) {
  error->Set(error_name::kAccessDenied, "The caller holds no reference to this object.");
}

}  // namespace

int Info(MemberContext& c, std::string* address, std::string* allocation, uint32_t* ioCount, uint32_t* holders,
         uint32_t* subscribers, uint64_t* sequence, MemberError*) {
  ConnectionInfo info = c.inst->comm->Info();
  {
    std::lock_guard lock(c.host.Table().Mutex());
    *holders = uint32_t(c.host.Table().Refs().Holders(c.inst));
  }
  *address = std::move(info.address);
  *allocation = std::move(info.allocation);
  *ioCount = info.ioCount;
  *subscribers = uint32_t(c.inst->scanner->Subscribers());
  *sequence = info.sequence;
  return 0;
}

int Subscribe(MemberContext& c, uint32_t periodMs, MemberError* error) {
  if (!ImageSubscriptions::ValidPeriod(periodMs)) {
    error->text.format("Failed periodMs out of range: %u, allowed %u to %u.", periodMs,
                       ImageSubscriptions::kMinPeriodMs, ImageSubscriptions::kMaxPeriodMs);
    return -1;
  }
  {
    // Under the server's lock: a reference that goes meanwhile ends the
    // subscription after it was made, never before.
    std::lock_guard lock(c.host.Table().Mutex());
    if (!c.host.Table().Refs().Holds(c.caller, c.inst)) {
      Deny(error);
      return -1;
    }
    c.inst->scanner->Subscribe(c.caller, periodMs);
  }
  c.inst->scanner->Schedule();
  return 0;
}

int Unsubscribe(MemberContext& c, MemberError*) {
  c.inst->scanner->EndSubscription(c.caller);  // without a subscription: nothing to end
  c.inst->scanner->Schedule();
  return 0;
}

// Under the server's lock, as a subscription's end is: a caller that leaves
// meanwhile loses its region after it was made, never before. The image and
// the region it may make, and the four descriptors in passing (the copies it
// gets and those the reply holds until it is sent), must fit the room; so it
// sends its reply itself.
int OpenImage(MemberContext& c, MemberError* error) {
  constexpr std::size_t kMade = 2, kPassing = 4;
  ObjectTable& table = c.host.Table();
  int imageFd = -1, outputsFd = -1;
  {
    std::lock_guard lock(table.Mutex());
    if (!table.Refs().Holds(c.caller, c.inst)) {
      Deny(error);
      return -1;
    }
    if (!c.inst->scanner->Subscribed(c.caller)) {
      error->text.assign("Failed OpenImage needs a subscription: Subscribe first.");
      return -1;
    }
    if (table.DescriptorsLocked() + kMade + kPassing > table.DescriptorRoom()) {
      error->text.format("Failed Too many descriptors in use: at most %zu.", table.DescriptorRoom());
      return -1;
    }
    if (c.inst->scanner->OpenImage(c.caller, &imageFd, &outputsFd, &error->text) != 0) return -1;
    table.Passing() += kPassing;
  }
  struct Passed {
    std::atomic<std::size_t>& passing;
    ~Passed() { passing -= kPassing; }
  } passed{table.Passing()};
  sdbus::UnixFd image(imageFd, sdbus::adopt_fd);
  sdbus::UnixFd outputs(outputsFd, sdbus::adopt_fd);
  auto reply = c.call.createReply();
  reply << image << outputs;
  SendReply(reply);
  return kAnswered;
}

}  // namespace members

// ---------------------------------------------------------------------------
// The Manager at the service's root

void AutomationServer::Impl::ExportManager() {
  manager_ = sdbus::createObject(bus_, contract::kRootPath);
  for (const MemberSpec& m : MemberTable()) {
    if (std::strcmp(m.interface, iface::kManager) != 0) continue;
    manager_->registerMethod(m.interface, m.name, m.inSignature, m.inNames, m.outSignature, m.outNames,
                             [this, member = m.member](sdbus::MethodCall call) {
                               Guarded(call, [&] {
                                 if (member == Member::ListStatistics)
                                   OnListStatistics(call);
                                 else
                                   OnListConnections(call);
                               });
                             });
  }
  manager_->finishRegistration();
}

// On the bus thread, from each object's published snapshot: a gateway in the
// middle of an exchange does not hold the list up.
void AutomationServer::Impl::OnListConnections(sdbus::MethodCall& call) {
  using Row = sdbus::Struct<std::string, std::string, uint32_t, uint32_t, uint32_t, uint64_t>;
  std::vector<Row> rows;
  {
    std::lock_guard lock(table_.Mutex());
    for (const auto& [path, inst] : table_.Instances()) {
      if (!inst->comm || !inst->live) continue;
      ConnectionInfo info = inst->comm->Info();
      if (info.address.empty()) continue;  // not opened
      rows.push_back(Row(std::move(info.address), std::move(info.allocation), info.ioCount,
                         uint32_t(table_.Refs().Holders(inst)), uint32_t(inst->scanner->Subscribers()),
                         info.sequence));
    }
  }
  auto reply = call.createReply();
  reply << rows;
  SendReply(reply);
}

namespace {

// ListStatistics' dictionary keys, in the order every row carries them.
constexpr const char* kStatisticsNames[] = {
    // the link's
    "requests", "timeouts", "rejected", "late", "retries", "recoveries",
    // the scanner's
    "scans", "scan_failures", "scan_overruns", "signals_dropped", "safe_trips",
    // the gateway's, then the link's round trips
    "state", "up", "rtt_p50_us", "rtt_p99_us", "rtt_max_us",
};
constexpr std::size_t kStatisticsCount = std::size(kStatisticsNames);

void Appended(int r) {
  if (r < 0) throw sdbus::createError(-r, "Failed to serialize the statistics");
}

// One (sa{st}) with sd-bus directly: sdbus-c++ would want a std::map of
// std::string per row.
void AppendStatisticsRow(sd_bus_message* m, const char* address, const uint64_t (&values)[kStatisticsCount]) {
  Appended(sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "sa{st}"));
  Appended(sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, address));
  Appended(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{st}"));
  for (std::size_t i = 0; i < kStatisticsCount; ++i) {
    Appended(sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "st"));
    Appended(sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, kStatisticsNames[i]));
    Appended(sd_bus_message_append_basic(m, SD_BUS_TYPE_UINT64, &values[i]));
    Appended(sd_bus_message_close_container(m));
  }
  Appended(sd_bus_message_close_container(m));
  Appended(sd_bus_message_close_container(m));
}

}  // namespace

// Each live connection's link-health counters, from the link's and the
// scanner's own counts: no exchange, nothing waits for a gateway. The table's
// lock is held only to list the live objects; each row is appended as read.
void AutomationServer::Impl::OnListStatistics(sdbus::MethodCall& call) {
  std::vector<InstancePtr> live;
  {
    std::lock_guard lock(table_.Mutex());
    live.reserve(table_.Instances().size());
    for (const auto& [path, inst] : table_.Instances())
      if (inst->comm && inst->live) live.push_back(inst);
  }
  auto reply = call.createReply();
  sd_bus_message* m = detail::MessageAccess::Raw(reply);
  Appended(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(sa{st})"));
  for (const InstancePtr& inst : live) {
    const ConnectionInfo info = inst->comm->Info();
    if (info.address.empty()) continue;  // not opened
    const LinkCounters::Snapshot link = inst->comm->Counters();
    const GatewayScanner::Counts scans = inst->scanner->Read();
    const uint64_t values[kStatisticsCount] = {
        link.requests, link.timeouts, link.rejected, link.late, link.retries, link.recoveries,
        scans.scans, scans.scanFailures, scans.scanOverruns, scans.signalsDropped, scans.safeTrips,
        uint64_t(uint32_t(info.state)), info.up ? 1u : 0u, link.rttP50Us, link.rttP99Us, link.rttMaxUs,
    };
    AppendStatisticsRow(m, info.address.c_str(), values);
  }
  Appended(sd_bus_message_close_container(m));
  SendReply(reply);
}

}  // namespace tembrel
