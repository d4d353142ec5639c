// The image interface with the real tembrel on a private bus against the
// simulator: each member's exchanges, the merge, sequences, subscriptions
// and their signals, the end of a subscription each way, a silent gateway,
// hostile arguments, and the server-wide list.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "gateway_commands.h"
#include "image_fixture.h"

namespace tembrel::test {
namespace {

using std::chrono::milliseconds;

// Calls the image interface over the bus and compares each reply with what the gateway simulator
// recorded: the request codes in order and the output bytes it now holds. A test starts with a
// 64-point simulator in sim_ and an object already opened on it, whose path is in comm_. Steps
// that check traffic clear the request record first, so Codes() shows that step alone.
// Subscription tests attach a SignalLog before they subscribe, then wait with a deadline, because
// scans run on their own and not in answer to a call.
class Image : public OnBus {
 protected:
  void SetUp() override { comm_ = Open(*client_, *sim_); }

  // Gives the path of the connection object, or an empty string after a recorded failure, since
  // EXPECT does not end the test. The fixture's own client uses server_; another client first
  // creates a server object of its own. Clients that open the same simulator get the same path,
  // which several tests rely on.
  std::string Open(Client& client, sim::GatewaySim& sim, int32_t timeoutMs = 500) {
    const std::string server = &client == client_.get() ? server_ : client.Create(kServerClass);
    Reply r = client.OpenComm(server, sim.Address(), "1", timeoutMs);
    EXPECT_TRUE(r.ok) << r;
    return r.ok ? Client::CommOf(r) : std::string();
  }
  Reply Call(const std::string& member, const Args& args = {}) { return client_->Call(comm_, kImage, member, args); }
  // Nothing reaches the gateway for a while once a call has run on the
  // object's worker (so no scan is in progress).
  bool Quiet(milliseconds window = milliseconds(150)) {
    Info(*client_, comm_);
    // Cleared only after Info has returned; cleared earlier, a scan that finished before Info ran
    // would count as traffic.
    sim_->ClearRequests();
    // True only when the whole window passes without a request. At the 5 and 10 ms periods used
    // below, 150 ms would have room for 15 scans or more.
    return !WaitUntil([&] { return sim_->RequestCount() > 0; }, window);
  }

  // 64 points make an image of 8 bytes, the length the tests expect of inputs and the limit for a
  // pair.
  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim(RunningGateway(64));
  std::string comm_;
};

TEST_F(Image, EachMemberMakesItsExchangesAndNoMore) {
  auto supports = [&](const std::string& path) {
    Reply q = client_->Call(path, kIUnknown, "QueryInterface", [](sdbus::MethodCall& c) { c << std::string(kImage); });
    // The bool is read only from a successful reply; an error reply carries none.
    return q.ok && q.Get<bool>();
  };
  EXPECT_TRUE(supports(comm_));
  EXPECT_FALSE(supports(server_)) << "a VekIoServer object has no image";
  // Drops the requests made by opening, so the codes below are those of Read alone.
  sim_->ClearRequests();
  Reply r = Call("Read");
  ASSERT_TRUE(r.ok) << r;
  ImageReply read = ReadReply(r);
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdGetStatus, kCmdReadIo}));
  EXPECT_EQ(read.state, 0x20);
  EXPECT_EQ(read.inputs, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})) << "IoCount / 8 bytes";
  EXPECT_EQ(read.sequence, 1u);

  sim_->ClearRequests();
  r = Call("Write", Pair({0xFF}, {0x0F}));
  ASSERT_TRUE(r.ok) << r;
  // Write refreshes no inputs, so it returns the count that Read left at 1 instead of raising it.
  EXPECT_EQ(r.Get<uint64_t>(), 1u) << "the current count";
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdWriteIo}));
  EXPECT_EQ(sim_->Outputs()[0], 0x0F);

  sim_->ClearRequests();
  sim_->SetInputs({0x01});
  // Byte 0 holds 0x0F from the Write; mask 0x01 with value 0 clears its lowest bit and gives 0x0E.
  // Byte 1 has a full mask and becomes 0xAA.
  r = Call("Exchange", Pair({0x00, 0xAA}, {0x01, 0xFF}));
  ASSERT_TRUE(r.ok) << r;
  read = ReadReply(r);
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdGetStatus, kCmdReadIo, kCmdWriteIo}));
  EXPECT_EQ(read.sequence, 2u);
  EXPECT_EQ(read.inputs[0], 0x01);
  EXPECT_EQ(sim_->Outputs()[0], 0x0E);
  EXPECT_EQ(sim_->Outputs()[1], 0xAA);

  // The original refresh counts too; Info and the list make no exchange.
  ASSERT_TRUE(client_->Comm(comm_, "UpdateReadCache").ok);
  // Not cleared again before the end, so the zero in the last line covers both Info and
  // ListConnections.
  sim_->ClearRequests();
  const InfoReply info = Info(*client_, comm_);
  EXPECT_EQ(info.address, sim_->Address());
  EXPECT_EQ(info.allocation, "10");
  EXPECT_EQ(info.ioCount, 64u);
  EXPECT_EQ(info.holders, 1u);
  EXPECT_EQ(info.subscribers, 0u);
  // Read, Exchange and UpdateReadCache made one refresh each; the Write added none.
  EXPECT_EQ(info.sequence, 3u);
  r = client_->Call(kRoot, kManager, "ListConnections");
  ASSERT_TRUE(r.ok) << r;
  // A row holds address, allocation, point count, holders, subscribers and sequence. The
  // subscriber field is checked in the last test of this file, where the two rows differ in it.
  auto rows = r.Get<std::vector<sdbus::Struct<std::string, std::string, uint32_t, uint32_t, uint32_t, uint64_t>>>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<0>(rows[0]), sim_->Address());
  EXPECT_EQ(std::get<1>(rows[0]), "10");
  EXPECT_EQ(std::get<2>(rows[0]), 64u);
  EXPECT_EQ(std::get<3>(rows[0]), 1u);
  EXPECT_EQ(std::get<5>(rows[0]), 3u);
  EXPECT_EQ(sim_->RequestCount(), 0u);
}

TEST_F(Image, WriteAndExchangeMergeUnderTheMask) {
  // Each expected byte is (start & ~mask) | (values & mask). For values 0xAA and mask 0x55 on
  // 0x3C, the kept part is 0x3C & 0xAA = 0x28 and the new part is 0xAA & 0x55 = 0, so 0x28
  // results.
  const Bytes start = {0x3C, 0xC3, 0, 0, 0, 0, 0, 0};
  struct Case {
    Bytes values, mask, expected;  // expected: the first two output bytes
  } cases[] = {
      {{0xFF}, {0x0F}, {0x3F, 0xC3}},
      {{0x00}, {0xF0}, {0x0C, 0xC3}},
      {{0xAA}, {0x55}, {0x28, 0xC3}},
      {{0x00, 0xFF}, {0x00, 0x00}, {0x3C, 0xC3}},  // an empty mask changes nothing
      {{}, {}, {0x3C, 0xC3}},                      // nor does an empty pair
      {{0x01}, {0xFF}, {0x01, 0xC3}},              // a shorter pair leaves the rest
      {Bytes(8, 0xFF), Bytes(8, 0xFF), {0xFF, 0xFF}},
  };
  for (const char* member : {"Write", "Exchange"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(member) + " case " + std::to_string(&c - cases));
      // The outputs stay from one case to the next, so a full mask puts the start bytes back
      // first; otherwise a result would depend on the case before it.
      ASSERT_TRUE(Call("Write", Pair(start, Bytes(8, 0xFF))).ok);
      sim_->ClearRequests();
      Reply r = Call(member, Pair(c.values, c.mask));
      ASSERT_TRUE(r.ok) << r;
      // The last code fits both members: it is Write's only exchange and the third of Exchange.
      EXPECT_EQ(sim_->Codes().back(), kCmdWriteIo) << "one WriteIo, mask or not";
      const auto out = sim_->Outputs();
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), c.expected);
    }
  }
}

TEST_F(Image, BadPairsFailClearlyAndChangeNothing) {
  // 0x5A differs from the 0xFF bytes in the refused pairs, so a pair that got through would show.
  ASSERT_TRUE(Call("Write", Pair({0x5A}, {0xFF})).ok);
  struct Case {
    // Lengths, not contents; the loop builds the byte arrays from them. The 0 and 65 case is also
    // too long for the image, yet the difference in length is what gets reported, so that check
    // comes first.
    std::size_t values, mask;
    std::string text;
  } cases[] = {
      {1, 2, "Failed values and mask differ in length: 1 and 2 bytes."},
      {0, 65, "Failed values and mask differ in length: 0 and 65 bytes."},
      {9, 9, "Failed values and mask longer than the image: 9 bytes, at most 8."},
      {65, 65, "Failed values and mask longer than the image: 65 bytes, at most 8."},
      {100000, 100000, "Failed values and mask longer than the image: 100000 bytes, at most 8."},
  };
  for (const char* member : {"Write", "Exchange"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(member) + " " + std::to_string(c.values) + "/" + std::to_string(c.mask));
      sim_->ClearRequests();
      Reply r = Call(member, Pair(Bytes(c.values, 0xFF), Bytes(c.mask, 0xFF)));
      EXPECT_EQ(r.errorName, kException);
      EXPECT_EQ(r.description, c.text);
      EXPECT_EQ(r.source, "Tembrel.VekIoComm.1");
      EXPECT_EQ(sim_->RequestCount(), 0u) << "nothing sent";
    }
  }
  // The output image is as it was; no error is pending (no open sequence first).
  sim_->ClearRequests();
  // An empty pair sends the output image just as the object holds it. Had a refused pair been
  // merged there without being sent, this write would carry it out and byte 0 would no longer be
  // 0x5A.
  ASSERT_TRUE(Call("Write", Pair({}, {})).ok);
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdWriteIo}));
  EXPECT_EQ(sim_->Outputs()[0], 0x5A);
  EXPECT_EQ(sim_->Outputs()[1], 0x00);
}

TEST_F(Image, AFailedMemberReportsAndTheNextRecovers) {
  const std::string slow = Open(*client_, *sim_);  // the shared object
  EXPECT_EQ(slow, comm_);
  // Three drops are needed because the call tries an exchange three times; with two, the last try
  // would succeed.
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, kCmdReadIo, 0, 3));  // every try of the call
  Reply r = Call("Read");
  EXPECT_EQ(r.errorName, kException);
  EXPECT_EQ(r.description.rfind("Failed ", 0), 0u) << r;
  // GetStatus was answered and only ReadIo was lost, so half a refresh does not count.
  EXPECT_EQ(Info(*client_, comm_).sequence, 0u) << "no refresh completed";
  sim_->ClearRequests();
  r = Call("Exchange", Pair({1}, {1}));
  ASSERT_TRUE(r.ok) << r;
  // GetStatus and GetIoCount open the gateway again after the failure; the remaining three codes
  // are the Exchange itself.
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdGetStatus, kCmdGetIoCount, kCmdGetStatus, kCmdReadIo, kCmdWriteIo}))
      << "the open sequence first, as for the original members";
  EXPECT_EQ(ReadReply(r).sequence, 1u);
}

// One lost datagram fails no image member and no scan: the exchange is sent
// again within the call. The original members keep their one try.
TEST_F(Image, ALostDatagramIsRepeatedWithinTheCall) {
  struct Case {
    const char* member;
    uint8_t lost;
    Args args;
    Codes codes;
  } cases[] = {
      {"Read", kCmdGetStatus, {}, {kCmdGetStatus, kCmdGetStatus, kCmdReadIo}},
      {"Read", kCmdReadIo, {}, {kCmdGetStatus, kCmdReadIo, kCmdReadIo}},
      {"Write", kCmdWriteIo, Pair({1}, {1}), {kCmdWriteIo, kCmdWriteIo, kCmdWriteIo}},
      {"Exchange", kCmdWriteIo, Pair({2}, {2}), {kCmdGetStatus, kCmdReadIo, kCmdWriteIo, kCmdWriteIo}},
  };
  for (const Case& c : cases) {
    sim_->ClearRequests();
    // Write loses two datagrams and succeeds on its third and last try, hence three WriteIo codes;
    // the other cases lose one and show one repeat. The simulator records a dropped request too.
    sim_->AddFault(MakeFault(sim::FaultKind::kDrop, c.lost, 0, c.member == std::string("Write") ? 2 : 1));
    Reply r = Call(c.member, c.args);
    EXPECT_TRUE(r.ok) << c.member << ": " << r;
    EXPECT_EQ(sim_->Codes(), c.codes) << c.member;
  }
  sim_->ClearRequests();
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, kCmdReadIo));
  EXPECT_FALSE(client_->Comm(comm_, "UpdateReadCache").ok);
  EXPECT_EQ(sim_->Codes(), (Codes{kCmdReadIo}));

  SignalLog log(*client_, comm_);
  ASSERT_TRUE(Call("Subscribe", Period(10)).ok);
  ASSERT_TRUE(log.WaitFor("InputsChanged"));
  for (uint8_t code : {kCmdGetStatus, kCmdReadIo}) {
    // The count is taken before the fault is set. More than six further requests leave room for
    // the lost one, its repeat and some later scans, so a ScanFailed would have had its occasion.
    const size_t seen = sim_->RequestCount();
    sim_->AddFault(MakeFault(sim::FaultKind::kDrop, code));
    ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() > seen + 6; }, kDeadline));
  }
  EXPECT_EQ(log.Count("ScanFailed"), 0u);
  // A scan goes on from the exchange that was lost: its ReadIo again, not
  // the GetStatus before it (which no scan of its own ends with).
  sim_->ClearRequests();
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, kCmdReadIo));
  // The doubled ReadIo is the lost one and its repeat, and the last GetStatus starts the next
  // scan. A scan begun anew after the loss would give GetStatus, ReadIo, GetStatus, ReadIo, which
  // does not match.
  const Codes again{kCmdGetStatus, kCmdReadIo, kCmdReadIo, kCmdGetStatus};
  EXPECT_TRUE(WaitUntil(
      [&] {
        // One snapshot for both ends of the search, because scans keep adding codes. The run is
        // searched for, not compared as a whole, since clearing can fall in the middle of a scan.
        const Codes codes = sim_->Codes();
        return std::search(codes.begin(), codes.end(), again.begin(), again.end()) != codes.end();
      },
      kDeadline))
      << ::testing::PrintToString(sim_->Codes());
  EXPECT_EQ(log.Count("ScanFailed"), 0u);
}

TEST_F(Image, ASubscriberGetsTheWholeImageThenEachChange) {
  auto other = NewClient();  // holds a reference, does not subscribe
  const std::string shared = Open(*other, *sim_);
  ASSERT_EQ(shared, comm_);
  SignalLog log(*client_, comm_);
  // Listens on the same object through a client that holds a reference but no subscription; it
  // must still be empty at the end of the test.
  SignalLog unsubscribed(*other, comm_);

  ASSERT_TRUE(Call("Subscribe", Period(10)).ok);
  ASSERT_TRUE(log.WaitFor("InputsChanged"));
  ASSERT_TRUE(log.WaitFor("StateChanged"));
  Received first = log.Of("InputsChanged")[0];
  EXPECT_EQ(first.inputs, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(first.changed, Bytes(8, 0xFF)) << "the first scan marks every point";
  EXPECT_GT(first.timestampNs, 0u);
  EXPECT_EQ(log.Of("StateChanged")[0].state, 0x20);
  // Equal sequences show that both signals came from the same scan.
  EXPECT_EQ(log.Of("StateChanged")[0].sequence, first.sequence);
  EXPECT_EQ(Info(*client_, comm_).subscribers, 1u);

  sim_->SetInputs({0x11, 0x23, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  ASSERT_TRUE(log.WaitFor("InputsChanged", [](const Received& r) { return r.inputs[1] == 0x23; }));
  Received change = log.Of("InputsChanged").back();
  // Byte 1 went from 0x22 to 0x23, and 0x22 ^ 0x23 = 0x01, so only that point is marked.
  EXPECT_EQ(change.changed, (Bytes{0, 0x01, 0, 0, 0, 0, 0, 0}));
  // Only greater, not one more: scans that find no change raise the count as well.
  EXPECT_GT(change.sequence, first.sequence);
  EXPECT_EQ(log.Count("InputsChanged"), 2u) << "unchanged scans send nothing";

  sim_->SetState(0x21);
  ASSERT_TRUE(log.WaitFor("StateChanged", [](const Received& r) { return r.state == 0x21; }));
  EXPECT_EQ(log.Count("InputsChanged"), 2u);

  // Outputs written with put_Value go out with the next scan, once.
  ASSERT_TRUE(client_->Comm(comm_, "put_Value", [](sdbus::MethodCall& c) { c << int16_t(0) << int16_t(8) << 0x66; })
                  .ok);
  ASSERT_TRUE(WaitUntil([&] { return sim_->Outputs()[0] == 0x66; }, kDeadline));
  sim_->ClearRequests();
  // An idle scan makes two requests, GetStatus and ReadIo, so six cover about three scans.
  ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() >= 6; }, kDeadline));
  for (uint8_t code : sim_->Codes()) EXPECT_NE(code, kCmdWriteIo) << "no WriteIo while the outputs stay";

  // Reads by a member and by the scans share one count.
  Reply r = Call("Read");
  ASSERT_TRUE(r.ok);
  EXPECT_GT(ReadReply(r).sequence, change.sequence);
  EXPECT_TRUE(unsubscribed.All().empty()) << "signals go to subscribers only";
}

TEST_F(Image, TwoSubscribersScanAtTheSmallerPeriod) {
  auto slowClient = NewClient();
  const std::string shared = Open(*slowClient, *sim_);
  SignalLog fast(*client_, comm_);
  SignalLog slow(*slowClient, shared);
  // The 60 s subscription comes first, so the 10 ms one must also shorten a wait that may already
  // be running.
  ASSERT_TRUE(slowClient->Call(shared, kImage, "Subscribe", Period(60000)).ok);
  ASSERT_TRUE(Call("Subscribe", Period(10)).ok);
  ASSERT_TRUE(fast.WaitFor("InputsChanged"));
  ASSERT_TRUE(slow.WaitFor("InputsChanged"));
  EXPECT_EQ(Info(*client_, comm_).subscribers, 2u);
  EXPECT_EQ(Info(*client_, comm_).holders, 2u);

  // Scans at 10 ms bring the change to both, the 60 s subscriber included.
  sim_->SetInputs({0xFF});
  auto changed = [](const Received& r) { return r.inputs[0] == 0xFF; };
  ASSERT_TRUE(fast.WaitFor("InputsChanged", changed));
  ASSERT_TRUE(slow.WaitFor("InputsChanged", changed));
  // One scan serves both subscribers, so the last change carries the same sequence for each.
  EXPECT_EQ(fast.Of("InputsChanged").back().sequence, slow.Of("InputsChanged").back().sequence);

  // The fast one leaves: the next scan is a minute away.
  ASSERT_TRUE(Call("Unsubscribe").ok);
  // The remaining subscriber's 60 s period applies again, which is why no request is expected in
  // the window below.
  EXPECT_EQ(Info(*client_, comm_).subscribers, 1u);
  EXPECT_TRUE(Quiet());
}

TEST_F(Image, ASubscriptionEndsEachWayAndTheScansStop) {
  enum Way { kUnsubscribe, kRelease, kLeaveBus };
  for (Way way : {kUnsubscribe, kRelease, kLeaveBus}) {
    SCOPED_TRACE(way);
    auto subscriber = NewClient();
    const std::string shared = Open(*subscriber, *sim_);
    // The fixture's client keeps its own reference to the object, so it outlives the subscriber
    // and Info can still be asked afterwards.
    ASSERT_EQ(shared, comm_);
    SignalLog log(*subscriber, shared);
    ASSERT_TRUE(subscriber->Call(shared, kImage, "Subscribe", Period(5)).ok);
    ASSERT_TRUE(log.WaitFor("InputsChanged"));
    switch (way) {
      case kUnsubscribe:
        ASSERT_TRUE(subscriber->Call(shared, kImage, "Unsubscribe").ok);
        break;
      case kRelease:
        // Zero is the count of this caller's own references; the object lives on through the
        // fixture's client.
        ASSERT_EQ(subscriber->Release(shared).Get<uint32_t>(), 0u);
        break;
      case kLeaveBus:
        // No call announces this end; the server has to notice that the client has left the bus.
        subscriber.reset();
        break;
    }
    // Polled, because a departure from the bus reaches the server some time after the client is
    // gone.
    ASSERT_TRUE(WaitUntil([&] { return Info(*client_, comm_).subscribers == 0; }, kDeadline));
    EXPECT_TRUE(Quiet()) << "scan traffic after the last subscription ended";
  }
}

TEST_F(Image, ASilentGatewayGivesOneScanFailedThenOneScanRestored) {
  auto subscriber = NewClient();
  const std::string comm = Open(*subscriber, *sim_, 100);
  SignalLog log(*subscriber, comm);
  ASSERT_TRUE(subscriber->Call(comm, kImage, "Subscribe", Period(10)).ok);
  ASSERT_TRUE(log.WaitFor("InputsChanged"));
  const uint64_t before = Info(*client_, comm_).sequence;

  // Drops requests of any code, without limit, until ClearFaults.
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  ASSERT_TRUE(log.WaitFor("ScanFailed"));
  Received failed = log.Of("ScanFailed")[0];
  EXPECT_EQ(failed.description.rfind("Failed ", 0), 0u) << failed.description;
  // Scans may still have worked before the fault took hold; a failed one
  // reports the last good refresh and counts nothing.
  EXPECT_GE(failed.sequence, before);
  EXPECT_EQ(failed.sequence, Info(*client_, comm_).sequence);
  // Retries: at the period, but at most one a second.
  std::vector<std::chrono::steady_clock::time_point> retries;
  // Notes the time whenever the request count has grown, until there are two such times.
  for (size_t seen = sim_->RequestCount(); retries.size() < 2;) {
    ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() > seen; }, kDeadline));
    seen = sim_->RequestCount();
    retries.push_back(std::chrono::steady_clock::now());
  }
  // 900 ms and not 1000, since the times are those at which polling noticed a request, not those
  // at which it was sent.
  EXPECT_GE(retries[1] - retries[0], milliseconds(900));

  sim_->ClearFaults();
  ASSERT_TRUE(log.WaitFor("ScanRestored"));
  // Checked after the recovery, so the retries that failed in between are covered: they sent no
  // further ScanFailed.
  EXPECT_EQ(log.Count("ScanFailed"), 1u);
  EXPECT_EQ(log.Count("ScanRestored"), 1u);
  EXPECT_GT(log.Of("ScanRestored")[0].sequence, failed.sequence);
  const auto all = log.All();
  EXPECT_EQ(all.back().member, "ScanRestored") << "the inputs are as before the failure: nothing else to send";
}

TEST_F(Image, HostileSubscriptionArguments) {
  // The values next to the allowed range on both sides, and the largest uint32, which would turn
  // into -1 if read as signed.
  for (uint32_t period : {0u, 60001u, 4294967295u}) {
    Reply r = Call("Subscribe", Period(period));
    EXPECT_EQ(r.errorName, kException) << period;
    EXPECT_EQ(r.description,
              "Failed periodMs out of range: " + std::to_string(period) + ", allowed 1 to 60000.");
  }
  EXPECT_EQ(Info(*client_, comm_).subscribers, 0u);
  EXPECT_TRUE(Call("Unsubscribe").ok) << "without a subscription: nothing to end";
  EXPECT_TRUE(Call("Subscribe", Period(60000)).ok);
  EXPECT_TRUE(Call("Subscribe", Period(60000)).ok) << "again: the period is set anew";
  // A caller counts once however often it subscribes, so the single Unsubscribe below ends it.
  EXPECT_EQ(Info(*client_, comm_).subscribers, 1u);
  EXPECT_TRUE(Call("Unsubscribe").ok);
  EXPECT_TRUE(Call("Unsubscribe").ok);
  EXPECT_EQ(Info(*client_, comm_).subscribers, 0u);
  // An object that was never opened answers Info and refuses the rest.
  const std::string fresh = client_->Create(kCommClass);
  const InfoReply info = Info(*client_, fresh);
  EXPECT_EQ(info.address, "");
  EXPECT_EQ(info.ioCount, 0u);
  EXPECT_EQ(client_->Call(fresh, kImage, "Read").description, "Failed Can't opened connection.");
  EXPECT_TRUE(client_->Comm(comm_, "UpdateReadCache").ok) << "still serving";
}

TEST_F(Image, TheListShowsEachOpenConnection) {
  auto second = StartLoopbackSim(RunningGateway(512));
  auto other = NewClient();
  const std::string comm2 = Open(*other, *second);
  client_->Create(kCommClass);  // never opened: not listed
  // Only the second connection gets a subscriber, so the two rows must differ in that field.
  ASSERT_TRUE(other->Call(comm2, kImage, "Subscribe", Period(60000)).ok);
  // Asked by a client with no reference to the first connection, which is listed all the same.
  Reply r = other->Call(kRoot, kManager, "ListConnections");
  ASSERT_TRUE(r.ok) << r;
  auto rows = r.Get<std::vector<sdbus::Struct<std::string, std::string, uint32_t, uint32_t, uint32_t, uint64_t>>>();
  // Checked before the maps are filled, since two rows with the same address would merge into one
  // entry there.
  ASSERT_EQ(rows.size(), 2u);
  // Keyed by address, so the test does not depend on the order of the rows.
  std::map<std::string, uint32_t> subscribers, counts;
  for (auto& row : rows) {
    counts[std::get<0>(row)] = std::get<2>(row);
    subscribers[std::get<0>(row)] = std::get<4>(row);
  }
  EXPECT_EQ(counts[sim_->Address()], 64u);
  EXPECT_EQ(counts[second->Address()], 512u);
  EXPECT_EQ(subscribers[sim_->Address()], 0u);
  EXPECT_EQ(subscribers[second->Address()], 1u);
  // A Read of 512 points gives 64 bytes.
  Reply read = other->Call(comm2, kImage, "Read");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(ReadReply(read).inputs.size(), 64u);
}

}  // namespace
}  // namespace tembrel::test
