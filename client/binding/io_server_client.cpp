#include "io_server_client.h"

#include <algorithm>
#include <chrono>

#include "tembrel_bus.h"

namespace orlenda {

namespace {

// sd-bus gives a call 25 s by default. A gateway call can take several
// exchanges, each bounded by the connection's time-out (OpenComm up to six
// and a Stop on failure, a recovering refresh five), so the bus must wait
// longer than those before it calls the server silent.
void CoverTimeout(sdbus::IConnection& bus, uint32_t timeoutMs) {
  using namespace std::chrono;
  const auto needed = milliseconds(uint64_t(timeoutMs) * 8) + seconds(5);
  bus.setMethodCallTimeout(std::max<microseconds>(seconds(25), duration_cast<microseconds>(needed)));
}

}  // namespace

IoServerClient::IoServerClient(std::string busAddress) : busAddress_(std::move(busAddress)) {}

IoServerClient::IoServerClient(std::shared_ptr<sdbus::IConnection> bus) : givenBus_(bus), bus_(std::move(bus)) {}

IoServerClient::~IoServerClient() { server_.Reset(); }

int IoServerClient::Create() {
  if (created_) return 0;
  server_.Reset();
  lastError_ = ComError(0);
  std::string servedBy;  // the server's unique name when the first attempt began
  for (int attempt = 0; attempt < 2 && server_.Empty(); ++attempt) {
    try {
      if (!bus_) bus_ = TembrelBus::Connect(busAddress_);
      if (attempt == 0) {
        servedBy = TembrelBus::Owner(*bus_);
      } else {
        // A local server whose last object has just gone refuses new objects,
        // or leaves without an answer, or takes one and ends all the same.
        // As the automation run time does with a server that is stopping,
        // wait for it to leave the bus and ask once more: the bus then starts
        // a new one. A server that stays on the bus meant its refusal.
        if (!servedBy.empty() && TembrelBus::Owner(*bus_) == servedBy &&
            !TembrelBus::WaitForOwnerToLeave(*bus_, servedBy, std::chrono::seconds(2)))
          break;
      }
      // CreateInstance on the class object; the bus starts tembrel if needed.
      ObjectProxy factory(*bus_, kBusName, kServerClassPath);
      const auto [server, path] = CallServer(&factory, [](ObjectProxy& f) {
        auto reply = f.Raw().callMethod(f.Raw().createMethodCall(kClassFactoryInterface, "CreateInstance"));
        sdbus::ObjectPath made;
        reply >> made;
        return std::make_pair(reply.getSender(), std::string(made));
      });
      ObjectRef unknown(bus_, server, path);
      // Nothing stands for OleRun: the object runs once it exists.
      server_ = VekIoServerPtr::Query(unknown);
      // unknown, when the query failed, releases the object here.
    } catch (const ComError& e) {
      lastError_ = e;
    } catch (const sdbus::Error& e) {
      lastError_ = ComError(ResultForError(e.getName()), e.getMessage());
    }
    // The bus policy's refusal is final: no stopping server to wait for.
    if (lastError_.Code() == hr::kAccessDenied) break;
  }
  if (server_.Empty()) {
    if (lastError_.Code() == 0) lastError_ = ComError(hr::kNoInterface);  // the object gave no IVekIoServer
    bus_ = givenBus_;  // look for the bus again next time, unless it was given
    return -1;
  }
  created_ = true;
  return 0;
}

int IoServerClient::Release() {
  if (created_) {
    server_.Reset();
    created_ = false;
  }
  return 0;
}

ObjectRef IoServerClient::OpenComm(const std::string& address, const std::string& allocation, uint32_t timeoutMs) {
  if (!created_) return {};
  try {
    CoverTimeout(*bus_, timeoutMs);
    std::string inOut = allocation;  // what the server writes back is not used
    return server_.OpenComm(address, inOut, int32_t(timeoutMs));
  } catch (const ComError& e) {
    lastError_ = e;
  } catch (const sdbus::Error& e) {
    lastError_ = ComError(ResultForError(e.getName()), e.getMessage());
  }
  return {};
}

std::string IoServerClient::GetVersionText() { return TextAfterFirstEquals(server_.Version()); }

std::string TextAfterFirstEquals(const std::string& text) {
  const size_t equals = text.find('=');
  return equals == std::string::npos ? std::string() : text.substr(equals + 1);
}

}  // namespace orlenda
