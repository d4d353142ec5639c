// Texts with noncharacters from a caller that holds a reference: the bus
// passes them, the server's bus library refuses to read them. The answer is
// the contract's one for a bad argument, InvalidArgs, and the server goes on.
// The client is plain sd-bus, which fills a string's space without checking
// it (its append and read of a string refuse noncharacters).
#include <gtest/gtest.h>

#include "tembrel_names.h"
#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include "loopback_sim.h"
#include "tembrel_on_bus.h"

namespace tembrel::test {
namespace {

constexpr const char* kName = contract::kBusName;

class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
  }
  ~RawClient() { sd_bus_flush_close_unref(bus_); }

  // A call whose arguments are added by fill; the error name, empty on success.
  template <typename Fill>
  std::string Call(const std::string& path, const char* interface, const char* member, Fill fill,
                   sd_bus_message** reply = nullptr) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, kName, path.c_str(), interface, member) < 0) return "(no message)";
    if (fill(m) < 0) {
      sd_bus_message_unref(m);
      return "(not filled)";
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* r = nullptr;
    const int rc = sd_bus_call(bus_, m, 10 * 1000 * 1000, &error, &r);
    sd_bus_message_unref(m);
    std::string name = rc < 0 ? (error.name ? error.name : "(no name)") : "";
    sd_bus_error_free(&error);
    if (reply)
      *reply = r;
    else
      sd_bus_message_unref(r);
    return name;
  }

 private:
  sd_bus* bus_ = nullptr;
};

// A string's bytes as given, unchecked.
int AppendRaw(sd_bus_message* m, const std::string& bytes) {
  char* space = nullptr;
  const int r = sd_bus_message_append_string_space(m, bytes.size(), &space);
  if (r >= 0) std::memcpy(space, bytes.data(), bytes.size());
  return r;
}

TEST(NoncharacterArgs, AreInvalidArgsFromEveryMemberThatTakesAText) {
  TembrelOnBus server;
  auto sim = StartLoopbackSim();
  RawClient client(server.Address());
  sd_bus_message* reply = nullptr;
  ASSERT_EQ(client.Call(contract::kVekIoServerPath, iface::kClassFactory, "CreateInstance",
                        [](sd_bus_message*) { return 0; }, &reply),
            "");
  const char* text = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "o", &text), 0);
  const std::string serverPath = text;
  sd_bus_message_unref(reply);
  ASSERT_EQ(client.Call(contract::kVekIoCommPath, iface::kClassFactory, "CreateInstance",
                        [](sd_bus_message*) { return 0; }, &reply),
            "");
  ASSERT_GE(sd_bus_message_read(reply, "o", &text), 0);
  const std::string commPath = text;
  sd_bus_message_unref(reply);

  // U+FDD0, U+FFFE, U+FFFF, U+1FFFF, U+10FFFF in UTF-8.
  const std::string noncharacters[] = {"\xEF\xB7\x90", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xF0\x9F\xBF\xBF",
                                       "\xF4\x8F\xBF\xBF"};
  for (const std::string& n : noncharacters) {
    SCOPED_TRACE(n);
    const std::string address = sim->Address() + n;
    EXPECT_EQ(client.Call(serverPath, iface::kVekIoServer, "OpenComm",
                          [&](sd_bus_message* m) {
                            int r = AppendRaw(m, address);
                            if (r >= 0) r = AppendRaw(m, "1" + n);
                            return r < 0 ? r : sd_bus_message_append(m, "i", 1000);
                          }),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(client.Call(commPath, iface::kVekIoComm, "Open",
                          [&](sd_bus_message* m) {
                            int r = AppendRaw(m, address);
                            if (r >= 0) r = AppendRaw(m, "1");
                            return r < 0 ? r : sd_bus_message_append(m, "i", 1000);
                          }),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(client.Call(commPath, iface::kVekIoComm, "SetIoAllocation",
                          [&](sd_bus_message* m) { return AppendRaw(m, "1" + n); }),
              "org.freedesktop.DBus.Error.InvalidArgs");
    for (const std::string& path : {serverPath, commPath}) {
      EXPECT_EQ(client.Call(path, iface::kUnknown, "QueryInterface",
                            [&](sd_bus_message* m) { return AppendRaw(m, std::string(iface::kUnknown) + n); }),
                "org.freedesktop.DBus.Error.InvalidArgs")
          << path;
      EXPECT_EQ(client.Call(path, iface::kSupportErrorInfo, "InterfaceSupportsErrorInfo",
                            [&](sd_bus_message* m) { return AppendRaw(m, n); }),
                "org.freedesktop.DBus.Error.InvalidArgs")
          << path;
    }
  }
  // Nothing reached the gateway, and the server serves the same caller on.
  EXPECT_EQ(sim->RequestCount(), 0u);
  EXPECT_EQ(client.Call(serverPath, iface::kVekIoServer, "get_Version", [](sd_bus_message*) { return 0; }),
            "");
  EXPECT_EQ(client.Call(serverPath, iface::kVekIoServer, "OpenComm",
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ssi", sim->Address().c_str(), "1", 1000); }),
            "");
}

}  // namespace
}  // namespace tembrel::test
