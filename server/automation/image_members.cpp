// The image interface's members that need more than their VekIoComm (Read,
// Write and Exchange run on it directly): Info, Subscribe, Unsubscribe and
// OpenImage, on the object's worker; they translate the call for the
// object's scanner. And the Manager's ListConnections at the service's root.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "automation_server_impl.h"
#include "member_handlers.h"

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

// Each live connection's link-health counters, from the link's and the
// scanner's own counts: no exchange, nothing waits for a gateway.
void AutomationServer::Impl::OnListStatistics(sdbus::MethodCall& call) {
  using Row = sdbus::Struct<std::string, std::map<std::string, uint64_t>>;
  std::vector<InstancePtr> live;
  {
    std::lock_guard lock(table_.Mutex());
    for (const auto& [path, inst] : table_.Instances())
      if (inst->comm && inst->live) live.push_back(inst);
  }
  std::vector<Row> rows;
  for (const InstancePtr& inst : live) {
    ConnectionInfo info = inst->comm->Info();
    if (info.address.empty()) continue;  // not opened
    const LinkCounters::Snapshot link = inst->comm->Counters();
    const GatewayScanner::Counts scans = inst->scanner->Read();
    std::map<std::string, uint64_t> values = {
        {"requests", link.requests},        {"timeouts", link.timeouts},
        {"rejected", link.rejected},        {"late", link.late},
        {"retries", link.retries},          {"recoveries", link.recoveries},
        {"scans", scans.scans},             {"scan_failures", scans.scanFailures},
        {"scan_overruns", scans.scanOverruns}, {"signals_dropped", scans.signalsDropped},
        {"safe_trips", scans.safeTrips},    {"state", uint64_t(uint32_t(info.state))},
        {"up", info.up ? 1u : 0u},          {"rtt_p50_us", link.rttP50Us},
        {"rtt_p99_us", link.rttP99Us},      {"rtt_max_us", link.rttMaxUs},
    };
    rows.push_back(Row(std::move(info.address), std::move(values)));
  }
  auto reply = call.createReply();
  reply << rows;
  SendReply(reply);
}

}  // namespace tembrel
