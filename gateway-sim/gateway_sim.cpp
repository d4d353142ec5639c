// The gateway peer. One serving thread polls the socket, a wake-up eventfd and
// the earliest delayed answer; everything the tests read or change is behind
// one mutex.
#include "gateway_sim.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "fault_table.h"
#include "sim_frame.h"

namespace tembrel::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Recorded as the code of a datagram that can't be decoded, so it turns up in Codes() and
// CommandTally() like a command.
constexpr uint8_t kMalformed = 0xFF;
constexpr size_t kImageBytes = 64;
// One bit for each id in a map of the image's size: 64 bytes of 8 bits.
constexpr int kIds = 512;

using Bitmap = std::array<uint8_t, kImageBytes>;

// Id 10 sets bit 2 of byte 1. Ids outside 0 to 511 are ignored and a repeated id sets the same bit
// again, so BitCount gives the number of distinct valid ids.
Bitmap ToBitmap(const std::vector<int>& ids) {
  Bitmap map{};
  for (int id : ids)
    if (id >= 0 && id < kIds) map[size_t(id / 8)] |= uint8_t(1u << (id % 8));
  return map;
}

uint16_t BitCount(const Bitmap& map) {
  uint16_t n = 0;
  for (uint8_t b : map) n = uint16_t(n + __builtin_popcount(b));
  return n;
}

bool IsLoopback(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// An answer with its receiver and the time it is to go out. Handle returns one for every datagram;
// no datagrams in it means that nothing is sent.
struct Delayed {
  Clock::time_point due;
  sockaddr_in to;
  std::vector<Datagram> datagrams;
};

// Unix time, for the arrival times that tests read. Delays run on the steady Clock instead, which
// a change of the system time does not move.
uint64_t WallClockNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// High byte first: 0x01 0x02 is 258. The vector must hold at least at + 2 bytes.
uint16_t Be16(const std::vector<uint8_t>& p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
std::vector<uint8_t> Be16Bytes(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

}  // namespace

// Methods ending in Locked expect the caller to hold the mutex. Handle and ForeignSocket take it
// themselves and must be called without it, as it is not recursive. The constructor needs no lock,
// because no other thread knows the object yet.
struct GatewaySim::Impl {
  explicit Impl(SimConfig c) : config(std::move(c)) {
    // Bit 0x20 is kept apart in running, which kStart and kStop change, and StateLocked puts it
    // back. A configured 0x21 is stored as 0x01 with running set and reads as 0x21 again.
    state = uint8_t(config.state & ~0x20);
    running = config.running || (config.state & 0x20);
    points = config.points;
    allocation = config.allocation;
    ids = ToBitmap(config.ids);
    abnormal = ToBitmap(config.abnormal);
    pattern = config.pattern;
    SetInputsLocked(config.inputs);
    host = config.host;
    port = config.port;
  }

  void SetInputsLocked(const std::vector<uint8_t>& bytes) {
    // Clearing first means that a short vector sets the remaining bytes to 0 and does not leave
    // old inputs behind.
    inputs.fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), kImageBytes), inputs.begin());
  }
  uint8_t StateLocked() const { return uint8_t(state | (running ? 0x20 : 0)); }

  // The data of an answer; applies the request's effect.
  std::vector<uint8_t> ServeLocked(const Request& r) {
    // Stays empty for commands that only have an effect, such as kStart; their answer is a frame
    // without data.
    std::vector<uint8_t> data;
    const std::vector<uint8_t>& p = r.payload;
    switch (r.code) {
      case kWriteIo: {
        const size_t start = Be16(p, 0);
        // The payload is start, count, then the bytes. The count is limited to the bytes really
        // there: a count of 10 in a payload of 6 writes 2. Bytes that would fall beyond the image
        // are dropped.
        const size_t count = std::min<size_t>(Be16(p, 2), p.size() - 4);
        for (size_t i = 0; i < count && start + i < kImageBytes; ++i) outputs[start + i] = p[4 + i];
        break;
      }
      case kReadIo: {
        // A copy, so the patterns below change what this read returns and leave the configured
        // inputs as they are.
        Bitmap image = inputs;
        if (pattern == InputPattern::kCounter) {
          // Raised before it is used, so the first read returns 1 and its arrival time is at index
          // 0. It counts on every read under this pattern, even one whose range leaves the counter
          // bytes out.
          ++counter;
          counterArrivals.push_back(WallClockNs());
          // Low byte first in the first four input bytes: 258 gives 02 01 00 00.
          for (int i = 0; i < 4; ++i) image[size_t(i)] = uint8_t(counter >> (8 * i));
        } else if (pattern == InputPattern::kFollowOutputs) {
          image = outputs;
        }
        const size_t start = Be16(p, 0);
        const size_t count = Be16(p, 2);
        // A read beyond the image gets no data, and one that runs over its end is cut short: start
        // 60 with count 10 returns 4 bytes.
        if (start < kImageBytes)
          data.assign(image.begin() + long(start), image.begin() + long(std::min(kImageBytes, start + count)));
        break;
      }
      case kSetIoAllocation: allocation = Be16(p, 0); break;
      case kGetIoAllocation: data = Be16Bytes(allocation); break;
      case kStart: running = true; break;
      case kStop: running = false; break;
      case kGetStatus: data = {StateLocked()}; break;
      case kExecuteSizing: break;
      case kGetIdCount: data = Be16Bytes(BitCount(ids)); break;
      case kDumpId: data.assign(ids.begin(), ids.end()); break;
      case kGetAbnormalIdCount: data = Be16Bytes(BitCount(abnormal)); break;
      case kDumpAbnormalId: data.assign(abnormal.begin(), abnormal.end()); break;
      case kSetIoCount: points = Be16(p, 0); break;
      case kGetIoCount: data = Be16Bytes(points); break;
    }
    // Only the data is replaced. The command has already had its effect, so an overridden read
    // still advances the counter.
    auto o = overrides.find(r.code);
    if (o != overrides.end()) data = o->second;
    return data;
  }

  void RecordLocked(RecordedRequest record) {
    // A plain list searched from the front, which keeps the codes in the order in which they first
    // arrived.
    auto t = std::find_if(tally.begin(), tally.end(), [&](auto& e) { return e.first == record.code; });
    if (t == tally.end())
      tally.emplace_back(record.code, 1);
    else
      ++t->second;
    requests.push_back(std::move(record));
    while (config.recordLimit > 0 && requests.size() > config.recordLimit) requests.pop_front();
    // Counts the requests that the record limit has pushed out as well, so WaitForRequests can
    // wait for more than are kept. A limit of 0 keeps them all.
    ++received;
    arrived.notify_all();
  }

  // Decodes, records and answers one datagram; returns what to send and when.
  Delayed Handle(const char* text, size_t size, const sockaddr_in& from) {
    // A fault's delay is counted from this moment, before any wait for the mutex.
    Delayed plan{Clock::now(), from, {}};
    RecordedRequest record;
    record.text.assign(text, size);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    record.senderHost = dotted;
    record.senderPort = ntohs(from.sin_port);

    std::lock_guard lock(mutex);
    std::optional<Request> request = DecodeRequest(text, size);
    if (!request) {
      // A malformed datagram is recorded but gets no answer, and it uses up no fault.
      record.code = kMalformed;
      RecordLocked(std::move(record));
      return plan;
    }
    record.code = request->code;
    record.payload = request->payload;
    // Recording wakes waiting tests, but they can't go on until the mutex is released at the end
    // of this method. A test that has seen the request therefore sees its effect too.
    RecordLocked(std::move(record));

    const std::vector<uint8_t> data = ServeLocked(*request);
    // The same condition under which ServeLocked stored an arrival time, checked under the same
    // lock. That keeps both lists equally long, with the same index for the same counter value.
    if (request->code == kReadIo && pattern == InputPattern::kCounter) counterPorts.push_back(ntohs(from.sin_port));
    // Taken after the request was served: a write whose answer is dropped has still changed the
    // outputs.
    const std::optional<Fault> fault = faults.Take(request->code);
    if (fault && fault->kind == FaultKind::kForeignSenderFirst) foreignHost = fault->foreignHost;
    AnswerPlan answer = PlanAnswer(fault, request->code, config.codeByte, data);
    plan.due += answer.delay;
    plan.datagrams = std::move(answer.datagrams);
    return plan;
  }

  // The socket that sends as "another sender": bound to the foreign host on a
  // free port, loopback only.
  int ForeignSocket() {
    std::string wanted;
    {
      // Only the host name is shared with other threads. The lock is released before the socket
      // work, which uses fields of the serving thread alone.
      std::lock_guard lock(mutex);
      wanted = foreignHost;
    }
    // The socket is kept while the wanted host stays the same, so repeated foreign datagrams come
    // from one port. Another host closes it and binds a new one.
    if (foreignFd >= 0 && wanted == foreignBound) return foreignFd;
    if (foreignFd >= 0) close(foreignFd);
    foreignFd = -1;
    if (!IsLoopback(wanted)) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, wanted.c_str(), &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    foreignFd = fd;
    foreignBound = wanted;
    return fd;
  }

  void Send(const Delayed& plan) {
    for (const Datagram& d : plan.datagrams) {
      const int from = d.foreign ? ForeignSocket() : fd;
      // Without a usable foreign socket just that datagram is left out; the right answer behind it
      // still goes.
      if (from < 0) continue;
      sendto(from, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&plan.to), sizeof plan.to);
    }
  }

  void Serve() {
    // Larger than any UDP payload over IPv4, so no request is cut.
    std::vector<char> buffer(65536);
    std::deque<Delayed> delayed;  // sorted by due time
    for (;;) {
      int timeout = -1;
      if (!delayed.empty()) {
        // Rounded up, because with 0.4 ms left a timeout of 0 would make the loop spin until the
        // answer is due. An overdue answer gives 0, and with none waiting poll has no time limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed.front().due - Clock::now()).count();
        timeout = int(std::max<long long>(0, left));
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // An interrupted poll is no failure: the pass goes on to the stop check and the delayed
      // answers.
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      // Checked before any reading or sending, so answers still delayed at a stop are discarded.
      if (stopping.load()) break;
      if (fds[0].revents & POLLIN) {
        // Empties the socket before the next poll. The receive does not block and ends the loop
        // when nothing is left; a length of 0 is an empty datagram and is handled like the others.
        for (;;) {
          sockaddr_in from{};
          socklen_t fromLength = sizeof from;
          ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
          if (got < 0) break;
          Delayed plan = Handle(buffer.data(), size_t(got), from);
          if (plan.datagrams.empty()) continue;
          // An answer without delay goes at once and so may overtake earlier ones that are still
          // waiting.
          if (plan.due <= Clock::now()) {
            Send(plan);
          } else {
            // Inserts behind answers with the same due time, which keeps those in order of
            // arrival. The loop relies on the front being the earliest.
            auto at = std::upper_bound(delayed.begin(), delayed.end(), plan.due,
                                       [](Clock::time_point t, const Delayed& d) { return t < d.due; });
            delayed.insert(at, std::move(plan));
          }
        }
      }
      const auto now = Clock::now();
      while (!delayed.empty() && delayed.front().due <= now) {
        Send(delayed.front());
        delayed.pop_front();
      }
    }
  }

  SimConfig config;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  uint8_t state = 0;
  bool running = false;
  uint16_t points = 0;
  uint16_t allocation = 0;
  Bitmap ids{}, abnormal{}, inputs{}, outputs{};
  InputPattern pattern = InputPattern::kFixed;
  uint32_t counter = 0;
  std::vector<uint64_t> counterArrivals;  // per counter value, from 1
  std::vector<uint16_t> counterPorts;     // the requests' source ports, likewise
  std::map<int, std::vector<uint8_t>> overrides;
  FaultTable faults;
  std::deque<RecordedRequest> requests;
  size_t received = 0;
  std::vector<std::pair<uint8_t, size_t>> tally;
  std::string foreignHost = "127.0.0.2";
  std::string error;
  std::string host;
  uint16_t port = 0;

  // Owned by the thread that calls Start/Stop, and by the serving thread.
  int fd = -1;
  int wakeFd = -1;
  int foreignFd = -1;
  std::string foreignBound;
  std::thread thread;
  // Set by Stop and read by the serving thread without the mutex, hence atomic.
  std::atomic<bool> stopping{false};
};

GatewaySim::GatewaySim(SimConfig config) : impl_(new Impl(std::move(config))) {}

GatewaySim::~GatewaySim() {
  // The serving thread works on impl_, so it has to be joined before the delete.
  Stop();
  delete impl_;
}

bool GatewaySim::Start() {
  // A second call while started changes nothing and reports success.
  if (impl_->thread.joinable()) return true;
  std::string host, failure;
  uint16_t port;
  {
    std::lock_guard lock(impl_->mutex);
    host = impl_->host;
    port = impl_->port;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // A dotted address is used as it is. Anything else goes through the resolver, restricted to
  // IPv4, and the first result is taken.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      std::lock_guard lock(impl_->mutex);
      impl_->error = "cannot resolve host " + host;
      return false;
    }
    a.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The message is built before close, which could overwrite errno.
    failure = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    std::lock_guard lock(impl_->mutex);
    impl_->error = failure;
    return false;
  }
  socklen_t length = sizeof a;
  // With port 0 the system picks one. Reading the address back gives the real port, which Port()
  // and Address() report from here on.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, dotted, sizeof dotted);
  {
    // A restart comes back on the same address.
    std::lock_guard lock(impl_->mutex);
    impl_->host = dotted;
    impl_->port = ntohs(a.sin_port);
    impl_->error.clear();
  }
  impl_->fd = fd;
  // The descriptors and the cleared stop flag must be in place before the thread starts, since
  // Serve reads them without a lock.
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->stopping = false;
  impl_->thread = std::thread([this] { impl_->Serve(); });
  return true;
}

void GatewaySim::Stop() {
  if (!impl_->thread.joinable()) return;
  // Set before the wake-up, so that the thread finds it true when poll returns. The write is
  // needed because poll may be waiting without a time limit.
  impl_->stopping = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(impl_->wakeFd, &one, sizeof one);
  // Joined before the descriptors are closed, so the thread never uses a closed one. Requests,
  // faults and gateway state outlast the stop and are there after a restart.
  impl_->thread.join();
  for (int* fd : {&impl_->fd, &impl_->wakeFd, &impl_->foreignFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  impl_->foreignBound.clear();
}

std::string GatewaySim::Error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

uint16_t GatewaySim::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string GatewaySim::Host() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->host;
}

std::string GatewaySim::Address() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->host + ":" + std::to_string(impl_->port);
}

// Bit 0x20 works both ways here: without it in bits, a running gateway stops.
void GatewaySim::SetState(uint8_t bits) {
  std::lock_guard lock(impl_->mutex);
  impl_->state = uint8_t(bits & ~0x20);
  impl_->running = (bits & 0x20) != 0;
}

uint8_t GatewaySim::State() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->StateLocked();
}

bool GatewaySim::Running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

void GatewaySim::SetPoints(uint16_t points) {
  std::lock_guard lock(impl_->mutex);
  impl_->points = points;
}

uint16_t GatewaySim::Points() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->points;
}

uint16_t GatewaySim::Allocation() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->allocation;
}

void GatewaySim::SetIds(std::vector<int> ids) {
  std::lock_guard lock(impl_->mutex);
  impl_->ids = ToBitmap(ids);
}

void GatewaySim::SetAbnormal(std::vector<int> abnormal) {
  std::lock_guard lock(impl_->mutex);
  impl_->abnormal = ToBitmap(abnormal);
}

void GatewaySim::SetInputs(std::vector<uint8_t> inputs) {
  std::lock_guard lock(impl_->mutex);
  impl_->SetInputsLocked(inputs);
}

void GatewaySim::SetPattern(InputPattern pattern) {
  std::lock_guard lock(impl_->mutex);
  impl_->pattern = pattern;
}

std::vector<uint8_t> GatewaySim::Outputs() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->outputs.begin(), impl_->outputs.end()};
}

// A negative command removes all overrides. Empty data is an override too and makes the answer
// carry no data.
void GatewaySim::OverrideData(int command, std::vector<uint8_t> data) {
  std::lock_guard lock(impl_->mutex);
  if (command < 0)
    impl_->overrides.clear();
  else
    impl_->overrides[command] = std::move(data);
}

void GatewaySim::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.Add(std::move(fault));
}

void GatewaySim::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.Clear();
}

std::vector<RecordedRequest> GatewaySim::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->requests.begin(), impl_->requests.end()};
}

std::vector<uint8_t> GatewaySim::Codes() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<uint8_t> codes;
  for (const RecordedRequest& r : impl_->requests) codes.push_back(r.code);
  return codes;
}

// The requests still kept, which the record limit can make fewer than the number WaitForRequests
// goes by.
size_t GatewaySim::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// The number received starts again as well, so later waits count from here. The tally and the
// input counter go on.
void GatewaySim::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->received = 0;
}

// Taking and clearing under one lock loses nothing, whereas a request arriving between Requests()
// and ClearRequests() would vanish unseen.
std::vector<RecordedRequest> GatewaySim::TakeRequests() {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> taken(std::make_move_iterator(impl_->requests.begin()),
                                     std::make_move_iterator(impl_->requests.end()));
  impl_->requests.clear();
  impl_->received = 0;
  return taken;
}

// Returns true at once if n requests have already come since the last clear, and false if the time
// runs out first.
bool GatewaySim::WaitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, deadline, [&] { return impl_->received >= n; });
}

std::vector<std::pair<uint8_t, size_t>> GatewaySim::CommandTally() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tally;
}

uint32_t GatewaySim::Counter() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counter;
}

// Counter values start at 1, so value 1 is at index 0. For 0 or a value not reached yet the result
// is 0.
uint16_t GatewaySim::CounterSourcePort(uint32_t n) const {
  std::lock_guard lock(impl_->mutex);
  return n >= 1 && n <= impl_->counterPorts.size() ? impl_->counterPorts[n - 1] : 0;
}

uint64_t GatewaySim::CounterArrivalNs(uint32_t n) const {
  std::lock_guard lock(impl_->mutex);
  return n >= 1 && n <= impl_->counterArrivals.size() ? impl_->counterArrivals[n - 1] : 0;
}

// Handles a datagram without any socket, so it works without Start. The request is recorded, takes
// effect and uses up faults as usual, but a delay is not waited for and datagrams from the foreign
// sender are left out.
std::vector<std::string> GatewaySim::Answer(const char* text, size_t size, const sockaddr_in& from) {
  std::vector<std::string> out;
  for (Datagram& d : impl_->Handle(text, size, from).datagrams)
    if (!d.foreign) out.push_back(std::move(d.bytes));
  return out;
}

std::string EncodeAnswer(uint8_t code, uint8_t codeByte, const std::vector<uint8_t>& data) {
  return EncodeFrame(code, codeByte, data);
}

}  // namespace tembrel::sim
