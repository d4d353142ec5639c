// The shared image as a unit: the seals against whatever a client does with
// the descriptors it gets, the checks a scan makes of each output region,
// the merge order, acknowledgements, slots, and the futex wake-up.
#include "shared_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shared_image_view.h"

namespace tembrel {
namespace {

using test::ImageView;

// Opens the caller's region and hands both descriptors to the ImageView, which closes them when it
// goes. A refused Open leaves both at -1, so nothing is mapped and Mapped() is false.
ImageView OpenView(SharedImage& shared, const std::string& caller, uint64_t order, uint32_t ioCount = 64) {
  int image = -1, outputs = -1;
  ErrorText error;
  EXPECT_EQ(shared.Open(caller, order, ioCount, &image, &outputs, &error), 0) << error.c_str();
  return ImageView(image, outputs);
}

// A good scan's record with the images it points to.
struct GoodScan {
  // Every input byte is the low byte of the sequence, so a test can tell which scan an image came
  // from: sequence 42 gives inputs[0] == 42.
  explicit GoodScan(uint64_t sequence, std::vector<uint8_t> out = std::vector<uint8_t>(8))
      : inputs(8, uint8_t(sequence)), outputs(std::move(out)) {
    scan.ok = true;
    scan.timeNs = 1000 + sequence;
    scan.sequence = sequence;
    scan.state = 0x20;
    scan.ioCount = 64;
    scan.inputs = inputs;
    scan.outputs = outputs;
  }
  // Lets a GoodScan go straight into Publish. A temporary lives to the end of the full expression,
  // so its two images are still there throughout the call.
  operator const SharedImage::Scan&() const { return scan; }
  std::vector<uint8_t> inputs, outputs;
  SharedImage::Scan scan;
};

TEST(SharedImage, TheSealsHoldAgainstEveryDescriptorAClientGets) {
  SharedImage shared;
  ImageView view = OpenView(shared, ":1.1", 1);
  ASSERT_TRUE(view.Mapped());
  const int image = view.ImageFd();
  const int outputs = view.OutputsFd();
  // F_SEAL_FUTURE_WRITE refuses new writable mappings and write calls but leaves a writable
  // mapping made before it working, which is how the server can go on filling an image that its
  // clients can only read.
  const int wanted = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(fcntl(image, F_GET_SEALS) & wanted, wanted);

  // The image: no writable shared mapping, no write, no size change, no hole.
  errno = 0;
  // EPERM is the seal's refusal. A descriptor merely opened read-only would give EACCES, and a
  // client might get round that by opening the file anew.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, image, 0), MAP_FAILED);
  EXPECT_EQ(errno, EPERM);
  // The other way to a writable mapping: raising the rights of the read-only one the view already
  // holds.
  EXPECT_NE(mprotect(const_cast<tembrel_image_header*>(view.Image()), 4096, PROT_READ | PROT_WRITE), 0);
  const char byte = 1;
  EXPECT_LT(pwrite(image, &byte, 1, 0), 0);
  EXPECT_NE(ftruncate(image, 0), 0);
  EXPECT_NE(ftruncate(image, 8192), 0);
  // Punching a hole zeroes the page without changing the size, so the two size seals alone would
  // let it through.
  EXPECT_NE(fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
  EXPECT_NE(fcntl(image, F_ADD_SEALS, F_SEAL_WRITE), 0) << "sealed against more seals too";
  EXPECT_EQ(view.Image()->magic, TEMBREL_IMAGE_MAGIC);

  // The output region: writable by its owner, but its size is fixed, so the
  // server's mapping can never fault.
  EXPECT_NE(ftruncate(outputs, 0), 0);
  EXPECT_NE(ftruncate(outputs, 8192), 0);
  // Allocating past the end with mode 0 grows a file just as ftruncate does, so it needs its own
  // check.
  EXPECT_NE(fallocate(outputs, 0, 0, 8192), 0);
  EXPECT_NE(fcntl(outputs, F_ADD_SEALS, F_SEAL_WRITE), 0) << "the owner cannot freeze the server out either";
  struct stat st {};
  ASSERT_EQ(fstat(outputs, &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

// Each case gives two regions a request, spoils the first and runs one scan. The second region
// must be merged and acknowledged whatever was done to the first.
TEST(SharedImage, AScanSkipsEachSpoiledRegionAndMergesTheRest) {
  struct Case {
    const char* what;
    // Gets the descriptor as well as the mapping, because a hole can be punched only through the
    // descriptor.
    std::function<void(int fd, tembrel_outputs_header*)> spoil;
    uint32_t status;
  };
  // The size is fixed, so a punched hole reads as zeros and fails the magic check. An odd
  // write_seq means a write is under way. Collect(8) covers mask bytes 0 to 7, so mask[8] is the
  // first byte past the image.
  const std::vector<Case> cases = {
      {"a good region", [](int, tembrel_outputs_header*) {}, TEMBREL_SLOT_MERGED},
      {"magic overwritten", [](int, tembrel_outputs_header* o) { o->magic = 0; }, TEMBREL_SLOT_BAD_HEADER},
      {"slot changed", [](int, tembrel_outputs_header* o) { o->slot = 7; }, TEMBREL_SLOT_BAD_HEADER},
      {"region id changed", [](int, tembrel_outputs_header* o) { o->region_id += 1; }, TEMBREL_SLOT_BAD_HEADER},
      {"whole region filled", [](int, tembrel_outputs_header* o) { std::memset(o, 0x5A, 4096); },
       TEMBREL_SLOT_BAD_HEADER},
      {"a hole punched", [](int fd, tembrel_outputs_header*) {
         ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
       }, TEMBREL_SLOT_BAD_HEADER},
      {"stopped while writing", [](int, tembrel_outputs_header* o) { o->write_seq |= 1; }, TEMBREL_SLOT_BUSY},
      {"mask past the points", [](int, tembrel_outputs_header* o) { o->mask[8] = 0x01; },
       TEMBREL_SLOT_PAST_IMAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedImage shared;
    ImageView victim = OpenView(shared, ":1.1", 1);
    ImageView other = OpenView(shared, ":1.2", 2);
    // Different bits, so the collected values show whose request they are.
    const uint8_t one = 0x01, two = 0x02;
    const uint64_t victimRequest = victim.Set(&one, &one, 1);
    const uint64_t otherRequest = other.Set(&two, &two, 1);
    // Spoiled after Set, so the victim has a request pending and its acknowledgement of 0 below
    // means that the scan left it out.
    c.spoil(victim.OutputsFd(), victim.Outputs());

    const auto requests = shared.Collect(8);
    const bool merged = c.status == TEMBREL_SLOT_MERGED;
    ASSERT_EQ(requests.size(), merged ? 2u : 1u);
    // The other region subscribed second and so merges last: back() is its request whether one or
    // two were collected.
    EXPECT_EQ(requests.back().slot, other.Outputs()->slot);
    EXPECT_EQ(requests.back().values[0], 0x02);
    EXPECT_EQ(requests.back().mask[0], 0x02);
    shared.Publish(GoodScan(1), requests);

    const auto copy = other.Snapshot();
    EXPECT_EQ(copy.slots[other.Outputs()->slot].status, TEMBREL_SLOT_MERGED);
    EXPECT_EQ(copy.slots[other.Outputs()->slot].acknowledged, otherRequest);
    // A fresh image gives the two regions slots 0 and 1, so the victim has the one the other does
    // not. Its own header cannot be asked, since a case may have overwritten the slot number
    // there.
    const auto& slot = copy.slots[requests.back().slot == 0 ? 1 : 0];
    EXPECT_EQ(slot.status, c.status);
    EXPECT_EQ(slot.acknowledged, merged ? victimRequest : 0u);
    EXPECT_NE(slot.owner, 0u) << "a spoiled region keeps its slot";
    EXPECT_EQ(copy.flags & TEMBREL_IMAGE_VALID, TEMBREL_IMAGE_VALID);
  }
}

TEST(SharedImage, RegionsMergeInSubscriptionOrderAndOnlyAGoodScanAcknowledges) {
  SharedImage shared;
  // Named against their order, so a map's order would be the wrong one.
  ImageView later = OpenView(shared, ":1.1", 9);
  ImageView first = OpenView(shared, ":1.9", 3);
  const uint8_t ones = 0x03, zero = 0x00, bit1 = 0x02;
  const uint64_t firstRequest = first.Set(&ones, &ones, 1);
  // The later region turns off only bit 1 of what the first turned on: 0x03 with bit 1 cleared is
  // 0x01, the output byte the good scan below reports.
  const uint64_t laterRequest = later.Set(&zero, &bit1, 1);
  auto requests = shared.Collect(8);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].slot, first.Outputs()->slot) << "the earlier subscriber first, so the later one wins";
  EXPECT_EQ(requests[1].slot, later.Outputs()->slot);

  SharedImage::Scan failed;
  failed.ok = false;
  failed.sequence = 41;
  failed.timeNs = 5;
  // The same requests are published twice, first with a failed scan and then with a good one, so
  // only the scan's result can make the difference in the acknowledgements.
  shared.Publish(failed, requests);
  auto copy = first.Snapshot();
  EXPECT_EQ(copy.flags & TEMBREL_IMAGE_VALID, 0u);
  EXPECT_EQ(copy.scan_count, 1u);
  // error_scan holds the scan's number in scan_count, here the first, while error_sequence is the
  // sequence the failed scan carried.
  EXPECT_EQ(copy.error_scan, 1u);
  EXPECT_EQ(copy.error_sequence, 41u);
  EXPECT_EQ(first.Slot(copy).acknowledged, 0u) << "no WriteIo answered";

  shared.Publish(GoodScan(42, {0x01, 0, 0, 0, 0, 0, 0, 0}), requests);
  copy = first.Snapshot();
  EXPECT_EQ(copy.flags, TEMBREL_IMAGE_VALID);
  EXPECT_EQ(copy.scan_count, 2u);
  EXPECT_EQ(copy.error_scan, 1u) << "the last failure stays on record";
  EXPECT_EQ(copy.sequence, 42u);
  EXPECT_EQ(copy.state, 0x20);
  EXPECT_EQ(copy.inputs[0], 42);
  EXPECT_EQ(copy.outputs[0], 0x01);
  EXPECT_EQ(copy.image_bytes, 8);
  EXPECT_EQ(first.Slot(copy).acknowledged, firstRequest);
  EXPECT_EQ(later.Slot(copy).acknowledged, laterRequest);
  EXPECT_EQ(copy.seq % 2, 0u);
}

TEST(SharedImage, SlotsRunOutAndADroppedRegionFreesItsSlot) {
  SharedImage shared;
  std::vector<ImageView> views;
  // Caller ":1.5" gets order 6, which the second opening below repeats. The vector moves its views
  // as it grows, and the move swaps the descriptors, so none is closed twice.
  for (unsigned i = 0; i < TEMBREL_IMAGE_SLOTS; ++i) views.push_back(OpenView(shared, ":1." + std::to_string(i), i + 1));
  int image = -1, outputs = -1;
  ErrorText error;
  EXPECT_EQ(shared.Open(":2.0", 100, 64, &image, &outputs, &error), -1);
  EXPECT_STREQ(error.c_str(), "Failed Too many output regions on one connection: at most 64.");

  // Opening again gives the same region.
  ImageView again = OpenView(shared, ":1.5", 6);
  EXPECT_EQ(again.Outputs()->region_id, views[5].Outputs()->region_id);

  // Noted before the drop, to compare with what the newcomer gets: the same slot under another
  // region id, which tells the two owners apart.
  const uint32_t slot = views[5].Outputs()->slot;
  const uint32_t oldId = views[5].Outputs()->region_id;
  shared.Drop(":1.5");
  EXPECT_FALSE(shared.Has(":1.5"));
  // No scan runs between the drop and this copy: Drop itself clears the slot in the image.
  auto copy = views[0].Snapshot();
  EXPECT_EQ(copy.slots[slot].owner, 0u);
  EXPECT_EQ(copy.slots[slot].status, TEMBREL_SLOT_FREE);
  ImageView newcomer = OpenView(shared, ":2.0", 100);
  EXPECT_EQ(newcomer.Outputs()->slot, slot);
  EXPECT_NE(newcomer.Outputs()->region_id, oldId);
  EXPECT_EQ(newcomer.Snapshot().slots[slot].owner, newcomer.Outputs()->region_id);
  // The dropped owner's mapping stays readable to it, and is read no more.
  const uint8_t b = 1;
  // Sets a bit in the old mapping although the newcomer now has the slot. If the two shared
  // memory, the bit would show up in a mask below.
  views[5].Set(&b, &b, 1);
  const auto requests = shared.Collect(8);
  // A region that has set nothing is still collected, with an empty mask.
  EXPECT_EQ(requests.size(), std::size_t(TEMBREL_IMAGE_SLOTS));
  for (const auto& r : requests) EXPECT_EQ(r.mask[0], 0) << "slot " << r.slot;
}

TEST(SharedImage, AWaiterWakesAtTheNextScanAndAtTheEnd) {
  SharedImage shared;
  ImageView view = OpenView(shared, ":1.1", 1);
  // Read before the waiter starts. If Publish comes first, WaitPast finds the word already changed
  // and returns without sleeping, so the order of the two threads does not matter.
  const uint32_t seq = view.Snapshot().seq;
  auto woke = std::async(std::launch::async, [&] { return view.WaitPast(seq, 10000); });
  shared.Publish(GoodScan(1), {});
  ASSERT_TRUE(woke.get());
  // One publication moves the word by two: odd while the image is being written, even again when
  // it is whole.
  EXPECT_EQ(view.Snapshot().seq, seq + 2);

  const uint32_t next = view.Snapshot().seq;
  woke = std::async(std::launch::async, [&] { return view.WaitPast(next, 10000); });
  shared.End();
  ASSERT_TRUE(woke.get());
  // The whole word is compared, so the end also takes back the valid flag that the scan before it
  // had set.
  EXPECT_EQ(view.Snapshot().flags, TEMBREL_IMAGE_ENDED);
  shared.Publish(GoodScan(2), {});
  EXPECT_EQ(view.Snapshot().scan_count, 1u) << "nothing after the end";
}

}  // namespace
}  // namespace tembrel
