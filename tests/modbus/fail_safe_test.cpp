// The face's fail-safe with the real tembrel and the simulator: armed at
// open with the configured safe values; a client that writes keeps the
// outputs, one that wrote and vanished trips them after the lease (and so
// does a face no client ever wrote to); the next write ends the safe state
// and is applied; registers 107 and 108 say so; other bus clients cannot
// write while the face owns the outputs.
#include <gtest/gtest.h>

#include "tembrel_names.h"
#include <modbus.h>

#include "bus_client.h"
#include "loopback_sim.h"
#include "modbus_face.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

constexpr int kLeaseMs = 200;

class FailSafeTest : public ::testing::Test {
 protected:
  FailSafeTest() {
    sim::SimConfig c = RunningGateway(64);
    sim_ = StartLoopbackSim(c);
  }

  // The face with points 32-39 safe at 1 (visible against the zeros a new
  // gateway has) and 40-47 at 0.
  void StartFace() {
    FaceUnit u{.address = sim_->Address(), .writable = "32-63"};
    u.extraKeys = "safe = 32-39=1,40-47=0\nlease_ms = " + std::to_string(kLeaseMs) + "\n";
    face_ = std::make_unique<ModbusFace>(dir_, server_.Address(), std::vector<FaceUnit>{u});
    ASSERT_TRUE(face_->Start());
    ctx_ = modbus_new_tcp("127.0.0.1", face_->Port());
    modbus_set_slave(ctx_, 1);
    modbus_set_response_timeout(ctx_, 5, 0);
    ASSERT_EQ(modbus_connect(ctx_), 0);
    // Open and scanning: register 106.
    ASSERT_TRUE(WaitUntil(
        [&] {
          uint16_t r = 0;
          return modbus_read_input_registers(ctx_, 106, 1, &r) == 1 && r == 1;
        },
        kFaceDeadline));
  }
  ~FailSafeTest() override {
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }

  // Registers 107 (trips) and 108 (the safe state holds); {-1, -1} on failure.
  std::pair<int, int> Safety() {
    uint16_t r[2];
    if (modbus_read_input_registers(ctx_, 107, 2, r) != 2) return {-1, -1};
    return {r[0], r[1]};
  }

  TempDir dir_{"tembrel-modbus-safe"};
  TembrelOnBus server_;
  std::unique_ptr<sim::GatewaySim> sim_;
  std::unique_ptr<ModbusFace> face_;
  modbus_t* ctx_ = nullptr;
};

TEST_F(FailSafeTest, NoClientEverWroteTheOutputsGoSafeAfterTheLease) {
  StartFace();
  ASSERT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0xFF; }, kFaceDeadline));
  EXPECT_EQ(sim_->Outputs().at(5), 0x00);
  EXPECT_TRUE(WaitUntil([&] { return Safety() == std::pair{1, 1}; }, kFaceDeadline));
  // While it holds, the point tables still answer, with the safe values.
  uint8_t coils[8];
  ASSERT_TRUE(WaitUntil([&] { return modbus_read_bits(ctx_, 32, 8, coils) == 8 && coils[0] == 1 && coils[7] == 1; },
                        kFaceDeadline));
}

TEST_F(FailSafeTest, AClientThatWritesKeepsTheOutputsAndOneThatVanishedTripsThem) {
  StartFace();
  // The lease runs from the face's start: on a slow machine it may have
  // tripped already, and this first write ends that.
  const uint8_t zeros[8] = {};
  ASSERT_EQ(modbus_write_bits(ctx_, 32, 8, zeros), 8);
  ASSERT_EQ(sim_->Outputs().at(4), 0x00);
  // Writing every lease/4 for ten leases: no trip.
  const auto start = std::chrono::steady_clock::now();
  bool on = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(10 * kLeaseMs)) {
    on = !on;
    ASSERT_EQ(modbus_write_bit(ctx_, 33, on), 1);
    ASSERT_EQ(sim_->Outputs().at(4), on ? 0x02 : 0x00);
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaseMs / 4);
    // A read meanwhile: reads do not renew the lease, the writes do.
    WaitUntil([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::milliseconds(kLeaseMs));
  }
  const auto [tripsBefore, holds] = Safety();
  ASSERT_GE(tripsBefore, 0);
  EXPECT_EQ(holds, 0);
  ASSERT_EQ(modbus_write_bit(ctx_, 40, 1), 1);
  // The client vanishes: its connection closes, nothing more is written.
  modbus_close(ctx_);
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0xFF && sim_->Outputs().at(5) == 0x00; }, kFaceDeadline));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(kLeaseMs / 2));
  ASSERT_EQ(modbus_connect(ctx_), 0);
  ASSERT_TRUE(WaitUntil([&] { return Safety() == std::pair{tripsBefore + 1, 1}; }, kFaceDeadline));
  // The next write ends the safe state and is applied.
  ASSERT_EQ(modbus_write_bit(ctx_, 34, 0), 1);
  EXPECT_EQ(sim_->Outputs().at(4), 0xFB);
  EXPECT_TRUE(WaitUntil([&] { return Safety() == std::pair{tripsBefore + 1, 0}; }, kFaceDeadline));
}

TEST_F(FailSafeTest, WhileTheFaceOwnsTheOutputsOtherBusClientsCannotWriteThem) {
  StartFace();
  ASSERT_EQ(modbus_write_bit(ctx_, 32, 1), 1);
  BusClient other(server_.Address());
  const sdbus::ObjectPath serverObject = other.CreateInstance(contract::kVekIoServerPath);
  std::string allocation;
  sdbus::ObjectPath comm;
  other.Object(serverObject)
      ->callMethod("OpenComm")
      .onInterface(iface::kVekIoServer)
      .withArguments(sim_->Address(), std::string("1"), int32_t(1000))
      .storeResultsTo(allocation, comm);
  std::string error;
  try {
    other.Object(comm)
        ->callMethod("Write")
        .onInterface(iface::kImage)
        .withArguments(std::vector<uint8_t>{0, 0, 0, 0, 0x80}, std::vector<uint8_t>{0, 0, 0, 0, 0x80});
  } catch (const sdbus::Error& e) {
    error = e.getMessage();
  }
  EXPECT_NE(error.find("Failed"), std::string::npos) << error;
  EXPECT_EQ(sim_->Outputs().at(4) & 0x80, 0);
}

// The face itself killed: its connection to the bus goes, and tembrel trips
// the outputs at once for the gateway's other holder.
TEST_F(FailSafeTest, AKilledFaceLeavesTheOutputsSafe) {
  StartFace();
  BusClient other(server_.Address());
  const sdbus::ObjectPath serverObject = other.CreateInstance(contract::kVekIoServerPath);
  std::string allocation;
  sdbus::ObjectPath comm;
  other.Object(serverObject)
      ->callMethod("OpenComm")
      .onInterface(iface::kVekIoServer)
      .withArguments(sim_->Address(), std::string("1"), int32_t(1000))
      .storeResultsTo(allocation, comm);
  const uint8_t zeros[8] = {};
  ASSERT_EQ(modbus_write_bits(ctx_, 32, 8, zeros), 8);
  ASSERT_EQ(sim_->Outputs().at(4), 0x00);
  ASSERT_TRUE(face_->Child().Kill());
  EXPECT_TRUE(WaitUntil([&] { return sim_->Outputs().at(4) == 0xFF; }, kFaceDeadline));
}

// Another client owns the outputs: the face cannot arm, so it does not open
// the unit, and does as soon as that owner disarms.
TEST_F(FailSafeTest, WhileAnotherClientOwnsTheOutputsTheUnitIsNotOpened) {
  BusClient other(server_.Address());
  const sdbus::ObjectPath serverObject = other.CreateInstance(contract::kVekIoServerPath);
  std::string allocation;
  sdbus::ObjectPath comm;
  other.Object(serverObject)
      ->callMethod("OpenComm")
      .onInterface(iface::kVekIoServer)
      .withArguments(sim_->Address(), std::string("1"), int32_t(1000))
      .storeResultsTo(allocation, comm);
  other.Object(comm)
      ->callMethod("Arm")
      .onInterface(iface::kImage)
      .withArguments(uint32_t(60000), std::vector<uint8_t>(8), std::vector<uint8_t>(8), uint32_t(2));
  FaceUnit u{.address = sim_->Address(), .writable = "32-63"};
  u.extraKeys = "safe = 32-39=1\nlease_ms = " + std::to_string(kLeaseMs) + "\n";
  face_ = std::make_unique<ModbusFace>(dir_, server_.Address(), std::vector<FaceUnit>{u});
  ASSERT_TRUE(face_->Start(true));
  ctx_ = modbus_new_tcp("127.0.0.1", face_->Port());
  modbus_set_slave(ctx_, 1);
  ASSERT_EQ(modbus_connect(ctx_), 0);
  ASSERT_TRUE(face_->WaitForLog("unit 1: cannot open " + sim_->Address() + ": Arm: Failed the outputs are owned by"));
  // Its attempts fail meanwhile: not open, no point served.
  uint8_t bits[8];
  uint16_t scanning = 1;
  EXPECT_EQ(modbus_read_input_bits(ctx_, 0, 8, bits), -1);
  EXPECT_EQ(errno, EMBXGTAR);
  EXPECT_EQ(modbus_read_input_registers(ctx_, 106, 1, &scanning), 1);
  EXPECT_EQ(scanning, 0);
  other.Object(comm)->callMethod("Disarm").onInterface(iface::kImage);
  EXPECT_TRUE(WaitUntil([&] { return modbus_read_input_bits(ctx_, 0, 8, bits) == 8; }, kFaceDeadline));
  EXPECT_EQ(modbus_write_bit(ctx_, 32, 1), 1);
}

}  // namespace
}  // namespace tembrel::test
