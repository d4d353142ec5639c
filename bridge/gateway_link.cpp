#include "gateway_link.h"

#include <algorithm>

#include "log.h"
#include "tembrel_bus_lookup.h"
#include "tembrel_names.h"
#include "tembrel_proxy.h"

namespace tembrel {
namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kMaxBackoff = std::chrono::seconds(15);

// Errors after which the object is gone and the link opens again; any other
// (the gateway's own failure) leaves it open.
bool ObjectGone(const sdbus::Error& e) {
  const std::string& n = e.getName();
  return n != error_name::kException && n != "org.freedesktop.DBus.Error.InvalidArgs";
}

std::string Describe(const sdbus::Error& e) {
  return e.getMessage().empty() ? e.getName() : e.getMessage();
}

}  // namespace

class GatewayLink::ServerProxy
    : public sdbus::ProxyInterfaces<io::qel::Tembrel1::IClassFactory_proxy, io::qel::Tembrel1::IVekIoServer_proxy,
                                    io::qel::Tembrel1::IUnknown_proxy> {
 public:
  ServerProxy(sdbus::IConnection& bus, std::string destination, std::string path)
      : ProxyInterfaces(bus, std::move(destination), std::move(path)) {
    registerProxy();
  }
  ~ServerProxy() { unregisterProxy(); }
};

class GatewayLink::CommProxy
    : public sdbus::ProxyInterfaces<io::qel::Tembrel1::IUnknown_proxy, io::qel::Tembrel1::Image_proxy> {
 public:
  CommProxy(GatewayLink& link, sdbus::IConnection& bus, std::string destination, std::string path)
      : ProxyInterfaces(bus, std::move(destination), std::move(path)), link_(link) {
    registerProxy();
  }
  ~CommProxy() { unregisterProxy(); }

 private:
  void onInputsChanged(const uint64_t& sequence, const uint64_t&, const std::vector<uint8_t>& inputs,
                       const std::vector<uint8_t>&) override {
    link_.SignalInputs(sequence, inputs);
  }
  void onStateChanged(const uint64_t& sequence, const int32_t& state) override { link_.SignalState(sequence, state); }
  void onScanFailed(const uint64_t&, const std::string& description) override { link_.SignalFailed(description); }
  void onScanRestored(const uint64_t&) override { link_.SignalRestored(); }

  GatewayLink& link_;
};

GatewayLink::GatewayLink(std::shared_ptr<sdbus::IConnection> bus, GatewaySettings settings, GatewayEvents& events)
    : bus_(std::move(bus)), settings_(std::move(settings)), events_(events) {}

GatewayLink::~GatewayLink() { Stop(); }

void GatewayLink::Start() { worker_ = std::thread([this] { Run(); }); }

void GatewayLink::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void GatewayLink::Enqueue(WriteRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) flushAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.periodMs);
    pending_.push_back(std::move(request));
  }
  wake_.notify_all();
}

void GatewayLink::OwnerChanged(const std::string& newOwner) {
  {
    std::lock_guard lock(mutex_);
    owner_ = newOwner;
    ownerKnown_ = true;
    if (!server_.empty() && server_ == newOwner) return;
    reopen_ = true;
  }
  wake_.notify_all();
}

void GatewayLink::Run() {
  auto backoff = kFirstBackoff;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!comm_) {
      reopen_ = false;
      lock.unlock();
      const bool open = Open();
      lock.lock();
      if (open) {
        backoff = kFirstBackoff;
        // The owner may have changed while opening; only a change away from
        // the process the link opened on counts.
        reopen_ = ownerKnown_ && owner_ != server_;
      } else {
        // Requests that come while closed are answered at once, never kept
        // for later.
        const auto retryAt = std::chrono::steady_clock::now() + backoff;
        for (;;) {
          wake_.wait_until(lock, retryAt, [this] { return stopping_ || reopen_ || !pending_.empty(); });
          if (pending_.empty()) break;
          std::vector<WriteRequest> refused = std::move(pending_);
          pending_.clear();
          lock.unlock();
          for (const WriteRequest& r : refused) events_.WriteFailed(settings_.name, r, "not connected to tembrel");
          lock.lock();
        }
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        continue;
      }
    }
    // Waits for the first request, then for the end of its period.
    if (pending_.empty())
      wake_.wait(lock, [this] { return stopping_ || reopen_ || !pending_.empty(); });
    else
      wake_.wait_until(lock, flushAt_, [this] { return stopping_ || reopen_; });
    if (stopping_) break;
    if (reopen_) {
      lock.unlock();
      Close("tembrel's name changed owner", true);
      lock.lock();
      continue;
    }
    if (!pending_.empty() && std::chrono::steady_clock::now() >= flushAt_) {
      std::vector<WriteRequest> batch = std::move(pending_);
      pending_.clear();
      lock.unlock();
      Flush(std::move(batch));
      lock.lock();
    }
  }
  std::vector<WriteRequest> refused = std::move(pending_);
  lock.unlock();
  for (const WriteRequest& r : refused) events_.WriteFailed(settings_.name, r, "the bridge is stopping");
  Close("the bridge is stopping", false);
}

bool GatewayLink::Open() {
  const std::string& name = settings_.name;
  std::string step = "CreateInstance";
  try {
    // The well-known name activates tembrel; everything after goes to the
    // process that made the objects.
    sdbus::ObjectPath serverPath = ServerProxy(*bus_, contract::kBusName, contract::kVekIoServerPath).CreateInstance();
    step = "GetNameOwner";
    const std::string owner = TembrelOwner(*bus_);
    if (owner.empty()) throw std::runtime_error("tembrel left the bus");
    GatewayInfo info;
    sdbus::ObjectPath commPath;
    {
      ServerProxy server(*bus_, owner, serverPath);
      try {
        step = "get_Version";
        // The version number after the text's '=', as Orlenda shows it.
        const std::string version = server.get_Version();
        info.version = version.substr(version.find('=') + 1);
        step = "OpenComm";
        auto [allocation, path] = server.OpenComm(settings_.address, settings_.allocation, settings_.timeoutMs);
        commPath = path;
      } catch (...) {
        try {
          server.Release();
        } catch (const sdbus::Error&) {
        }
        throw;
      }
      step = "Release";
      server.Release();  // the Comm object keeps the server's objects alive
    }
    {
      std::lock_guard lock(signalMutex_);
      signalsLive_ = false;
      early_ = Early{};
    }
    auto comm = std::make_unique<CommProxy>(*this, *bus_, owner, commPath);
    try {
      step = "Info";
      auto [address, allocation, ioCount, holders, subscribers, infoSequence] = comm->Info();
      info.address = address;
      info.allocation = allocation;
      info.ioCount = ioCount;
      step = "Subscribe";
      comm->Subscribe(settings_.periodMs);
      step = "Read";
      auto [sequence, state, inputs] = comm->Read();
      ioCount_ = ioCount;
      {
        std::lock_guard lock(mutex_);
        server_ = owner;
      }
      std::lock_guard lock(signalMutex_);
      if (early_.inputsSeen && early_.inputsSequence > sequence) inputs = early_.inputs;
      if (early_.stateSeen && early_.stateSequence > sequence) state = early_.state;
      signalsLive_ = true;
      comm_ = std::move(comm);
      log::Info(name + ": open on " + info.address + " (" + std::to_string(ioCount) + " points), period " +
                std::to_string(settings_.periodMs) + " ms");
      events_.Opened(name, info, sequence, state, inputs);
      return true;
    } catch (...) {
      try {
        comm->Release();
      } catch (const sdbus::Error&) {
      }
      throw;
    }
  } catch (const sdbus::Error& e) {
    log::Warning(name + ": cannot open " + settings_.address + ": " + step + ": " + Describe(e));
  } catch (const std::exception& e) {
    log::Warning(name + ": cannot open " + settings_.address + ": " + step + ": " + e.what());
  }
  return false;
}

void GatewayLink::Close(const std::string& why, bool report) {
  std::unique_ptr<CommProxy> comm;
  {
    std::lock_guard lock(signalMutex_);
    signalsLive_ = false;
    comm = std::move(comm_);
    if (comm && report) events_.Closed(settings_.name, why);
  }
  {
    std::lock_guard lock(mutex_);
    server_.clear();
  }
  if (!comm) return;
  log::Info(settings_.name + ": closed: " + why);
  try {
    comm->Unsubscribe();
    comm->Release();
  } catch (const sdbus::Error&) {
    // tembrel is gone: its references went with it.
  }
}

void GatewayLink::Flush(std::vector<WriteRequest> batch) {
  const size_t bytes = (ioCount_ + 7) / 8;
  std::vector<uint8_t> values(bytes), mask(bytes);
  std::map<int, bool> points;
  std::vector<WriteRequest> accepted;
  for (WriteRequest& r : batch) {
    const auto beyond = std::find_if(r.points.begin(), r.points.end(),
                                     [&](const auto& p) { return size_t(p.first) >= ioCount_; });
    if (beyond != r.points.end()) {
      events_.WriteFailed(settings_.name, r,
                          "point " + std::to_string(beyond->first) + " is beyond the gateway's " +
                              std::to_string(ioCount_) + " points");
      continue;
    }
    for (const auto& [p, on] : r.points) points[p] = on;  // a later request wins
    accepted.push_back(std::move(r));
  }
  if (accepted.empty()) return;
  for (const auto& [p, on] : points) {
    mask[size_t(p) / 8] |= uint8_t(1u << (p % 8));
    if (on) values[size_t(p) / 8] |= uint8_t(1u << (p % 8));
  }
  try {
    comm_->Write(values, mask);
    events_.Written(settings_.name, points);
  } catch (const sdbus::Error& e) {
    for (const WriteRequest& r : accepted) events_.WriteFailed(settings_.name, r, Describe(e));
    if (ObjectGone(e)) Close("Write: " + Describe(e), true);
  }
}

void GatewayLink::SignalInputs(uint64_t sequence, const std::vector<uint8_t>& inputs) {
  std::lock_guard lock(signalMutex_);
  if (signalsLive_) return events_.InputsChanged(settings_.name, sequence, inputs);
  early_.inputsSeen = true;
  early_.inputsSequence = sequence;
  early_.inputs = inputs;
}

void GatewayLink::SignalState(uint64_t sequence, int32_t state) {
  std::lock_guard lock(signalMutex_);
  if (signalsLive_) return events_.StateChanged(settings_.name, sequence, state);
  early_.stateSeen = true;
  early_.stateSequence = sequence;
  early_.state = state;
}

void GatewayLink::SignalFailed(const std::string& description) {
  std::lock_guard lock(signalMutex_);
  if (signalsLive_) events_.ScanFailed(settings_.name, description);
}

void GatewayLink::SignalRestored() {
  std::lock_guard lock(signalMutex_);
  if (signalsLive_) events_.ScanRestored(settings_.name);
}

}  // namespace tembrel
