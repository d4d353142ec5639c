#pragma once
// The real tembrel on a private bus and client connections that see whole
// replies (an error's second string included).
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "loopback_sim.h"
#include "private_bus.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"
#include "tembrel_names.h"

namespace tembrel::test {

inline constexpr const char* kServerClass = contract::kVekIoServerPath;
inline constexpr const char* kCommClass = contract::kVekIoCommPath;
inline constexpr const char* kFactory = iface::kClassFactory;
inline constexpr const char* kIServer = iface::kVekIoServer;
inline constexpr const char* kIComm = iface::kVekIoComm;
inline constexpr const char* kIUnknown = iface::kUnknown;
inline constexpr const char* kIErrorInfo = iface::kSupportErrorInfo;
inline constexpr const char* kException = error_name::kException;

// One reply as the client got it.
struct Reply {
  bool ok = false;
  std::string errorName;    // empty on success
  std::string description;  // an error's first string
  std::string source;       // an error's second string
  sdbus::MethodReply message;

  template <typename T>
  T Get() {
    T value{};
    message >> value;
    return value;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
  if (r.ok) return os << "ok";
  return os << r.errorName << " \"" << r.description << "\" \"" << r.source << "\"";
}

using Args = std::function<void(sdbus::MethodCall&)>;

// A client of its own on the bus, with its own unique name.
class Client {
 public:
  explicit Client(const std::string& address) : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    connection_->enterEventLoopAsync();
  }
  ~Client() {
    {
      std::lock_guard lock(mutex_);
      proxies_.clear();
    }
    connection_->leaveEventLoop();
  }

  std::string UniqueName() const { return connection_->getUniqueName(); }

  // Sends the call and gives the reply when it comes.
  std::future<Reply> Send(const std::string& path, const std::string& interface, const std::string& member,
                          const Args& args = {}, std::chrono::milliseconds timeout = kDeadline,
                          const std::string& destination = kBusName) {
    auto proxy = sdbus::createProxy(*connection_, destination, path);
    auto call = proxy->createMethodCall(interface, member);
    if (args) args(call);
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    proxy->callMethod(
        call,
        [promise](sdbus::MethodReply& message, const sdbus::Error* error) {
          Reply r;
          r.ok = error == nullptr;
          r.message = message;
          try {
            if (error) {
              r.errorName = error->getName();
              r.message >> r.description;
              try {
                r.message >> r.source;
              } catch (const sdbus::Error&) {
                r.source = "(none)";  // a body of one string
              }
            }
          } catch (const sdbus::Error& e) {
            r.description = "(unreadable reply: " + e.getMessage() + ")";
          }
          promise->set_value(std::move(r));
        },
        std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    std::lock_guard lock(mutex_);
    proxies_.push_back(std::move(proxy));
    return future;
  }

  Reply Call(const std::string& path, const std::string& interface, const std::string& member,
             const Args& args = {}) {
    auto future = Send(path, interface, member, args);
    if (future.wait_for(kDeadline + std::chrono::seconds(5)) != std::future_status::ready) {
      Reply r;
      r.errorName = "(no reply)";
      return r;
    }
    return future.get();
  }

  // CreateInstance on a class object: the new object's path, empty on failure.
  std::string Create(const std::string& classPath) {
    Reply r = Call(classPath, kFactory, "CreateInstance");
    EXPECT_TRUE(r.ok) << r;
    return r.ok ? std::string(r.Get<sdbus::ObjectPath>()) : std::string();
  }

  // OpenComm on a VekIoServer object.
  Reply OpenComm(const std::string& server, const std::string& address, const std::string& allocation,
                 int32_t timeoutMs = 500) {
    return Call(server, kIServer, "OpenComm", [&](sdbus::MethodCall& c) { c << address << allocation << timeoutMs; });
  }
  std::future<Reply> SendOpenComm(const std::string& server, const std::string& address,
                                  const std::string& allocation, int32_t timeoutMs = 500) {
    return Send(server, kIServer, "OpenComm", [=](sdbus::MethodCall& c) { c << address << allocation << timeoutMs; });
  }
  // The comm object of a successful OpenComm reply (the allocation text goes to *allocation).
  static std::string CommOf(Reply& r, std::string* allocation = nullptr) {
    std::string text;
    sdbus::ObjectPath path;
    r.message >> text >> path;
    if (allocation) *allocation = text;
    return path;
  }

  Reply Comm(const std::string& comm, const std::string& member, const Args& args = {}) {
    return Call(comm, kIComm, member, args);
  }
  Reply Release(const std::string& path) { return Call(path, kIUnknown, "Release"); }

  // Runs handler (on the client's event-loop thread) for each signal of the
  // member that the service sends from path to this client.
  void Watch(const std::string& path, const std::string& interface, const std::string& member,
             std::function<void(sdbus::Signal&)> handler) {
    auto proxy = sdbus::createProxy(*connection_, kBusName, path);
    proxy->registerSignalHandler(interface, member, std::move(handler));
    proxy->finishRegistration();
    std::lock_guard lock(mutex_);
    proxies_.push_back(std::move(proxy));
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::mutex mutex_;
  std::list<std::unique_ptr<sdbus::IProxy>> proxies_;
};

using Codes = std::vector<uint8_t>;

// A server on its own bus, one client holding one VekIoServer object.
class OnBus : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewClient() const { return std::make_unique<Client>(bus_.Address()); }

  TembrelOnBus bus_;
  std::unique_ptr<Client> client_ = NewClient();
  std::string server_ = client_->Create(kServerClass);
};

// Arguments for a signature: empty texts and zeros, or what the maker gives
// for each basic type.
struct ArgMaker {
  std::function<std::string()> text = [] { return std::string(); };
  int16_t n = 0;
  int32_t i = 0;
  uint32_t u = 0;
  bool b = false;
  std::vector<uint8_t> bytes;  // each "ay"
};
inline Args ArgsFor(const std::string& signature, const ArgMaker& make = {}) {
  return [signature, make](sdbus::MethodCall& c) {
    for (std::size_t k = 0; k < signature.size(); ++k) {
      switch (signature[k]) {
        case 's': c << make.text(); break;
        case 'n': c << make.n; break;
        case 'i': c << make.i; break;
        case 'u': c << make.u; break;
        case 'b': c << make.b; break;
        case 'y': c << uint8_t(0); break;
        case 'a':
          if (k + 1 < signature.size() && signature[k + 1] == 'y') {
            c << make.bytes;
            ++k;
            break;
          }
          [[fallthrough]];
        default: ADD_FAILURE() << "no value for type " << signature[k];
      }
    }
  };
}

}  // namespace tembrel::test
