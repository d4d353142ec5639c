// The image in shared memory with the real tembrel on a private bus against
// the simulator: who may open it, the image following each scan, subscribers'
// outputs reaching the gateway in subscription order and being acknowledged,
// a failing gateway, a region that goes with its subscriber, the end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "gateway_commands.h"
#include "image_fixture.h"
#include "shared_image_view.h"

namespace tembrel::test {
namespace {

class ImageShm : public OnBus {
 protected:
  std::string Open(Client& client) {
    const std::string server = &client == client_.get() ? server_ : client.Create(kServerClass);
    Reply r = client.OpenComm(server, sim_->Address(), "1", 2000);
    EXPECT_TRUE(r.ok) << r;
    return r.ok ? Client::CommOf(r) : std::string();
  }
  static Reply OpenImage(Client& client, const std::string& comm, ImageView* view) {
    Reply r = client.Call(comm, kImage, "OpenImage");
    if (r.ok) {
      sdbus::UnixFd image, outputs;
      r.message >> image >> outputs;
      *view = ImageView(image.release(), outputs.release());
    }
    return r;
  }
  // Subscribed at the period and the image mapped.
  ImageView Subscribed(Client& client, const std::string& comm, uint32_t periodMs = 5) {
    EXPECT_TRUE(client.Call(comm, kImage, "Subscribe", Period(periodMs)).ok);
    ImageView view;
    Reply r = OpenImage(client, comm, &view);
    EXPECT_TRUE(r.ok) << r;
    EXPECT_TRUE(view.Mapped());
    return view;
  }
  static bool Acknowledged(const ImageView& view, uint64_t request) {
    return WaitUntil([&] { return view.Slot(view.Snapshot()).acknowledged >= request; }, kDeadline);
  }

  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim(RunningGateway(64));
};

TEST_F(ImageShm, OpeningNeedsAReferenceAndASubscription) {
  const std::string comm = Open(*client_);
  ImageView view;
  Reply r = OpenImage(*client_, comm, &view);
  EXPECT_EQ(r.errorName, kException);
  EXPECT_EQ(r.description, "Failed OpenImage needs a subscription: Subscribe first.");
  auto stranger = NewClient();
  EXPECT_EQ(OpenImage(*stranger, comm, &view).errorName, "org.freedesktop.DBus.Error.AccessDenied");

  ImageView mine = Subscribed(*client_, comm);
  ImageView again;
  ASSERT_TRUE(OpenImage(*client_, comm, &again).ok);
  EXPECT_EQ(again.Outputs()->region_id, mine.Outputs()->region_id) << "one region per subscriber";
  EXPECT_EQ(Info(*client_, comm).subscribers, 1u);
}

TEST_F(ImageShm, TheImageFollowsEachScan) {
  const std::string comm = Open(*client_);
  ImageView view = Subscribed(*client_, comm);
  ASSERT_TRUE(WaitUntil([&] { return (view.Snapshot().flags & TEMBREL_IMAGE_VALID) != 0; }, kDeadline));
  auto copy = view.Snapshot();
  EXPECT_EQ(copy.magic, TEMBREL_IMAGE_MAGIC);
  EXPECT_EQ(copy.version, TEMBREL_IMAGE_VERSION);
  EXPECT_EQ(copy.io_count, 64u);
  EXPECT_EQ(copy.image_bytes, 8);
  EXPECT_EQ(copy.state, 0x20);
  EXPECT_EQ(copy.inputs[0], 0x11);
  EXPECT_EQ(copy.inputs[7], 0x88);
  EXPECT_EQ(copy.inputs[8], 0) << "past the points";

  sim_->SetInputs({0xA0, 0x0B});
  ASSERT_TRUE(WaitUntil([&] { return view.Snapshot().inputs[1] == 0x0B; }, kDeadline));
  // A Write from the bus shows as the output image last written.
  ASSERT_TRUE(client_->Call(comm, kImage, "Write", Pair({0x5A}, {0xFF})).ok);
  ASSERT_TRUE(WaitUntil([&] { return view.Snapshot().outputs[0] == 0x5A; }, kDeadline));
  // The sequence is the one the bus gives (a scan may be under way: its
  // refresh counts before the image shows it).
  const auto before = view.Snapshot();
  const auto info = Info(*client_, comm);
  copy = view.Snapshot();
  EXPECT_LE(before.sequence, info.sequence);
  EXPECT_LE(info.sequence, copy.sequence + 1);
  EXPECT_EQ(copy.seq % 2, 0u);
  EXPECT_GE(copy.scan_count, 3u);
  EXPECT_GT(copy.scan_time_ns, 0u);
}

TEST_F(ImageShm, OutputsReachTheGatewayInSubscriptionOrderAndAreAcknowledged) {
  const std::string comm = Open(*client_);
  auto second = NewClient();
  const std::string commOfSecond = Open(*second);
  ASSERT_EQ(commOfSecond, comm) << "one shared object for one address";
  ImageView first = Subscribed(*client_, comm);
  ImageView later = Subscribed(*second, comm);

  const uint8_t ones[2] = {0x0F, 0x01}, mask[2] = {0x0F, 0x01};
  const uint64_t a = first.Set(ones, mask, 2);
  const uint8_t zero = 0x00, bit1 = 0x02;
  const uint64_t b = later.Set(&zero, &bit1, 1);
  ASSERT_TRUE(Acknowledged(first, a));
  ASSERT_TRUE(Acknowledged(later, b));
  EXPECT_EQ(sim_->Outputs()[0], 0x0D) << "the later subscriber wins bit 1";
  EXPECT_EQ(sim_->Outputs()[1], 0x01);
  auto copy = first.Snapshot();
  EXPECT_EQ(copy.outputs[0], 0x0D);
  EXPECT_EQ(first.Slot(copy).status, TEMBREL_SLOT_MERGED);

  // Unchanged regions make no WriteIo of their own.
  ASSERT_TRUE(WaitUntil([&] { return sim_->RequestCount() > 0; }, kDeadline));
  sim_->ClearRequests();
  ASSERT_TRUE(WaitUntil([&] { return sim_->Codes().size() >= 6; }, kDeadline));
  for (uint8_t code : sim_->Codes()) EXPECT_NE(code, kCmdWriteIo);

  // A silent gateway: the image says so, and nothing is acknowledged.
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  ASSERT_TRUE(WaitUntil([&] { return (first.Snapshot().flags & TEMBREL_IMAGE_VALID) == 0; }, kDeadline));
  copy = first.Snapshot();
  EXPECT_EQ(copy.error_scan, copy.scan_count);
  const uint8_t off = 0;
  const uint64_t c = first.Set(&off, &mask[0], 1);
  ASSERT_TRUE(WaitUntil([&] { return first.Snapshot().scan_count > copy.scan_count; }, kDeadline));
  EXPECT_LT(first.Slot(first.Snapshot()).acknowledged, c);
  sim_->ClearFaults();
  ASSERT_TRUE(Acknowledged(first, c));
  EXPECT_EQ(sim_->Outputs()[0], 0x00);
  EXPECT_NE(first.Snapshot().flags & TEMBREL_IMAGE_VALID, 0u);
}

TEST_F(ImageShm, ARegionGoesWithItsSubscriberAndItsLastValuesStay) {
  const std::string comm = Open(*client_);
  ImageView mine = Subscribed(*client_, comm);
  uint32_t slot, id;
  {
    auto leaving = NewClient();
    ASSERT_EQ(Open(*leaving), comm);
    ImageView theirs = Subscribed(*leaving, comm);
    slot = theirs.Outputs()->slot;
    id = theirs.Outputs()->region_id;
    const uint8_t v = 0x80, m = 0x80;
    ASSERT_TRUE(Acknowledged(theirs, theirs.Set(&v, &m, 1)));
    leaving.reset();  // leaves the bus with its mapping still in place
    ASSERT_TRUE(WaitUntil([&] { return mine.Snapshot().slots[slot].owner != id; }, kDeadline));
    // Its mapping outlives it here; what it writes is read no more.
    const uint8_t clear = 0x00;
    theirs.Set(&clear, &m, 1);
    const uint8_t v2 = 0x01, m2 = 0x01;
    ASSERT_TRUE(Acknowledged(mine, mine.Set(&v2, &m2, 1)));
  }
  EXPECT_EQ(mine.Snapshot().slots[slot].status, TEMBREL_SLOT_FREE);
  EXPECT_EQ(sim_->Outputs()[0], 0x81) << "the departed subscriber's last values stay";
  EXPECT_EQ(Info(*client_, comm).subscribers, 1u);

  // Unsubscribing ends the region too; a new subscription gets a new one.
  const uint32_t myId = mine.Outputs()->region_id;
  ASSERT_TRUE(client_->Call(comm, kImage, "Unsubscribe").ok);
  EXPECT_EQ(mine.Snapshot().slots[mine.Outputs()->slot].owner, 0u);
  ImageView renewed = Subscribed(*client_, comm);
  EXPECT_NE(renewed.Outputs()->region_id, myId);
}

TEST_F(ImageShm, TheImageEndsWithItsObjectAndWakesItsWaiters) {
  const std::string comm = Open(*client_);
  ImageView view = Subscribed(*client_, comm, 60000);
  ASSERT_TRUE(WaitUntil([&] { return view.Snapshot().scan_count >= 1; }, kDeadline));
  const uint32_t seq = view.Snapshot().seq;
  auto woke = std::async(std::launch::async, [&] { return view.WaitPast(seq, 20000); });
  ASSERT_TRUE(client_->Call(comm, kIUnknown, "Release").ok);
  ASSERT_TRUE(woke.get());
  ASSERT_TRUE(WaitUntil([&] { return (view.Snapshot().flags & TEMBREL_IMAGE_ENDED) != 0; }, kDeadline));
  EXPECT_EQ(view.Snapshot().flags & TEMBREL_IMAGE_VALID, 0u);
}

}  // namespace
}  // namespace tembrel::test
