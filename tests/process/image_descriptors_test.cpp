// Under a descriptor limit of 256, with shared images: every descriptor the
// server keeps for an image (the image, each output region) and passes in a
// reply counts against the same room as the gateway sockets. Whatever order
// the objects and images come in, OpenComm and OpenImage either work or say
// "Failed Too many ..." in the contract's error, never run out of descriptors,
// and the objects they admitted keep working.
#include <gtest/gtest.h>

#include "tembrel_names.h"

#include <string>
#include <vector>

#include "bus_client.h"
#include "gateway_sim.h"
#include "private_bus.h"
#include "tembrel_sandbox.h"

namespace tembrel::test {
namespace {

constexpr const char* kServerClass = contract::kVekIoServerPath;
constexpr const char* kImage = iface::kImage;

struct Outcome {
  bool ok = false;
  std::string error;  // name and description
};

template <typename Call>
Outcome Try(Call call) {
  Outcome o;
  try {
    call();
    o.ok = true;
  } catch (const sdbus::Error& e) {
    o.error = e.getName() + " " + e.getMessage();
  }
  return o;
}

// A refusal as the contract gives it: the exception with "Failed Too many".
void ExpectRefusal(const Outcome& o, const std::string& what) {
  EXPECT_EQ(o.error.rfind(std::string(error_name::kException) + " Failed Too many ", 0), 0u) << what << ": " << o.error;
}

class ImageDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.Run({"-RegServer"}).exitCode, 0);
    server_ = sandbox_.Start({"--nofile=256:256", kTembrel}, {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}},
                             "prlimit");
    ASSERT_EQ(server_->ReadLine(kDeadline).value_or("(nothing)"), "Service started");
    sim::SimConfig config;
    config.port = 0;
    sim_ = std::make_unique<sim::GatewaySim>(config);
    ASSERT_TRUE(sim_->Start()) << sim_->Error();
    own_ = client_.CreateInstance(kServerClass);
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->Terminate());
    EXPECT_EQ(server_->WaitExit(kDeadline), 0);
  }

  // Texts that differ after a second ':' are objects of their own.
  Outcome Open(int i, std::string* comm) {
    return Try([&] {
      std::string allocation;
      sdbus::ObjectPath path;
      client_.Object(own_)
          ->callMethod("OpenComm")
          .onInterface(iface::kVekIoServer)
          .withArguments(sim_->Address() + ":" + std::to_string(i), std::string("1"), int32_t(1000))
          .storeResultsTo(allocation, path);
      *comm = path;
    });
  }
  // Subscribe and OpenImage; the descriptors it gets are closed at once.
  Outcome Image(const std::string& comm) {
    return Try([&] {
      client_.Object(comm)->callMethod("Subscribe").onInterface(kImage).withArguments(uint32_t(60000));
      sdbus::UnixFd image, outputs;
      client_.Object(comm)->callMethod("OpenImage").onInterface(kImage).storeResultsTo(image, outputs);
    });
  }
  bool Works(const std::string& comm) {
    return Try([&] { client_.Object(comm)->callMethod("UpdateReadCache").onInterface(iface::kVekIoComm); })
        .ok;
  }

  Sandbox sandbox_;
  PrivateBus bus_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<sim::GatewaySim> sim_;
  BusClient client_{bus_.Address()};
  sdbus::ObjectPath own_;
};

TEST_F(ImageDescriptors, ObjectsFirstThenTheirImages) {
  std::vector<std::string> comms;
  Outcome refused;
  for (int i = 0; i < 300; ++i) {
    std::string comm;
    Outcome o = Open(i, &comm);
    if (!o.ok) {
      refused = o;
      break;
    }
    comms.push_back(comm);
  }
  ASSERT_GT(comms.size(), 20u);
  ExpectRefusal(refused, "OpenComm");
  size_t images = 0;
  for (const std::string& comm : comms) {
    const Outcome o = Image(comm);
    if (o.ok) {
      ++images;
    } else {
      ExpectRefusal(o, "OpenImage");
    }
  }
  EXPECT_EQ(images, 0u) << "the sockets took the whole room";
  for (const std::string& comm : comms) EXPECT_TRUE(Works(comm)) << comm;
  // Releases make room for an image again: its two descriptors and the four
  // its reply passes.
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ(client_.Release(comms[i]), 0u);
  Outcome again;
  EXPECT_TRUE(WaitUntil([&] { return (again = Image(comms.back())).ok; }, kDeadline)) << again.error;
}

TEST_F(ImageDescriptors, EachObjectWithItsImage) {
  std::vector<std::string> comms;
  for (int i = 0; i < 300; ++i) {
    std::string comm;
    Outcome o = Open(i, &comm);
    if (!o.ok) {
      ExpectRefusal(o, "OpenComm");
      break;
    }
    comms.push_back(comm);
    const Outcome image = Image(comm);
    if (!image.ok) ExpectRefusal(image, "OpenImage " + std::to_string(i));
  }
  ASSERT_GT(comms.size(), 20u);
  for (const std::string& comm : comms) EXPECT_TRUE(Works(comm)) << comm;
}

}  // namespace
}  // namespace tembrel::test
