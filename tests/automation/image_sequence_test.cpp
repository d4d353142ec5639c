// What a gap in the signals' sequences means. Every refresh advances the
// sequence, another caller's Read among them, so a subscriber that lost
// nothing sees gaps too; what tells it a dropped InputsChanged is `changed`,
// which is always against the previous scan: the inputs it last received
// XOR the new ones differ from `changed` exactly when it missed a change.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "image_fixture.h"
#include "loopback_sim.h"

namespace tembrel::test {
namespace {

Bytes Xor(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out[i] = uint8_t(a[i] ^ b[i]);
  return out;
}

// Consecutive InputsChanged after the first: gaps in the sequence, and pairs
// where the inputs received before XOR these differ from `changed`.
struct Pairs {
  int gaps = 0;
  int missed = 0;          // the XOR rule says a change was missed
  int missedInStep = 0;    // ... where the sequence had no gap (never right)
};
Pairs Judge(const std::vector<Received>& got) {
  Pairs p;
  for (size_t i = 1; i < got.size(); ++i) {
    const bool gap = got[i].sequence > got[i - 1].sequence + 1;
    const bool missed = Xor(got[i - 1].inputs, got[i].inputs) != got[i].changed;
    p.gaps += gap;
    p.missed += missed;
    p.missedInStep += missed && !gap;
  }
  return p;
}

// A subscriber whose connection is left unread until Drain.
class Stalled {
 public:
  Stalled(const std::string& address, const std::string& gateway)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    sdbus::ObjectPath server;
    sdbus::createProxy(*connection_, kBusName, kServerClass)
        ->callMethod("CreateInstance")
        .onInterface(kFactory)
        .storeResultsTo(server);
    std::string allocation;
    sdbus::ObjectPath comm;
    sdbus::createProxy(*connection_, kBusName, server)
        ->callMethod("OpenComm")
        .onInterface(kIServer)
        .withArguments(gateway, std::string("1"), int32_t(500))
        .storeResultsTo(allocation, comm);
    image_ = sdbus::createProxy(*connection_, kBusName, comm);
    image_->registerSignalHandler(kImage, "InputsChanged", [this](sdbus::Signal& s) {
      Received r;
      s >> r.sequence >> r.timestampNs >> r.inputs >> r.changed;
      got_.push_back(std::move(r));
    });
    image_->finishRegistration();
    image_->callMethod("Subscribe").onInterface(kImage).withArguments(uint32_t(5));
  }
  std::vector<Received> Drain(std::chrono::milliseconds window) {
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      if (connection_->processPendingRequest()) continue;
      const auto data = connection_->getEventLoopPollData();
      pollfd fd{data.fd, short(data.events), 0};
      poll(&fd, 1, 10);
    }
    return got_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> image_;
  std::vector<Received> got_;  // the draining thread's
};

TEST(ImageSequence, AnotherCallersReadsMakeGapsThatChangedTellsFromADroppedSignal) {
  TembrelOnBus bus;
  sim::SimConfig config;
  config.points = 64;
  config.running = true;
  config.state = 0x20;
  config.pattern = sim::InputPattern::kCounter;  // new inputs at every ReadIo, a scan's or a Read's
  auto sim = StartLoopbackSim(config);

  Client reader(bus.Address());
  Reply opened = reader.OpenComm(reader.Create(kServerClass), sim->Address(), "1");
  ASSERT_TRUE(opened.ok) << opened;
  const std::string comm = Client::CommOf(opened);
  SignalLog log(reader, comm);
  ASSERT_TRUE(reader.Call(comm, kImage, "Subscribe", Period(5)).ok);
  Stalled stalled(bus.Address(), sim->Address());

  // Another holder refreshes the same gateway between the scans.
  Client other(bus.Address());
  Reply shared = other.OpenComm(other.Create(kServerClass), sim->Address(), "1");
  ASSERT_TRUE(shared.ok) << shared;
  ASSERT_EQ(Client::CommOf(shared), comm);
  std::atomic<bool> reading = true;
  std::atomic<int> reads = 0;
  std::thread refresher([&] {
    while (reading)
      if (other.Call(comm, kImage, "Read").ok) ++reads;
  });
  const bool enough = WaitUntil([&] { return log.Count("InputsChanged") > 300 && reads > 50; }, kDeadline);
  reading = false;
  refresher.join();
  ASSERT_TRUE(enough);

  // The reader lost nothing: gaps, but `changed` always matches.
  const auto got = log.Of("InputsChanged");
  const Pairs seen = Judge(got);
  EXPECT_GT(seen.gaps, 0) << "the other caller's reads advance the sequence";
  EXPECT_EQ(seen.missed, 0);

  // The stalled one lost signals past its window: `changed` says so.
  const Pairs stalledSeen = Judge(stalled.Drain(std::chrono::milliseconds(300)));
  EXPECT_GT(stalledSeen.missed, 0);
  EXPECT_EQ(stalledSeen.missedInStep, 0);
}

}  // namespace
}  // namespace tembrel::test
