// libtembrel-image against the real tembrel on a private bus and the
// simulator: open, consistent reads, waiting for scans and acknowledgements,
// the ends of a region; and clients that scribble, try to resize, stop or
// crash, while another client's cycles go on undisturbed.
#include "tembrel_image.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <functional>
#include <vector>
#include <chrono>
#include <memory>
#include <string>

#include "child_process.h"
#include "command_names.h"
#include "loopback_sim.h"
#include "tembrel_names_c.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

struct ImageCloser {
  void operator()(tembrel_image* image) const { tembrel_image_close(image); }
};
using ImagePtr = std::unique_ptr<tembrel_image, ImageCloser>;

class ImageLibrary : public ::testing::Test {
 protected:
  ImagePtr Connect(uint32_t periodMs = 2) {
    tembrel_image* image = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = tembrel_image_connect(bus_.Address().c_str(), sim_->Address().c_str(), "1", 2000, periodMs, &image,
                                        &error);
    EXPECT_EQ(r, 0) << (error.message ? error.message : strerror(-r));
    sd_bus_error_free(&error);
    return ImagePtr(image);
  }
  static tembrel_image_snapshot Read(const tembrel_image* image) {
    tembrel_image_snapshot s{};
    EXPECT_EQ(tembrel_image_read(image, &s), 0);
    return s;
  }
  // Waits scan by scan until the check holds.
  static bool WaitFor(const tembrel_image* image, const std::function<bool(const tembrel_image_snapshot&)>& check) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      const auto s = Read(image);
      if (check(s)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      if (tembrel_image_wait(image, s.seq, 1000) == -EPIPE) return check(Read(image));
    }
  }
  // A cycle of the well-behaved client: toggles point 0, waits for its
  // acknowledgement, and finds it at the gateway.
  void Cycles(tembrel_image* image, int count) {
    for (int i = 0; i < count; ++i) {
      const uint8_t value = uint8_t(i & 1), mask = 0x01;
      uint64_t request = 0;
      ASSERT_EQ(tembrel_image_set_outputs(image, &value, &mask, 1, &request), 0);
      ASSERT_EQ(tembrel_image_wait_ack(image, request, 20000), 0) << "cycle " << i;
      EXPECT_EQ(sim_->Outputs()[0] & 0x01, value) << "cycle " << i;
      EXPECT_EQ(Read(image).slot_status, TEMBREL_SLOT_MERGED);
    }
  }

  std::unique_ptr<sim::GatewaySim> sim_ = StartLoopbackSim(RunningGateway(64));
  TembrelOnBus bus_;
};

TEST_F(ImageLibrary, ReadsWaitsSetsAndIsAcknowledged) {
  ImagePtr image = Connect();
  ASSERT_TRUE(image);
  ASSERT_TRUE(WaitFor(image.get(), [](const auto& s) { return (s.flags & TEMBREL_IMAGE_VALID) != 0; }));
  auto s = Read(image.get());
  EXPECT_EQ(s.io_count, 64u);
  EXPECT_EQ(s.image_bytes, 8);
  EXPECT_EQ(s.state, 0x20);
  EXPECT_EQ(s.inputs[0], 0x11);
  EXPECT_EQ(s.inputs[7], 0x88);
  EXPECT_FALSE(s.region_lost);

  sim_->SetInputs({0x01, 0x02});
  ASSERT_TRUE(WaitFor(image.get(), [](const auto& s) { return s.inputs[0] == 0x01 && s.inputs[1] == 0x02; }));
  // Each wait ends at the next scan.
  s = Read(image.get());
  ASSERT_EQ(tembrel_image_wait(image.get(), s.seq, 20000), 0);
  EXPECT_GT(Read(image.get()).scan_count, s.scan_count);

  const uint8_t values[3] = {0xF0, 0x0F, 0x55}, mask[3] = {0xFF, 0xFF, 0x0F};
  uint64_t request = 0;
  ASSERT_EQ(tembrel_image_set_outputs(image.get(), values, mask, 3, &request), 0);
  EXPECT_EQ(request, 1u);
  ASSERT_EQ(tembrel_image_wait_ack(image.get(), request, 20000), 0);
  EXPECT_EQ(sim_->Outputs()[0], 0xF0);
  EXPECT_EQ(sim_->Outputs()[1], 0x0F);
  EXPECT_EQ(sim_->Outputs()[2], 0x05);
  ASSERT_TRUE(WaitFor(image.get(), [](const auto& s) { return s.outputs[2] == 0x05; }));
  EXPECT_EQ(tembrel_image_wait_ack(image.get(), request, 0), 0) << "already acknowledged";

  uint8_t big[65] = {};
  EXPECT_EQ(tembrel_image_set_outputs(image.get(), big, big, sizeof big, &request), -EINVAL);
  ASSERT_EQ(tembrel_image_set_outputs(image.get(), nullptr, nullptr, 0, &request), 0) << "a zero mask: nothing set";
  ASSERT_EQ(tembrel_image_wait_ack(image.get(), request, 20000), 0);
  EXPECT_EQ(sim_->Outputs()[0], 0xF0) << "the last values stay";
}

TEST_F(ImageLibrary, WaitsEndInTimeAndWhenTheRegionOrTheImageEnds) {
  ImagePtr image = Connect(60000);
  ASSERT_TRUE(image);
  ASSERT_TRUE(WaitFor(image.get(), [](const auto& s) { return s.scan_count >= 1; }));
  const auto s = Read(image.get());
  EXPECT_EQ(tembrel_image_wait(image.get(), s.seq, 50), -ETIMEDOUT);
  uint64_t request = 0;
  const uint8_t one = 1;
  ASSERT_EQ(tembrel_image_set_outputs(image.get(), &one, &one, 1, &request), 0);
  EXPECT_EQ(tembrel_image_wait_ack(image.get(), request, 50), -ETIMEDOUT) << "the next scan is a minute away";

  sd_bus* bus = tembrel_image_bus(image.get());
  const char* comm = tembrel_image_comm_path(image.get());
  ASSERT_GE(sd_bus_call_method(bus, contract::kBusName, comm, iface::kImage, "Unsubscribe", nullptr, nullptr,
                               ""),
            0);
  EXPECT_EQ(tembrel_image_wait_ack(image.get(), request, 20000), -ENOLINK);
  EXPECT_TRUE(Read(image.get()).region_lost);
  ASSERT_GE(sd_bus_call_method(bus, contract::kBusName, comm, iface::kUnknown, "Release", nullptr, nullptr,
                               ""),
            0);
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  int r = 0;
  while ((r = tembrel_image_wait(image.get(), Read(image.get()).seq, 1000)) == 0 &&
         std::chrono::steady_clock::now() < end) {
  }
  EXPECT_EQ(r, -EPIPE);
  EXPECT_EQ(Read(image.get()).flags, TEMBREL_IMAGE_ENDED);
}

TEST_F(ImageLibrary, OpeningFailsClearly) {
  tembrel_image* image = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  auto silent = StartLoopbackSim(RunningGateway(64));
  silent->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  EXPECT_LT(tembrel_image_connect(bus_.Address().c_str(), silent->Address().c_str(), "1", 100, 5, &image, &error), 0);
  EXPECT_EQ(image, nullptr);
  EXPECT_STREQ(error.name, error_name::kException);
  sd_bus_error_free(&error);
  EXPECT_EQ(tembrel_image_connect(bus_.Address().c_str(), sim_->Address().c_str(), "1", 100, 0, &image, &error),
            -EIO) << "a period out of range is the server's error";
  EXPECT_STREQ(error.name, error_name::kException);
  sd_bus_error_free(&error);
}

// Each way a client can misbehave: the other client's cycles go on and are
// acknowledged, the server stays, the rogue's region is skipped (or served
// as before, when its harm was refused or it floods the doorbell), and once
// the rogue is off the bus
// its region goes and its last values stay at the gateway.
TEST_F(ImageLibrary, ARogueClientDisturbsNeitherTheScanNorOthers) {
  struct Case {
    const char* mode;
    std::function<bool(uint32_t status)> status;
  };
  const std::vector<Case> cases = {
      {"scribble", [](uint32_t s) { return s == TEMBREL_SLOT_BAD_HEADER || s == TEMBREL_SLOT_BUSY; }},
      {"truncate", [](uint32_t s) { return s == TEMBREL_SLOT_MERGED; }},
      {"stop", [](uint32_t s) { return s == TEMBREL_SLOT_BUSY; }},
      {"crash", [](uint32_t s) { return s == TEMBREL_SLOT_FREE; }},
      {"ring", [](uint32_t s) { return s == TEMBREL_SLOT_MERGED; }},
  };
  // Holds the local server between the cases, which would otherwise end it.
  ImagePtr keeper = Connect(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ImagePtr mine = Connect();
    ASSERT_TRUE(mine);
    const tembrel_image_header* header = tembrel_image_region(mine.get());
    ChildProcess rogue({ROGUE_CLIENT_BIN, bus_.Address(), sim_->Address(), c.mode});
    ASSERT_TRUE(rogue.Started()) << rogue.Error();
    const auto ready = rogue.ReadLine(kDeadline);
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "(nothing)");
    const unsigned slot = unsigned(std::stoul(ready->substr(6)));
    ASSERT_LT(slot, TEMBREL_IMAGE_SLOTS);
    EXPECT_EQ(sim_->Outputs()[1] & 0x80, 0x80) << "the rogue's output went out";
    if (std::string(c.mode) == "truncate") {
      EXPECT_EQ(rogue.ReadLine(kDeadline).value_or(""), "refused 10 of 10");
    }
    if (std::string(c.mode) == "crash") {
      EXPECT_EQ(rogue.WaitExit(kDeadline), 128 + SIGKILL);
    }

    Cycles(mine.get(), 20);
    EXPECT_TRUE(WaitUntil([&] { return c.status(__atomic_load_n(&header->slots[slot].status, __ATOMIC_ACQUIRE)); },
                          kDeadline))
        << "status " << header->slots[slot].status;

    rogue.Kill();
    EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&header->slots[slot].owner, __ATOMIC_ACQUIRE) == 0; },
                          kDeadline))
        << "the region goes with its owner";
    Cycles(mine.get(), 5);
    EXPECT_EQ(sim_->Outputs()[1] & 0x80, 0x80) << "its last values stay";
    EXPECT_NE(Read(mine.get()).flags & TEMBREL_IMAGE_VALID, 0u);
    EXPECT_TRUE(bus_.ServerRunning());
  }
}

// Image.Safety on the image's own connection.
struct Safety {
  std::string owner;
  uint32_t leaseMs = 0, flags = 0, remainingMs = 0, trips = 0;
  int tripped = 0;
  std::string reason;
};
Safety SafetyOf(tembrel_image* image) {
  Safety s;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(tembrel_image_bus(image), TEMBREL_BUS_NAME, tembrel_image_comm_path(image),
                                   TEMBREL_INTERFACE_IMAGE, "Safety", nullptr, &reply, "");
  EXPECT_GE(r, 0) << strerror(-r);
  const char *owner = "", *reason = "";
  if (r >= 0) {
    EXPECT_GE(sd_bus_message_read(reply, "suuubus", &owner, &s.leaseMs, &s.flags, &s.remainingMs, &s.tripped, &s.trips,
                                  &reason),
              0);
  }
  s.owner = owner;
  s.reason = reason;
  sd_bus_message_unref(reply);
  return s;
}

// Arm's outcome with the server's message ("" on success).
std::string Arm(tembrel_image* image, uint32_t leaseMs, uint8_t value, uint8_t mask, uint32_t flags,
                size_t bytes = 1) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = tembrel_image_arm(image, leaseMs, &value, &mask, bytes, flags, &error);
  std::string outcome = r == 0 ? "" : (error.message ? error.message : strerror(-r));
  sd_bus_error_free(&error);
  return outcome;
}

// The heartbeat raised at every scan keeps a lease of 50 ms for many leases;
// once it stops, the lease runs out and the safe values go out.
TEST_F(ImageLibrary, TheHeartbeatKeepsTheLeaseAndItsSilenceTrips) {
  ImagePtr image = Connect(5);
  ASSERT_TRUE(image);
  const uint8_t one = 1;
  uint64_t request = 0;
  ASSERT_EQ(tembrel_image_set_outputs(image.get(), &one, &one, 1, &request), 0);
  ASSERT_EQ(tembrel_image_wait_ack(image.get(), request, 20000), 0);
  ASSERT_EQ(Arm(image.get(), 50, 0x00, 0x01, 0), "");
  EXPECT_EQ(SafetyOf(image.get()).leaseMs, 50u);

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(tembrel_image_heartbeat(image.get()), 0);
    ASSERT_EQ(tembrel_image_wait(image.get(), Read(image.get()).seq, 20000), 0);
    tembrel_image_process(image.get());
  }
  Safety s = SafetyOf(image.get());
  EXPECT_EQ(s.trips, 0u) << s.reason;
  EXPECT_EQ(sim_->Outputs()[0] & 0x01, 0x01);

  ASSERT_TRUE(WaitUntil([&] { return (sim_->Outputs()[0] & 0x01) == 0; }, kDeadline)) << "no beat, yet no trip";
  s = SafetyOf(image.get());
  EXPECT_TRUE(s.tripped);
  EXPECT_EQ(s.reason, "lease expired");
  // The safe state holds: the region's outputs are refused until it ends.
  ASSERT_EQ(tembrel_image_set_outputs(image.get(), &one, &one, 1, &request), 0);
  ASSERT_TRUE(WaitFor(image.get(), [](const auto& s) { return s.slot_status == TEMBREL_SLOT_REFUSED; }));
  // A beat again ends a safe state without latch, and the region is merged.
  ASSERT_EQ(tembrel_image_heartbeat(image.get()), 0);
  ASSERT_TRUE(WaitUntil([&] { return !SafetyOf(image.get()).tripped; }, kDeadline))
      << "the heartbeat renews the lease, yet did not end the safe state as Kick does";
  ASSERT_EQ(tembrel_image_set_outputs(image.get(), &one, &one, 1, &request), 0);
  ASSERT_EQ(tembrel_image_wait_ack(image.get(), request, 20000), 0);
  EXPECT_EQ(sim_->Outputs()[0] & 0x01, 0x01);
}

// What Arm refuses, another client's outputs while the owner is exclusive,
// and a disarm that leaves the outputs as they are.
TEST_F(ImageLibrary, ArmRefusesExcludesOthersAndDisarmLeavesTheOutputs) {
  ImagePtr owner = Connect(5), other = Connect(5);
  ASSERT_TRUE(owner && other);
  uint8_t big[65] = {};
  sd_bus_error error = SD_BUS_ERROR_NULL;
  EXPECT_EQ(tembrel_image_arm(owner.get(), 100, big, big, sizeof big, 0, &error), -EINVAL);
  EXPECT_EQ(tembrel_image_arm(owner.get(), 100, nullptr, big, 1, 0, &error), -EINVAL);
  for (const auto& [lease, flags] : std::vector<std::pair<uint32_t, uint32_t>>{{9, 0}, {60001, 0}, {100, 4}}) {
    SCOPED_TRACE(lease);
    EXPECT_NE(Arm(owner.get(), lease, 0, 1, flags).find("Failed"), std::string::npos);
  }
  EXPECT_EQ(SafetyOf(owner.get()).owner, "") << "nothing refused arms";

  ASSERT_EQ(Arm(owner.get(), 60000, 0x00, 0x01, TEMBREL_IMAGE_SAFE_EXCLUSIVE), "");
  const std::string ownerName = SafetyOf(owner.get()).owner;
  ASSERT_NE(ownerName, "");
  EXPECT_NE(Arm(other.get(), 100, 0, 1, 0).find(ownerName), std::string::npos) << "names the owner";
  const uint8_t one = 1;
  uint64_t request = 0;
  ASSERT_EQ(tembrel_image_set_outputs(other.get(), &one, &one, 1, &request), 0);
  ASSERT_TRUE(WaitFor(other.get(), [](const auto& s) { return s.slot_status == TEMBREL_SLOT_REFUSED; }));
  EXPECT_EQ(sim_->Outputs()[0] & 0x01, 0x00);
  ASSERT_EQ(tembrel_image_set_outputs(owner.get(), &one, &one, 1, &request), 0);
  ASSERT_EQ(tembrel_image_wait_ack(owner.get(), request, 20000), 0);
  EXPECT_EQ(sim_->Outputs()[0] & 0x01, 0x01);

  // Re-armed by the owner with a short lease, then disarmed: no trip, ever.
  ASSERT_EQ(Arm(owner.get(), 20, 0x00, 0x01, TEMBREL_IMAGE_SAFE_EXCLUSIVE), "");
  ASSERT_EQ(tembrel_image_disarm(owner.get(), &error), 0);
  const Safety s = SafetyOf(owner.get());
  EXPECT_EQ(s.owner, "");
  EXPECT_FALSE(WaitUntil([&] { return SafetyOf(owner.get()).trips > 0; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(sim_->Outputs()[0] & 0x01, 0x01);
  EXPECT_LT(tembrel_image_disarm(owner.get(), &error), 0) << "not armed";
  EXPECT_NE(std::string(error.message ? error.message : "").find("not armed"), std::string::npos);
  sd_bus_error_free(&error);
}

size_t WriteIos(const sim::GatewaySim& sim) {
  for (const auto& [code, count] : sim.CommandTally())
    if (code == sim::kWriteIo) return count;
  return 0;
}

// With a period of a minute no scan comes during the test: a pushed request
// is written and acknowledged at once, one WriteIo carries what two clients
// set, and a refused region is not written.
TEST_F(ImageLibrary, PushedOutputsGoOutAtOnceAndShareOneWriteIo) {
  ImagePtr a = Connect(60000), b = Connect(60000);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitFor(a.get(), [](const auto& s) { return (s.flags & TEMBREL_IMAGE_VALID) != 0; }));
  EXPECT_EQ(tembrel_image_region(a.get())->revision, TEMBREL_IMAGE_REVISION);
  const uint64_t scans = Read(a.get()).scan_count;

  const uint8_t bit0 = 0x01, bit1 = 0x02, bit2 = 0x04;
  uint64_t ra = 0, rb = 0;
  ASSERT_EQ(tembrel_image_set_outputs(a.get(), &bit0, &bit0, 1, &ra), 0);
  ASSERT_EQ(tembrel_image_push_outputs(a.get()), 0);
  ASSERT_EQ(tembrel_image_wait_ack(a.get(), ra, 20000), 0);
  EXPECT_EQ(sim_->Outputs()[0], 0x01);
  EXPECT_EQ(Read(a.get()).outputs[0], 0x01) << "the image shows the outputs as written";

  // b sets without a push, a pushes: both go in one WriteIo.
  const size_t before = WriteIos(*sim_);
  ASSERT_EQ(tembrel_image_set_outputs(b.get(), &bit2, &bit2, 1, &rb), 0);
  ASSERT_EQ(tembrel_image_set_outputs(a.get(), &bit1, &bit1, 1, &ra), 0);
  ASSERT_EQ(tembrel_image_push_outputs(a.get()), 0);
  ASSERT_EQ(tembrel_image_wait_ack(a.get(), ra, 20000), 0);
  ASSERT_EQ(tembrel_image_wait_ack(b.get(), rb, 0), 0);
  EXPECT_EQ(sim_->Outputs()[0], 0x07) << "bit 0 stays as last set";
  EXPECT_EQ(WriteIos(*sim_), before + 1);

  // a owns the outputs exclusively: b's push writes nothing.
  ASSERT_EQ(Arm(a.get(), 60000, 0x00, 0x00, TEMBREL_IMAGE_SAFE_EXCLUSIVE), "");
  const uint8_t zero = 0;
  ASSERT_EQ(tembrel_image_set_outputs(b.get(), &zero, &bit2, 1, &rb), 0);
  ASSERT_EQ(tembrel_image_push_outputs(b.get()), 0);
  ASSERT_TRUE(WaitFor(b.get(), [](const auto& s) { return s.slot_status == TEMBREL_SLOT_REFUSED; }));
  EXPECT_EQ(sim_->Outputs()[0], 0x07);
  EXPECT_EQ(Read(a.get()).scan_count, scans) << "no scan did any of it";
}

// The README's two examples against the same bus, found the way a
// program finds it (DBUS_SESSION_BUS_ADDRESS).
TEST_F(ImageLibrary, TheExamplesRun) {
  const ChildProcess::Env env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}};
  const auto lines = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  ChildProcess python({"/usr/bin/python3", READ_IMAGE_PY, sim_->Address(), "3"}, env, {}, true);
  const std::string read = python.ReadRest(kDeadline);
  EXPECT_EQ(python.WaitExit(kDeadline), 0) << read;
  EXPECT_EQ(lines(read, "state 0x20 inputs 1122334455667788"), 3u) << read;

  ChildProcess mirror({MIRROR_BIN, sim_->Address(), "3"}, env, {}, true);
  const std::string mirrored = mirror.ReadRest(kDeadline);
  EXPECT_EQ(mirror.WaitExit(kDeadline), 0) << mirrored;
  EXPECT_EQ(lines(mirrored, "input 0 = 1, output 0 acknowledged"), 3u) << mirrored;
  EXPECT_EQ(sim_->Outputs()[0] & 0x01, 0x01);
}

}  // namespace
}  // namespace tembrel::test
