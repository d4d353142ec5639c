// One image client process of the soak: its own bus connection (its event
// loop on a thread of its own, so its signals are read as they come),
// gateway objects opened and released at random, and the image members on
// them: Read, Info, Write and Exchange on its own 16 points, Subscribe at
// random periods and Unsubscribe, OpenImage with its outputs set through the
// shared memory (half of them rung through the doorbell) and waited for. It
// checks every signal it receives: the sequence rises, the inputs are the
// gateway's (a counter that rises in bytes 0-3, zeros after them), and
// `changed` is the previous image XOR this one (a gap that `changed` does not
// explain is a lost or wrong signal). Lines:
//   opening G          before an OpenComm on gateway G (the driver may kill it then)
//   write G ADR VALUE HOW  a write confirmed by HOW: Write, Exchange, or Shared (its acknowledgement)
//   err G MEMBER NAME DESCRIPTION   a failed call, or a ScanFailed (as the exception)
//   bad G WHAT         a signal or image that is not the gateway's: always a fault
//   s N                signals checked so far
//   h CALLS B0 B1 ...  calls so far and their latency histogram
//   done               it released everything and ends
// Usage: soak_image_client BUS_ADDRESS SEED SLOT LIFETIME_MS GATEWAY... (as soak_client's)
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "soak_client_support.h"
#include "soak_stats.h"
#include "tembrel_client.h"
#include "tembrel_image_layout.h"
#include "tembrel_names.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
namespace client = tembrel::client;
constexpr const char* kException = tembrel::error_name::kException;
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr auto kAckTimeout = std::chrono::seconds(5);
constexpr std::size_t kMostHeld = 2;

using Gateway = tembrel::soak::GatewayArg;
using tembrel::soak::Print;

// The shared image and this client's output region, mapped.
struct Shared {
  tembrel_image_header* image = nullptr;
  tembrel_outputs_header* outputs = nullptr;
  uint64_t request = 0;
  ~Shared() {
    if (image) munmap(image, TEMBREL_IMAGE_REGION_BYTES);
    if (outputs) munmap(outputs, TEMBREL_IMAGE_REGION_BYTES);
  }
};

// What one object's signals must keep to, checked on the event-loop thread.
struct Watch {
  std::mutex mutex;
  int gateway = 0;
  bool fresh = true;       // the next InputsChanged is a subscription's first
  bool havePrevious = false;
  uint64_t lastSequence = 0;        // of any signal
  uint64_t lastInputsSequence = 0;  // of the last InputsChanged
  uint32_t lastCounter = 0;
  Bytes previous;
  uint64_t checked = 0;
};

struct Held {
  int gateway = 0;
  client::CommObject comm;
  // The signals for the whole time the object is held; Subscribe and
  // Unsubscribe are called on comm as the client chooses.
  std::unique_ptr<client::Subscription> signals;
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  bool subscribed = false;
  std::unique_ptr<Shared> shared;
};

class ImageClient {
 public:
  ImageClient(const std::string& bus, unsigned seed, int slot, std::vector<Gateway> gateways)
      : connection_(client::ConnectToTembrelBus(bus)), random_(seed), slot_(slot), gateways_(std::move(gateways)) {
    connection_->setMethodCallTimeout(uint64_t(std::chrono::microseconds(kCallTimeout).count()));
    connection_->enterEventLoopAsync();
  }
  ~ImageClient() { connection_->leaveEventLoop(); }

  int Run(std::chrono::milliseconds lifetime) {
    const auto end = Clock::now() + lifetime;
    if (!Call("-", "CreateInstance", [&] { server_ = client::ServerObject::Create(connection_); })) return 1;
    auto lastReport = Clock::now();
    while (Clock::now() < end) {
      Step();
      if (Clock::now() - lastReport > std::chrono::milliseconds(250)) {
        Report();
        lastReport = Clock::now();
      }
    }
    while (!held_.empty()) ReleaseOne(0);
    Call("-", "Release", [&] { server_.Reference().Release(); });
    Report();
    Print("done");
    return 0;
  }

 private:
  void Step() {
    const int roll = Pick(100);
    if (held_.empty() || (roll < 4 && held_.size() < kMostHeld)) return Open();
    if (roll < 6) return ReleaseOne(std::size_t(Pick(int(held_.size()))));
    Held& h = held_[std::size_t(Pick(int(held_.size())))];
    const std::string g = std::to_string(h.gateway);
    const client::CommObject& c = h.comm;
    switch (Pick(10)) {
      case 0: {
        client::ImageState image;
        if (Call(g, "Read", [&] { image = c.Read(); })) CheckImage(h, image.inputs, "Read");
        break;
      }
      case 1:
        Call(g, "Info", [&] { c.Info(); });
        break;
      case 2:
      case 3:
        WriteOwn(h, Pick(2) == 0 ? "Write" : "Exchange");
        break;
      case 4:
      case 5:
        Subscribe(h);
        break;
      case 6:
        if (h.subscribed) Unsubscribe(h);
        break;
      default:
        if (h.subscribed) SharedWrite(h);
        break;
    }
  }

  void Open() {
    const int g = Pick(int(gateways_.size()));
    std::string address = gateways_[std::size_t(g)].address;
    if (Pick(3) == 0) address += ":" + std::to_string(Pick(4));
    const int32_t timeout = gateways_[std::size_t(g)].faulty ? 100 : 1000;
    Print("opening " + std::to_string(g));
    client::CommObject comm;
    if (!Call(std::to_string(g), "OpenComm", [&] { comm = server_.OpenComm(address, "1", timeout); })) return;
    // One Held per object: a subscription, its signals and its output region
    // belong to the caller, not to a reference.
    for (const Held& other : held_)
      if (other.comm.Reference().Path() == comm.Reference().Path()) {
        Call(std::to_string(g), "Release", [&] { comm.Reference().Release(); });
        return;
      }
    Held h;
    h.gateway = g;
    h.watch->gateway = g;
    std::weak_ptr<Watch> weak = h.watch;
    client::SubscriptionHandlers handlers;
    handlers.inputsChanged = [this, weak](const client::InputsChange& change) {
      if (auto w = weak.lock()) OnInputs(*w, change.sequence, change.inputs, change.changed);
    };
    handlers.stateChanged = [weak](uint64_t sequence, int32_t) {
      if (auto w = weak.lock()) OnSequence(*w, sequence);
    };
    handlers.scanFailed = [weak](uint64_t, const std::string& description) {
      if (auto w = weak.lock())
        Print("err " + std::to_string(w->gateway) + " ScanFailed " + kException + " " + description);
    };
    handlers.scanRestored = [weak](uint64_t sequence) {
      if (auto w = weak.lock()) OnSequence(*w, sequence);
    };
    const std::string& path = comm.Reference().Path();
    if (!Call(std::to_string(g), "Subscribe", [&] {
          h.signals = std::make_unique<client::Subscription>(connection_, comm.Reference().Server(), path,
                                                             std::move(handlers));
        })) {
      Call(std::to_string(g), "Release", [&] { comm.Reference().Release(); });
      return;
    }
    h.comm = std::move(comm);
    held_.push_back(std::move(h));
  }

  void ReleaseOne(std::size_t i) {
    Held& h = held_[i];
    h.shared.reset();
    h.signals.reset();
    Call(std::to_string(h.gateway), "Release", [&] { h.comm.Reference().Release(); });
    held_.erase(held_.begin() + long(i));
  }

  void Subscribe(Held& h) {
    const uint32_t period = uint32_t(5 + Pick(96));
    const bool wasSubscribed = h.subscribed;
    if (!wasSubscribed) {
      std::lock_guard lock(h.watch->mutex);
      h.watch->fresh = true;
      h.watch->havePrevious = false;
    }
    if (Call(std::to_string(h.gateway), "Subscribe", [&] { h.comm.SubscribeOnly(period); })) {
      h.subscribed = true;
    } else if (!wasSubscribed) {
      // It may still subscribe after its reply was given up on; an Unsubscribe
      // runs after it, so the state is known again.
      Unsubscribe(h);
    }
  }

  void Unsubscribe(Held& h) {
    h.shared.reset();
    // Its reply comes after every signal sent before it, and those are handled
    // by then (one loop thread, in order).
    Call(std::to_string(h.gateway), "Unsubscribe", [&] { h.comm.Unsubscribe(); });
    h.subscribed = false;
  }

  // Its own 16 points: 256 + 16 x slot, so that they never meet soak_client's.
  int Adr() const { return 256 + 16 * slot_; }

  void WriteOwn(Held& h, const char* member) {
    const int adr = Adr();
    const int value = Pick(0x10000);
    Bytes values(size_t(adr / 8 + 2)), mask(values.size());
    values[size_t(adr / 8)] = uint8_t(value);
    values[size_t(adr / 8 + 1)] = uint8_t(value >> 8);
    mask[size_t(adr / 8)] = mask[size_t(adr / 8 + 1)] = 0xFF;
    const std::string g = std::to_string(h.gateway);
    client::ImageState image;
    const bool exchange = std::strcmp(member, "Exchange") == 0;
    if (!Call(g, member, [&] {
          if (exchange)
            image = h.comm.Exchange(values, mask);
          else
            h.comm.Write(values, mask);
        }))
      return;
    if (exchange) CheckImage(h, image.inputs, "Exchange");
    Print("write " + g + " " + std::to_string(adr) + " " + std::to_string(value) + " " + member);
  }

  // OpenImage (once per subscription), a value in the region, and its
  // acknowledgement once a WriteIo that carried it was answered.
  void SharedWrite(Held& h) {
    const std::string g = std::to_string(h.gateway);
    if (!h.shared) {
      sdbus::UnixFd image, outputs;
      if (!Call(g, "OpenImage", [&] { std::tie(image, outputs) = h.comm.OpenImage(); })) return;
      auto s = std::make_unique<Shared>();
      void* i = mmap(nullptr, TEMBREL_IMAGE_REGION_BYTES, PROT_READ, MAP_SHARED, image.get(), 0);
      void* o = mmap(nullptr, TEMBREL_IMAGE_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, outputs.get(), 0);
      if (i == MAP_FAILED || o == MAP_FAILED) {
        if (i != MAP_FAILED) munmap(i, TEMBREL_IMAGE_REGION_BYTES);
        if (o != MAP_FAILED) munmap(o, TEMBREL_IMAGE_REGION_BYTES);
        Print("bad " + g + " the shared regions cannot be mapped");
        return;
      }
      s->image = static_cast<tembrel_image_header*>(i);
      s->outputs = static_cast<tembrel_outputs_header*>(o);
      if (s->image->magic != TEMBREL_IMAGE_MAGIC || s->outputs->magic != TEMBREL_OUTPUTS_MAGIC) {
        Print("bad " + g + " the shared regions have no magic");
        return;
      }
      h.shared = std::move(s);
    }
    Shared& s = *h.shared;
    const int adr = Adr();
    const int value = Pick(0x10000);
    tembrel_outputs_header* out = s.outputs;
    __atomic_store_n(&out->write_seq, out->write_seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    std::memset(out->mask, 0, sizeof out->mask);
    out->values[adr / 8] = uint8_t(value);
    out->values[adr / 8 + 1] = uint8_t(value >> 8);
    out->mask[adr / 8] = out->mask[adr / 8 + 1] = 0xFF;
    out->request = ++s.request;
    __atomic_store_n(&out->write_seq, out->write_seq + 1, __ATOMIC_RELEASE);
    if (Pick(2) != 0) {  // half of them rung through the doorbell, written at once
      __atomic_fetch_add(&out->doorbell, 1, __ATOMIC_RELEASE);
      syscall(SYS_futex, &out->doorbell, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
    const auto start = Clock::now();
    const auto deadline = start + kAckTimeout;
    const uint32_t slot = out->slot, id = out->region_id;
    for (;;) {
      const uint32_t seq = __atomic_load_n(&s.image->seq, __ATOMIC_ACQUIRE);
      const tembrel_image_slot& sl = s.image->slots[slot];
      const uint64_t acked = __atomic_load_n(&sl.acknowledged, __ATOMIC_ACQUIRE);
      if (sl.owner != id) {
        Print("bad " + g + " the region lost its slot while subscribed");
        return;
      }
      if (acked >= s.request) break;
      if (s.image->flags & TEMBREL_IMAGE_ENDED) {
        Print("bad " + g + " the image ended while its object was held");
        return;
      }
      if (Clock::now() >= deadline) {
        histogram_.Add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        Print("err " + g + " OutputsAcknowledged " + kException + " not acknowledged in 5 s");
        return;
      }
      timespec ts{0, 50 * 1000 * 1000};
      syscall(SYS_futex, &s.image->seq, FUTEX_WAIT, seq, &ts, nullptr, 0);
    }
    histogram_.Add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    const int shown = s.image->outputs[adr / 8] | s.image->outputs[adr / 8 + 1] << 8;
    Print("write " + g + " " + std::to_string(adr) + " " + std::to_string(value) + " Shared(image:" +
          std::to_string(shown) + ",slot:" + std::to_string(slot) + ",status:" + std::to_string(s.image->slots[slot].status) +
          ",scans:" + std::to_string(s.image->scan_count) + ")");
  }

  // An image as the gateway gives it: the counter in bytes 0-3, zeros after.
  static std::string ImageFault(const Bytes& inputs) {
    if (inputs.size() < 4) return "an image of " + std::to_string(inputs.size()) + " bytes";
    for (std::size_t i = 4; i < inputs.size(); ++i)
      if (inputs[i] != 0) return "byte " + std::to_string(i) + " of the inputs is not the gateway's";
    return {};
  }
  static uint32_t Counter(const Bytes& inputs) {
    return uint32_t(inputs[0]) | uint32_t(inputs[1]) << 8 | uint32_t(inputs[2]) << 16 | uint32_t(inputs[3]) << 24;
  }

  void CheckImage(Held& h, const Bytes& inputs, const char* member) {
    if (const std::string fault = ImageFault(inputs); !fault.empty())
      Print("bad " + std::to_string(h.gateway) + " " + member + ": " + fault);
  }

  // A scan's ScanRestored, StateChanged and InputsChanged share its sequence.
  static void OnSequence(Watch& w, uint64_t sequence) {
    std::lock_guard lock(w.mutex);
    SequenceLocked(w, sequence);
  }
  static void SequenceLocked(Watch& w, uint64_t sequence) {
    if (sequence < w.lastSequence)
      Print("bad " + std::to_string(w.gateway) + " sequence " + std::to_string(sequence) + " after " +
            std::to_string(w.lastSequence));
    w.lastSequence = std::max(w.lastSequence, sequence);
  }

  void OnInputs(Watch& w, uint64_t sequence, const Bytes& inputs, const Bytes& changed) {
    std::lock_guard lock(w.mutex);
    SequenceLocked(w, sequence);
    const std::string g = std::to_string(w.gateway);
    if (w.lastInputsSequence != 0 && sequence <= w.lastInputsSequence)
      Print("bad " + g + " InputsChanged " + std::to_string(sequence) + " after " +
            std::to_string(w.lastInputsSequence));
    w.lastInputsSequence = sequence;
    ++w.checked;
    ++checked_;
    if (const std::string fault = ImageFault(inputs); !fault.empty()) return Print("bad " + g + " InputsChanged: " + fault);
    if (changed.size() != inputs.size()) return Print("bad " + g + " InputsChanged: changed and inputs differ in length");
    const uint32_t counter = Counter(inputs);
    if (w.havePrevious && counter <= w.lastCounter)
      Print("bad " + g + " InputsChanged " + std::to_string(sequence) + ": counter " + std::to_string(counter) +
            " after " + std::to_string(w.lastCounter));
    if (w.fresh) {
      if (changed != Bytes(inputs.size(), 0xFF)) Print("bad " + g + " a subscription's first InputsChanged is not whole");
    } else if (w.havePrevious) {
      Bytes expected(inputs.size());
      for (std::size_t i = 0; i < inputs.size() && i < w.previous.size(); ++i)
        expected[i] = uint8_t(inputs[i] ^ w.previous[i]);
      if (expected != changed)
        Print("bad " + g + " InputsChanged " + std::to_string(sequence) + ": a gap that changed does not explain");
    }
    w.fresh = false;
    w.havePrevious = true;
    w.lastCounter = counter;
    w.previous = inputs;
  }

  template <typename Body>
  bool Call(const std::string& gateway, const char* member, Body&& body) {
    return tembrel::soak::TimedCall(histogram_, gateway, member, std::forward<Body>(body));
  }

  void Report() {
    Print("s " + std::to_string(checked_.load()));
    Print(histogram_.Line());
  }

  int Pick(int n) { return n <= 1 ? 0 : int(random_() % unsigned(n)); }

  std::shared_ptr<sdbus::IConnection> connection_;
  client::ServerObject server_;
  std::mt19937 random_;
  int slot_;
  std::vector<Gateway> gateways_;
  std::vector<Held> held_;
  std::atomic<uint64_t> checked_{0};
  tembrel::soak::Histogram histogram_;
};

}  // namespace

int main(int argc, char** argv) { return tembrel::soak::RunClient<ImageClient>(argc, argv, "soak_image_client"); }
