// A region dropped while a scan that copied it is under way (its owner left
// the bus during the scan's exchanges): the scan's acknowledgement must not
// land in the freed slot, where the next region would find it and take a
// request of its own for acknowledged before any WriteIo carried it.
#include <gtest/gtest.h>

#include <string>

#include "shared_image.h"
#include "shared_image_view.h"

namespace tembrel {
namespace {

using test::ImageView;

ImageView OpenView(SharedImage& shared, const std::string& caller, uint64_t order) {
  int image = -1, outputs = -1;
  ErrorText error;
  EXPECT_EQ(shared.Open(caller, order, 64, &image, &outputs, &error), 0) << error.c_str();
  return ImageView(image, outputs);
}

SharedImage::Scan Good(const std::vector<uint8_t>& image) {
  SharedImage::Scan scan;
  scan.ok = true;
  scan.timeNs = 1;
  scan.sequence = 7;
  scan.ioCount = 64;
  scan.inputs = image;
  scan.outputs = image;
  return scan;
}

TEST(SharedImageSlots, AScanOfARegionDroppedMeanwhileAcknowledgesNothingInItsSlot) {
  const std::vector<uint8_t> image(8);
  const uint8_t on = 1;
  for (const bool reopenFirst : {false, true}) {
    SCOPED_TRACE(reopenFirst ? "the slot taken again before the scan ends" : "the slot taken again after it");
    SharedImage shared;
    uint64_t mark = 0;
    {
      ImageView gone = OpenView(shared, ":1.1", 1);
      for (int i = 0; i < 5; ++i) mark = gone.Set(&on, &on, 1);
    }
    const auto requests = shared.Collect(8);  // the scan copies the region
    ASSERT_EQ(requests.size(), 1u);
    shared.Drop(":1.1");  // its owner leaves during the scan's exchanges
    ImageView next;
    if (reopenFirst) next = OpenView(shared, ":1.2", 2);
    shared.Publish(Good(image), requests);
    if (!reopenFirst) next = OpenView(shared, ":1.2", 2);
    ASSERT_EQ(next.Outputs()->slot, requests[0].slot) << "the freed slot is taken again";
    const uint64_t request = next.Set(&on, &on, 1);
    ASSERT_LT(request, mark);
    EXPECT_EQ(next.Slot(next.Snapshot()).acknowledged, 0u) << "no scan has carried its request";
  }
}

}  // namespace
}  // namespace tembrel
