/*
 * Asks one server process for its open connections and their counters, over a proxy made for each
 * call and dropped afterwards. ListConnections copies the rows the generated proxy returns, while
 * ListStatistics sends its own method call and hands the reply to ReadStatistics, which walks the
 * message in wire order. An sdbus::Error that reaches the catch in either method, also from making
 * the proxy, leaves as a ClientError.
 */
#include "manager.h"

#include <systemd/sd-bus.h>

#include <cstddef>

#include "bus_call.h"
#include "contract_proxies.h"
#include "raw_message.h"
#include "tembrel_names.h"

namespace tembrel::client {

Manager::Manager(std::shared_ptr<sdbus::IConnection> bus, std::string server)
    : bus_(std::move(bus)), server_(std::move(server)) {}

std::vector<ConnectionInfo> Manager::ListConnections() const {
  try {
    detail::ManagerProxy manager(*bus_, server_, contract::kRootPath);
    return detail::BusCall(&manager, "ListConnections", [](detail::ManagerProxy& m) {
      std::vector<ConnectionInfo> result;
      for (const auto& c : m.ListConnections())
        result.push_back({c.get<0>(), c.get<1>(), c.get<2>(), c.get<3>(), c.get<4>(), c.get<5>()});
      return result;
    });
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, "ListConnections");
  }
}

namespace {

// sd-bus reports failure as a negative errno, so the sign is flipped for createError; zero and
// positive results pass.
void Parsed(int r) {
  if (r < 0) throw sdbus::createError(-r, "Failed to deserialize the statistics");
}

// a(sa{st}) with sd-bus directly: each row's counters into one flat vector,
// no map and no allocation per counter (their names fit a short string).
std::vector<ConnectionStatistics> ReadStatistics(sdbus::Message& reply) {
  constexpr std::size_t kCounters = 16;  // what the server sends today; more are kept alike
  sd_bus_message* m = tembrel::detail::MessageAccess::Raw(reply);
  std::vector<ConnectionStatistics> result;
  Parsed(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sa{st})"));
  int r;
  // Entering gives 0 at the end of the array and a negative value on a malformed reply; both end
  // the loop, and Parsed(r) after it tells them apart.
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sa{st}")) > 0) {
    ConnectionStatistics& row = result.emplace_back();
    const char* text = nullptr;
    Parsed(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text));
    row.address = text;
    Parsed(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{st}"));
    row.values.reserve(kCounters);
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "st")) > 0) {
      uint64_t value = 0;
      Parsed(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text));
      Parsed(sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT64, &value));
      Parsed(sd_bus_message_exit_container(m));
      // text points into the message, so the name is copied here; a row with requests 12 and
      // timeouts 0 yields {requests, 12}, {timeouts, 0}.
      row.values.push_back({text, value});
    }
    Parsed(r);
    Parsed(sd_bus_message_exit_container(m));
    Parsed(sd_bus_message_exit_container(m));
  }
  Parsed(r);
  Parsed(sd_bus_message_exit_container(m));
  return result;
}

}  // namespace

std::vector<ConnectionStatistics> Manager::ListStatistics() const {
  try {
    detail::ManagerProxy manager(*bus_, server_, contract::kRootPath);
    return detail::BusCall(&manager, "ListStatistics", [](detail::ManagerProxy& m) {
      auto call = m.Raw().createMethodCall(iface::kManager, "ListStatistics");
      auto reply = m.Raw().callMethod(call);
      return ReadStatistics(reply);
    });
  } catch (const sdbus::Error& e) {
    throw ClientError::FromBus(e, "ListStatistics");
  }
}

}  // namespace tembrel::client
