// Who receives the image signals, and what a subscriber that stops reading
// costs: the service's bus policy keeps the signals from eavesdroppers and
// from other users; a stalled subscriber loses signals (a sequence gap) while
// the scan and another subscriber go on.
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_fixture.h"
#include "image_subscriptions.h"
#include "service_policy_bus.h"
#include "tembrel_sandbox.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

const std::string kBusText = contract::kBusName;

using std::chrono::milliseconds;

sim::SimConfig Counting() {
  sim::SimConfig config;
  config.points = 64;
  config.running = true;
  config.state = 0x20;
  config.pattern = sim::InputPattern::kCounter;  // new inputs at every scan
  return config;
}

// Subscribes a client at 5 ms and waits for its first signal.
struct Subscribed {
  Subscribed(const std::string& address, const std::string& gateway)
      : client(address), server(client.Create(kServerClass)) {
    Reply r = client.OpenComm(server, gateway, "1");
    EXPECT_TRUE(r.ok) << r;
    comm = Client::CommOf(r);
    log = std::make_unique<SignalLog>(client, comm);
    EXPECT_TRUE(client.Call(comm, kImage, "Subscribe", Period(5)).ok);
    EXPECT_TRUE(log->WaitFor("InputsChanged"));
  }
  // Waits until n more InputsChanged have arrived.
  bool More(std::size_t n) {
    const std::size_t target = log->Count("InputsChanged") + n;
    return WaitUntil([&] { return log->Count("InputsChanged") >= target; }, kDeadline);
  }
  Client client;
  std::string server, comm;
  std::unique_ptr<SignalLog> log;
};

// Runs the eavesdropper for a window while the subscriber keeps receiving;
// gives how many image signals it overheard (-1 when it failed).
int Overheard(const std::string& address, Subscribed& subscriber, const std::string& uid = {}) {
  std::vector<std::string> args = {EAVESDROPPER_BIN, address, "400"};
  if (!uid.empty()) args.push_back(uid);
  ChildProcess spy(args, {}, {}, false);
  const auto ready = spy.ReadLine(kDeadline);
  EXPECT_EQ(ready.value_or("(nothing)"), "ready");
  EXPECT_TRUE(subscriber.More(20)) << "the subscriber itself keeps receiving";
  const auto result = spy.ReadLine(kDeadline);
  spy.WaitExit(kDeadline);
  int n = -1;
  if (!result || std::sscanf(result->c_str(), "signals=%d", &n) != 1) ADD_FAILURE() << result.value_or("(nothing)");
  return n;
}

TEST(ImageSignals, AnEavesdropperOverhearsThemWhereNoPolicyForbidsIt) {
  // The control for the test below: on a bus that allows eavesdropping the
  // helper does overhear, so a zero there means the policy worked.
  TembrelOnBus bus;
  auto sim = StartLoopbackSim(Counting());
  Subscribed subscriber(bus.Address(), sim->Address());
  EXPECT_GT(Overheard(bus.Address(), subscriber), 0);
}

TEST(ImageSignals, TheServicePolicyKeepsThemFromEveryoneButTheirSubscriber) {
  Sandbox box;
  ASSERT_EQ(box.Run({"-Service"}).exitCode, 0);
  const std::unique_ptr<PrivateBus> policyBus = ServicePolicyBus(box);
  PrivateBus& bus = *policyBus;
  auto server = box.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}});
  BusClient watcher(bus.Address());
  ASSERT_TRUE(WaitUntil([&] { return watcher.HasOwner(kBusName); }, kDeadline)) << server->ReadRest(milliseconds(100));

  auto sim = StartLoopbackSim(Counting());
  Subscribed subscriber(bus.Address(), sim->Address());
  EXPECT_EQ(Overheard(bus.Address(), subscriber), 0) << "root eavesdropping";
  EXPECT_EQ(Overheard(bus.Address(), subscriber, "65534"), 0) << "another user eavesdropping";
  // Each sequence seen once, in order: the subscriber itself lost nothing.
  const auto got = subscriber.log->Of("InputsChanged");
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, got[i - 1].sequence + 1);
}

// A subscriber on a connection that nobody reads: it subscribes, then its
// socket is left alone.
class Stalled {
 public:
  Stalled(const std::string& address, const std::string& gateway)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    auto factory = sdbus::createProxy(*connection_, kBusName, kServerClass);
    sdbus::ObjectPath server;
    factory->callMethod("CreateInstance").onInterface(kFactory).storeResultsTo(server);
    auto serverProxy = sdbus::createProxy(*connection_, kBusName, server);
    std::string allocation;
    sdbus::ObjectPath comm;
    serverProxy->callMethod("OpenComm")
        .onInterface(kIServer)
        .withArguments(gateway, std::string("1"), int32_t(500))
        .storeResultsTo(allocation, comm);
    image_ = sdbus::createProxy(*connection_, kBusName, comm);
    image_->registerSignalHandler(kImage, "InputsChanged", [this](sdbus::Signal& s) {
      uint64_t sequence = 0;
      s >> sequence;
      sequences_.push_back(sequence);
    });
    image_->finishRegistration();
    image_->callMethod("Subscribe").onInterface(kImage).withArguments(uint32_t(5));
  }
  // Reads what waits on the socket, and what comes for a while after.
  std::vector<uint64_t> Drain(milliseconds window) {
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      if (connection_->processPendingRequest()) continue;
      const auto data = connection_->getEventLoopPollData();
      pollfd fd{data.fd, short(data.events), 0};
      poll(&fd, 1, 10);
    }
    return sequences_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> image_;
  std::vector<uint64_t> sequences_;  // touched only by the thread that drains
};

TEST(ImageSignals, ASubscriberThatStopsReadingLosesSignalsAndStallsNothing) {
  TembrelOnBus bus;
  auto sim = StartLoopbackSim(Counting());
  Subscribed reader(bus.Address(), sim->Address());
  Stalled stalled(bus.Address(), sim->Address());
  const std::size_t start = reader.log->Count("InputsChanged");
  const pid_t server = bus.ServerPid();
  auto rss = [server] {
    std::ifstream status("/proc/" + std::to_string(server) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return line;
    return std::string("VmRSS: ?");
  };
  const std::string rssBefore = rss();

  // Ten seconds at 5 ms with new inputs at every scan; the reader notes the
  // delay from each scan to its arrival.
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the stall itself, not a wait for something
  const auto during = reader.log->Of("InputsChanged");
  const uint64_t lastDuring = during.back().sequence;
  std::printf("reader: %zu signals in the stall; server %s before, %s after\n", during.size() - start,
              rssBefore.c_str(), rss().c_str());
  std::vector<int64_t> delays;
  for (std::size_t i = start; i < during.size(); ++i)
    delays.push_back(int64_t(during[i].receivedNs) - int64_t(during[i].timestampNs));
  std::sort(delays.begin(), delays.end());
  std::printf("reader: scan to arrival p50 %.3f ms, p99 %.3f ms\n", double(delays[delays.size() / 2]) / 1e6,
              double(delays[delays.size() * 99 / 100]) / 1e6);
  EXPECT_GT(during.size() - start, 500u) << "the scan went on";
  for (std::size_t i = start + 1; i < during.size(); ++i)
    ASSERT_EQ(during[i].sequence, during[i - 1].sequence + 1) << "the reader lost a signal";

  // The stalled one: what the bus kept for it is bounded by its window, and
  // once it reads again it sees a gap and then new signals.
  const auto seen = stalled.Drain(milliseconds(300));
  const auto inStall = std::count_if(seen.begin(), seen.end(), [&](uint64_t s) { return s <= lastDuring; });
  EXPECT_LE(uint64_t(inStall), ImageSubscriptions::kWindow + 1);
  bool gap = false;
  for (std::size_t i = 1; i < seen.size(); ++i) gap = gap || seen[i] > seen[i - 1] + 1;
  EXPECT_TRUE(gap) << "a stalled subscriber sees a gap in the sequence";
  EXPECT_GT(seen.back(), lastDuring) << "and gets signals again once it reads";
  EXPECT_TRUE(reader.More(10));
}

TEST(ImageSignals, SubscribersComingAndGoingWhileSignalsFlow) {
  // Each subscriber gets past its first flow-control ping, then goes (by
  // Release or by leaving the bus) while signals and pings are under way.
  TembrelOnBus bus;
  auto sim = StartLoopbackSim(Counting());
  Client holder(bus.Address());
  Reply opened = holder.OpenComm(holder.Create(kServerClass), sim->Address(), "1");
  ASSERT_TRUE(opened.ok) << opened;
  const std::string comm = Client::CommOf(opened);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto client = std::make_unique<Client>(bus.Address());
    ASSERT_TRUE(client->OpenComm(client->Create(kServerClass), sim->Address(), "1").ok);  // a reply goes before its client
    SignalLog log(*client, comm);
    ASSERT_TRUE(client->Call(comm, kImage, "Subscribe", Period(1)).ok);
    ASSERT_TRUE(WaitUntil([&] { return log.Count("InputsChanged") > ImageSubscriptions::kPingEvery + 4; }, kDeadline));
    if (round % 2)
      EXPECT_EQ(client->Release(comm).Get<uint32_t>(), 0u);
    else
      client.reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return Info(holder, comm).subscribers == 0; }, kDeadline));
  EXPECT_EQ(Info(holder, comm).holders, 1u);
}

}  // namespace
}  // namespace tembrel::test
