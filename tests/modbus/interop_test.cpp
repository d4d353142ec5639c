// Independent Modbus clients (libmodbus, pymodbus, mbpoll) against the real
// tembrel-modbus, the real tembrel on a private bus and the simulator: every
// table at its first, last and past-the-end addresses, writes reaching the
// gateway, every exception, a failing gateway (0B, the status block still
// readable, 04 for writes), a slow write that holds only its own connection,
// tembrel killed under the face, and the configuration errors.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <signal.h>

#include <map>
#include <sstream>

#include "loopback_sim.h"
#include "modbus_face.h"
#include "tembrel_on_bus.h"
#include "wait_until.h"

namespace tembrel::test {
namespace {

// Talks to the running face over TCP through several clients and checks both ends: the reply the
// client saw and the output bytes the simulator holds. InteropTest keeps the simulator, tembrel
// and the face; a test calls StartFace first, which returns once the unit scans. ModbusCtx wraps
// one libmodbus connection, and RunTool runs pymodbus and mbpoll as programs. Faults are set on
// the simulator while the face runs, and WaitScanning follows register 106 until the failure or
// the recovery has arrived.
constexpr uint8_t kWriteIo = 0x06;

// libmodbus's errno for an exception reply, as the exception code; 0 for success.
int ExceptionOf(int result) {
  // On success libmodbus returns the number of bits or registers, which callers check on their
  // own.
  if (result >= 0) return 0;
  // libmodbus reports exception N as errno MODBUS_ENOBASE + N, so 0x0B arrives as MODBUS_ENOBASE +
  // 11. Other errors, such as a time-out, come back negative and cannot pass for an exception.
  // errno must still be that of the failed call, so call this right after it.
  return errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 16 ? errno - MODBUS_ENOBASE : -errno;
}

// One connection for the object's lifetime. The face handles a connection's requests in turn, so a
// test that needs two at the same time makes two of these.
class ModbusCtx {
 public:
  ModbusCtx(uint16_t port, int unit = 1) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(ctx_, unit);
    // 5 seconds and 0 microseconds, which leaves the face time to answer with an exception when
    // the gateway is late or silent.
    modbus_set_response_timeout(ctx_, 5, 0);
    // Kept for the test to assert on, since a constructor cannot use ASSERT.
    connected_ = modbus_connect(ctx_) == 0;
  }
  ~ModbusCtx() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  modbus_t* operator*() const { return ctx_; }
  bool Connected() const { return connected_; }

  // A PDU sent as it is; the exception code of the reply or 0, the reply in *reply.
  int Raw(const std::vector<uint8_t>& pdu, std::vector<uint8_t>* reply = nullptr, int unit = 1) {
    // libmodbus takes the unit id and the PDU here and adds the rest of the TCP header itself. The
    // unit comes from this byte and not from modbus_set_slave, so one connection can ask for
    // several units.
    std::vector<uint8_t> req = {uint8_t(unit)};
    req.insert(req.end(), pdu.begin(), pdu.end());
    if (modbus_send_raw_request(ctx_, req.data(), int(req.size())) < 0) return -1;
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    // Returns the reply as it came, without turning an exception into errno; the code is read from
    // the bytes below.
    const int n = modbus_receive_confirmation(ctx_, rsp);
    if (n < 0) return -2;
    if (reply) reply->assign(rsp, rsp + n);
    // The header is 7 bytes, so byte 7 is the function code, whose top bit marks an exception, and
    // byte 8 is the exception code. The -1 and -2 above mean that no reply came, and they match no
    // expected code.
    if (n >= 9 && (rsp[7] & 0x80)) return rsp[8];
    return 0;
  }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

class InteropTest : public ::testing::Test {
 protected:
  InteropTest() {
    sim::SimConfig c = RunningGateway(64);
    c.inputs = {0x05, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};  // points 0, 2, 12 and 63
    sim_ = StartLoopbackSim(c);
  }

  void StartFace(std::vector<FaceUnit> units = {}, const std::string& extraModbus = {}) {
    // Without a list the face serves one unit, the simulator. Its address is known here because
    // the constructor has already started it.
    if (units.empty()) units.push_back(FaceUnit{.address = sim_->Address()});
    face_ = std::make_unique<ModbusFace>(dir_, server_.Address(), units, extraModbus);
    ASSERT_TRUE(face_->Start());
    WaitScanning();
  }

  // Until register 106 says the unit scans (the unit is open, its image mapped).
  void WaitScanning(int unit = 1, bool scanning = true) {
    ModbusCtx ctx(face_->Port(), unit);
    ASSERT_TRUE(ctx.Connected());
    // A failed read counts as not yet. Waiting for "not scanning" therefore needs a real reply
    // with 0 in register 106, not just a connection that gives errors.
    ASSERT_TRUE(WaitUntil(
        [&] {
          uint16_t r = 0;
          return modbus_read_input_registers(*ctx, 106, 1, &r) == 1 && r == (scanning ? 1 : 0);
        },
        kFaceDeadline));
  }

  size_t WriteIoCount() const {
    size_t n = 0;
    // The comparison adds 1 for a write and 0 for any other code. The total covers the simulator's
    // whole run, so tests compare it with an earlier count.
    for (uint8_t code : sim_->Codes()) n += code == kWriteIo;
    return n;
  }

  // Members are destroyed in reverse order: the face goes first, while the simulator, tembrel and
  // the directory it was given still exist.
  TempDir dir_{"tembrel-modbus"};
  TembrelOnBus server_;
  std::unique_ptr<sim::GatewaySim> sim_;
  std::unique_ptr<ModbusFace> face_;
};

// A range that starts inside a table but ends outside is refused whole: inputs 60-64 reach one
// point past 63, and registers 104-109 one past 108. Registers 99-100 fail as well, because 99
// lies in the gap between the words and the status block.
TEST_F(InteropTest, EveryTableAtItsFirstLastAndPastTheEndAddresses) {
  StartFace();
  ModbusCtx ctx(face_->Port());
  ASSERT_TRUE(ctx.Connected());
  struct Case {
    const char* what;
    int function, address, count, exception;
  };
  // 64 points: 64 bits, 4 words of 16; the status block 100-108.
  const Case cases[] = {
      {"inputs first", 2, 0, 1, 0},       {"inputs last", 2, 63, 1, 0},    {"inputs all", 2, 0, 64, 0},
      {"inputs past", 2, 64, 1, 2},       {"inputs over", 2, 60, 5, 2},    {"coils first", 1, 0, 1, 0},
      {"coils last", 1, 63, 1, 0},        {"coils past", 1, 64, 1, 2},     {"iregs first", 4, 0, 1, 0},
      {"iregs last", 4, 3, 1, 0},         {"iregs past", 4, 4, 1, 2},      {"iregs gap", 4, 99, 2, 2},
      {"status first", 4, 100, 1, 0},     {"status last", 4, 108, 1, 0},   {"status all", 4, 100, 9, 0},
      {"status past", 4, 109, 1, 2},      {"status over", 4, 104, 6, 2},   {"hregs first", 3, 0, 1, 0},
      {"hregs last", 3, 3, 1, 0},         {"hregs past", 3, 4, 1, 2},      {"hregs status", 3, 100, 1, 2},
  };
  for (const Case& c : cases) {
    // Room for the largest reads the protocol allows, 2000 bits at one byte each and 125
    // registers.
    uint8_t bits[2000];
    uint16_t regs[125];
    // Stays -1 if a case names a function the switch does not have, so that case cannot pass as a
    // success.
    int r = -1;
    switch (c.function) {
      case 1: r = modbus_read_bits(*ctx, c.address, c.count, bits); break;
      case 2: r = modbus_read_input_bits(*ctx, c.address, c.count, bits); break;
      case 3: r = modbus_read_registers(*ctx, c.address, c.count, regs); break;
      case 4: r = modbus_read_input_registers(*ctx, c.address, c.count, regs); break;
    }
    EXPECT_EQ(ExceptionOf(r), c.exception) << c.what << ": " << modbus_strerror(errno);
    if (c.exception == 0) {
      EXPECT_EQ(r, c.count) << c.what;
    }
  }
  // The values: point 16k in bit 0 of word k.
  uint8_t bits[64];
  ASSERT_EQ(modbus_read_input_bits(*ctx, 0, 64, bits), 64);
  for (int p = 0; p < 64; ++p) EXPECT_EQ(bits[p], p == 0 || p == 2 || p == 12 || p == 63) << p;
  uint16_t words[4];
  ASSERT_EQ(modbus_read_input_registers(*ctx, 0, 4, words), 4);
  // Byte 1 of the inputs, 0x10, is the high half and byte 0, 0x05, the low half: point 12 is bit
  // 12 of the word.
  EXPECT_EQ(words[0], 0x1005);
  EXPECT_EQ(words[1], 0x0000);
  EXPECT_EQ(words[3], 0x8000);
  uint16_t status[9];
  ASSERT_EQ(modbus_read_input_registers(*ctx, 100, 9, status), 9);
  EXPECT_EQ(status[0], 0x20);  // running
  // The four registers hold the 64-bit count with the highest word first.
  const uint64_t sequence = uint64_t(status[1]) << 48 | uint64_t(status[2]) << 32 | uint64_t(status[3]) << 16 | status[4];
  EXPECT_GT(sequence, 0u);
  EXPECT_LT(status[5], 1000);  // the last good scan's age, ms
  EXPECT_EQ(status[6], 1);
  EXPECT_EQ(status[7], 0);
  EXPECT_EQ(status[8], 0);
  // The sequence counts on with the scans.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // All four words come from one request; read one by one, they could belong to different
        // scans around a carry.
        uint16_t s[4];
        return modbus_read_input_registers(*ctx, 101, 4, s) == 4 &&
               (uint64_t(s[0]) << 48 | uint64_t(s[1]) << 32 | uint64_t(s[2]) << 16 | s[3]) > sequence;
      },
      kFaceDeadline));
}

TEST_F(InteropTest, WritesReachTheGatewayBeforeTheirReplyAndOnlyToWritablePoints) {
  StartFace();
  ModbusCtx ctx(face_->Port());
  ASSERT_TRUE(ctx.Connected());
  // Each reply comes after the gateway confirmed: the simulator has it then.
  ASSERT_EQ(modbus_write_bit(*ctx, 32, 1), 1);
  EXPECT_EQ(sim_->Outputs().at(4), 0x01);
  const uint8_t high[8] = {1, 0, 1, 0, 1, 0, 1, 1};
  ASSERT_EQ(modbus_write_bits(*ctx, 56, 8, high), 8);
  // The first array element is the lowest bit: 1, 0, 1, 0, 1, 0, 1, 1 sets bits 0, 2, 4, 6 and 7,
  // which is 0xD5 in the byte of points 56-63.
  EXPECT_EQ(sim_->Outputs().at(7), 0xD5);
  EXPECT_EQ(sim_->Outputs().at(4), 0x01);  // a merge, not the whole image
  ASSERT_EQ(modbus_write_register(*ctx, 2, 0xA55A), 1);
  // Register 2 is points 32-47, output bytes 4 and 5. The low half 0x5A goes to byte 4, and the
  // coil written before is replaced.
  EXPECT_EQ(sim_->Outputs().at(4), 0x5A);
  EXPECT_EQ(sim_->Outputs().at(5), 0xA5);
  const uint16_t two[2] = {0x1234, 0x8001};
  ASSERT_EQ(modbus_write_registers(*ctx, 2, 2, two), 2);
  EXPECT_EQ(sim_->Outputs().at(4), 0x34);
  EXPECT_EQ(sim_->Outputs().at(7), 0x80);
  // Read back at once: the write, before any scan has recorded it.
  uint16_t w[2];
  ASSERT_EQ(modbus_read_registers(*ctx, 2, 2, w), 2);
  EXPECT_EQ(w[0], 0x1234);
  EXPECT_EQ(w[1], 0x8001);
  uint8_t coils[32];
  ASSERT_EQ(modbus_read_bits(*ctx, 32, 32, coils), 32);
  EXPECT_EQ(coils[2], 1);   // 0x34: points 34, 36, 37
  EXPECT_EQ(coils[31], 1);  // 63
  EXPECT_EQ(coils[1], 0);

  // Taken before the refused requests; the same count after them shows that the face turned them
  // down without asking the gateway.
  const size_t writes = WriteIoCount();
  struct Case {
    const char* what;
    std::vector<uint8_t> pdu;
    int exception;
  };
  const Case refused[] = {
      {"coil 31 not writable", {5, 0, 31, 0xFF, 0}, 3},
      {"coil 64 past the points", {5, 0, 64, 0xFF, 0}, 2},
      {"coils 30-33 touch non-writable", {15, 0, 30, 0, 4, 1, 0x0F}, 3},
      {"register 1 not writable", {6, 0, 1, 0, 1}, 3},
      {"register 4 past the table", {6, 0, 4, 0, 1}, 2},
      {"registers 1-2 touch non-writable", {16, 0, 1, 0, 2, 4, 0, 0, 0, 0}, 3},
      {"coil value other than 0 and FF00", {5, 0, 32, 0x12, 0x34}, 3},
      {"byte count that does not match", {15, 0, 32, 0, 9, 1, 0xFF}, 3},
      {"1969 coils", {15, 0, 0, 0x07, 0xB1, 247}, 3},
      {"0 registers", {16, 0, 2, 0, 0, 0}, 3},
      {"124 registers", {16, 0, 2, 0, 124, 248}, 3},
  };
  for (const Case& c : refused) {
    std::vector<uint8_t> pdu = c.pdu;
    // The counts past the limit carry their byte count's worth of data.
    if (pdu.size() == 6 && 6 + pdu[5] <= 253) {
      // 1969 coils need 247 bytes, which fills a PDU to 253. 124 registers would need 248 and make
      // 254, so that request goes out without data and has to fail all the same.
      pdu.resize(6 + pdu[5]);
    }
    // Sent raw, because libmodbus checks the counts of its own calls and would refuse some of
    // these before sending.
    EXPECT_EQ(ctx.Raw(pdu), c.exception) << c.what;
  }
  EXPECT_EQ(WriteIoCount(), writes) << "a refused write reached the gateway";
}

TEST_F(InteropTest, ExceptionsForFunctionsCountsAndUnits) {
  StartFace();
  ModbusCtx ctx(face_->Port());
  ASSERT_TRUE(ctx.Connected());
  struct Case {
    const char* what;
    std::vector<uint8_t> pdu;
    int exception;
    int unit = 1;
  };
  const Case cases[] = {
      {"function 7", {7}, 1},
      {"function 0x41", {0x41, 0, 0}, 1},
      {"43 with MEI 13", {43, 13, 0, 0}, 1},
      {"0 inputs", {2, 0, 0, 0, 0}, 3},
      {"2001 inputs", {2, 0, 0, 0x07, 0xD1}, 3},
      {"2000 inputs past the points", {2, 0, 0, 0x07, 0xD0}, 2},
      {"2001 coils", {1, 0, 0, 0x07, 0xD1}, 3},
      {"126 input registers", {4, 0, 0, 0, 126}, 3},
      {"126 holding registers", {3, 0, 0, 0, 126}, 3},
      {"a read one byte short", {4, 0, 0, 0}, 3},
      {"device id code 5", {43, 14, 5, 0}, 3},
      {"device id object 0x81", {43, 14, 4, 0x81}, 2},
      {"unit 2 not configured", {2, 0, 0, 0, 1}, 0x0A, 2},
      {"unit 0", {2, 0, 0, 0, 1}, 0x0A, 0},
      {"unit 255", {4, 0, 100, 0, 1}, 0x0A, 255},
  };
  // A unit that is not configured gives 0A even for the status register 100, so the unit is looked
  // up before the address means anything.
  for (const Case& c : cases) EXPECT_EQ(ctx.Raw(c.pdu, nullptr, c.unit), c.exception) << c.what;

  // Device identification (libmodbus has no call for it): vendor, product
  // code, version, and the gateway in object 0x80.
  RawClient raw(face_->Port());
  // Reads the 7-byte header first and takes the rest from its length field. That length includes
  // the unit id, which is already read, hence the 1 less. A failed or short read gives a short
  // vector.
  auto identify = [&](uint8_t code, uint8_t object) {
    if (!raw.Send(Adu(7, 1, {43, 14, code, object}))) return std::vector<uint8_t>{};
    std::vector<uint8_t> reply = raw.Receive(7);
    if (reply.size() < 7) return reply;
    const auto rest = raw.Receive(size_t(reply[4] << 8 | reply[5]) - 1);
    reply.insert(reply.end(), rest.begin(), rest.end());
    return reply;
  };
  auto objects = [](const std::vector<uint8_t>& reply) {
    std::map<int, std::string> found;
    // Byte 13 is the number of objects and byte 14 starts the first one: its id, its length, then
    // its text. The size checks keep a short reply from being read past its fixed part.
    for (size_t i = 14, n = 0; reply.size() > 13 && n < reply[13] && i + 1 < reply.size(); ++n) {
      found[reply[i]] = std::string(reply.begin() + long(i) + 2, reply.begin() + long(i) + 2 + reply[i + 1]);
      i += 2 + reply[i + 1];
    }
    return found;
  };
  // Code 3 asks for the extended set, which includes object 0x80; code 4 further down asks for a
  // single object.
  auto extended = identify(3, 0);
  ASSERT_GE(extended.size(), 14u);
  EXPECT_EQ(extended[0], 0);
  EXPECT_EQ(extended[1], 7);  // the transaction id comes back
  EXPECT_EQ(extended[11], 0);  // no more follows
  auto found = objects(extended);
  EXPECT_EQ(found[0], "Qel");
  EXPECT_EQ(found[1], "tembrel-modbus");
  EXPECT_FALSE(found[2].empty());
  EXPECT_EQ(found[0x80], sim_->Address());
  EXPECT_EQ(objects(identify(1, 0)).size(), 3u);  // basic: objects 0-2
  found = objects(identify(4, 0x80));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0x80], sim_->Address());
}

TEST_F(InteropTest, AFailingGatewayGivesNoStaleDataButItsAgeAndWritesFail) {
  StartFace();
  ModbusCtx ctx(face_->Port());
  ASSERT_TRUE(ctx.Connected());
  // Scans and writes both go unanswered from here on, which is why reads turn to 0B and the write
  // below to 04.
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  WaitScanning(1, false);
  uint8_t bits[8];
  uint16_t regs[9];
  EXPECT_EQ(ExceptionOf(modbus_read_input_bits(*ctx, 0, 8, bits)), 0x0B);
  EXPECT_EQ(ExceptionOf(modbus_read_bits(*ctx, 32, 8, bits)), 0x0B);
  EXPECT_EQ(ExceptionOf(modbus_read_input_registers(*ctx, 0, 4, regs)), 0x0B);
  EXPECT_EQ(ExceptionOf(modbus_read_registers(*ctx, 2, 1, regs)), 0x0B);
  // Past the table is still an address error; the status block answers.
  EXPECT_EQ(ExceptionOf(modbus_read_input_bits(*ctx, 64, 1, bits)), 0x02);
  ASSERT_EQ(modbus_read_input_registers(*ctx, 100, 9, regs), 9);
  const uint16_t age = regs[5];
  // The age must keep growing while scans fail, since it is what tells a client how old the last
  // good data is.
  ASSERT_TRUE(WaitUntil([&] { return modbus_read_input_registers(*ctx, 105, 1, regs) == 1 && regs[0] > age; },
                        kFaceDeadline));
  EXPECT_EQ(ExceptionOf(modbus_write_bit(*ctx, 32, 1)), 0x04);
  sim_->ClearFaults();
  WaitScanning();
  // The same connection works again after the recovery; a failing gateway does not cost the client
  // its connection.
  EXPECT_EQ(modbus_read_input_bits(*ctx, 0, 8, bits), 8);
  EXPECT_EQ(modbus_write_bit(*ctx, 32, 1), 1);
}

TEST_F(InteropTest, ASlowWriteHoldsOnlyItsOwnConnection) {
  StartFace();
  ModbusCtx writer(face_->Port()), reader(face_->Port());
  ASSERT_TRUE(writer.Connected() && reader.Connected());
  sim_->AddFault(MakeFault(sim::FaultKind::kDelay, kWriteIo, 80, -1));  // late, within the time-out
  std::atomic<bool> written{false};
  // The call blocks until the reply, so it needs its own thread and its own connection.
  std::thread slow([&] { written = modbus_write_bit(*writer, 33, 1) == 1; });
  // Once the simulator has recorded the write, the reader's request is sure to fall after its
  // start.
  ASSERT_TRUE(WaitUntil([&] { return WriteIoCount() > 0; }, kFaceDeadline));
  // While the gateway has not answered, another connection is served.
  uint8_t bits[8];
  EXPECT_EQ(modbus_read_input_bits(*reader, 0, 8, bits), 8);
  // The read came back while the write was still waiting. If the face served its connections one
  // after another, the read would have had to wait out the delay.
  EXPECT_FALSE(written.load());
  slow.join();
  EXPECT_TRUE(written.load());
}

// The gateway cannot report its outputs and a new tembrel starts with an
// image of zeros: the face writes back what it confirmed before.
TEST_F(InteropTest, TembrelKilledUnderTheFaceIsOpenedAgainAndTheOutputsStay) {
  StartFace();
  ModbusCtx ctx(face_->Port());
  ASSERT_TRUE(ctx.Connected());
  ASSERT_EQ(modbus_write_bit(*ctx, 40, 1), 1);
  const pid_t first = server_.ServerPid();
  // kill with 0 or a negative number signals a whole group of processes, so the pid has to be a
  // real one first.
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Meanwhile the points are not served from the dead server's image.
  uint8_t bits[8];
  ASSERT_TRUE(WaitUntil([&] { return ExceptionOf(modbus_read_input_bits(*ctx, 0, 8, bits)) == 0x0B; }, kFaceDeadline));
  WaitScanning();
  // A different pid shows that a new tembrel serves the unit and the old one was not merely slow.
  EXPECT_NE(server_.ServerPid(), first);
  EXPECT_EQ(modbus_read_input_bits(*ctx, 0, 8, bits), 8);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(sim_->Outputs().at(5), 0x01);
  // The write merges into the restored image: with coil 40 kept the byte becomes 0x03, and from an
  // image of zeros it would be 0x02.
  EXPECT_EQ(modbus_write_bit(*ctx, 41, 1), 1);
  EXPECT_EQ(sim_->Outputs().at(5), 0x03);
}

// tembrel itself hangs: its image stops and still says the last scan was
// good. The face's age grows, and past a bound the points are not served.
TEST_F(InteropTest, AHangingTembrelsImageIsNotServedOnceItIsStale) {
  StartFace();
  ModbusCtx ctx(face_->Port());
  ASSERT_TRUE(ctx.Connected());
  const pid_t server = server_.ServerPid();
  ASSERT_GT(server, 0);
  // A stopped process keeps its memory and its connections, so unlike the kill above nothing
  // breaks off; only the age can show that the image is old.
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  uint16_t age = 0;
  uint8_t bits[8];
  // The results are kept and checked after SIGCONT: an ASSERT that returned before it would leave
  // tembrel stopped.
  const bool stale = WaitUntil([&] { return ExceptionOf(modbus_read_input_bits(*ctx, 0, 8, bits)) == 0x0B; },
                               kFaceDeadline);
  const bool aged = modbus_read_input_registers(*ctx, 105, 1, &age) == 1;
  ASSERT_EQ(kill(server, SIGCONT), 0);
  EXPECT_TRUE(stale);
  EXPECT_TRUE(aged);
  EXPECT_GE(age, 1000);  // the bound: 5 periods, 10 time-outs and a second
  WaitScanning();
  EXPECT_EQ(modbus_read_input_bits(*ctx, 0, 8, bits), 8);
}

// Runs a program to its end: its standard output and exit code.
std::pair<std::string, int> RunTool(std::vector<std::string> argv) {
  ChildProcess child(std::move(argv), {}, {}, true);
  // The output is read to its end before the wait, because a program that fills its pipe would
  // block and not exit.
  std::string out = child.ReadRest(kFaceDeadline);
  // -1 stands for a program that did not exit in time, so it cannot pass for an exit status of 0.
  return {out, child.WaitExit(kFaceDeadline).value_or(-1)};
}

TEST_F(InteropTest, PymodbusReadsAndWritesEveryTable) {
  StartFace();
  const auto [out, code] = RunTool({"/usr/bin/python3", MODBUS_SCRIPTS "/pymodbus_session.py", std::to_string(face_->Port())});
  ASSERT_EQ(code, 0) << out;
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    // Split at the first space only, since a value such as "exception 02" has spaces of its own.
    if (space != std::string::npos) got[line.substr(0, space)] = line.substr(space + 1);
  }
  const std::map<std::string, std::string> expected = {
      {"function_7", "exception 01"},
      {"inputs_first", "ok 10000000"},
      {"inputs_last", "ok 10000000"},
      {"inputs_past", "exception 02"},
      {"coils_first", "ok 00000000"},
      {"coils_last", "ok 00000000"},
      {"coils_past", "exception 02"},
      {"iregs_first", "ok 1005"},
      {"iregs_last", "ok 8000"},
      {"iregs_past", "exception 02"},
      {"status_state", "ok 0020"},
      {"status_past", "exception 02"},
      {"hregs_first", "ok 0000"},
      {"hregs_last", "ok 0000"},
      {"hregs_past", "exception 02"},
      {"coil_write_first", "ok"},
      {"coil_write_last", "ok"},
      {"coil_write_past", "exception 02"},
      {"coil_write_not_writable", "exception 03"},
      {"coils_write", "ok"},
      {"coils_read_back", "ok 10110000"},
      {"hreg_write_first", "ok"},
      {"hreg_write_last", "ok"},
      {"hreg_write_past", "exception 02"},
      {"hreg_write_not_writable", "exception 03"},
      {"hregs_write", "ok"},
      {"inputs_too_many", "exception 03"},
      {"unit_not_configured", "exception 0a"},
      {"device_id", "00=Qel 01=tembrel-modbus 02=" TEMBREL_VERSION " 80=" + sim_->Address()},
  };
  // A name the script did not print gives an empty string here and fails against its expected
  // value.
  for (const auto& [name, value] : expected) EXPECT_EQ(got[name], value) << name << "\n" << out;
  // The script's last writes leave 0x1234 in register 2 and 0x5678 in register 3, each with its
  // low byte in the lower output byte.
  EXPECT_EQ(sim_->Outputs().at(4), 0x34);
  EXPECT_EQ(sim_->Outputs().at(5), 0x12);
  EXPECT_EQ(sim_->Outputs().at(6), 0x78);
  EXPECT_EQ(sim_->Outputs().at(7), 0x56);
  // A gateway that does not answer: 0B for the point tables, 04 for a write.
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  WaitScanning(1, false);
  const auto [failing, failingCode] =
      RunTool({"/usr/bin/python3", MODBUS_SCRIPTS "/pymodbus_session.py", std::to_string(face_->Port()), "failing"});
  ASSERT_EQ(failingCode, 0) << failing;
  EXPECT_EQ(failing,
            "inputs_failing exception 0b\niregs_failing exception 0b\nscanning_register ok 0000\n"
            "coil_write_failing exception 04\n");
}

TEST_F(InteropTest, MbpollReadsInputsAndWritesACoilAndSeesTheExceptions) {
  StartFace();
  const std::string port = std::to_string(face_->Port());
  auto mbpoll = [&](std::vector<std::string> args) {
    // Addresses count from 0, one poll and then exit, and a time-out of 5 seconds. Arguments of a
    // call come after these, so a later -a replaces the unit.
    std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-p", port, "-a", "1", "-0", "-1", "-o", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  };
  auto [inputs, code] = mbpoll({"-t", "1", "-r", "0", "-c", "4", "127.0.0.1"});
  EXPECT_EQ(code, 0) << inputs;
  for (const char* line : {"[0]: \t1", "[1]: \t0", "[2]: \t1", "[3]: \t0"})
    EXPECT_NE(inputs.find(line), std::string::npos) << line << "\n" << inputs;
  // A value after the host makes mbpoll write instead of read. Coil 33 is bit 1 of output byte 4,
  // hence 0x02.
  auto [write, writeCode] = mbpoll({"-t", "0", "-r", "33", "127.0.0.1", "1"});
  EXPECT_EQ(writeCode, 0) << write;
  EXPECT_NE(write.find("Written 1 references."), std::string::npos) << write;
  EXPECT_EQ(sim_->Outputs().at(4), 0x02);
  auto [registers, registersCode] = mbpoll({"-t", "3:hex", "-r", "100", "-c", "9", "127.0.0.1"});
  EXPECT_EQ(registersCode, 0) << registers;
  EXPECT_NE(registers.find("[100]: \t0x0020"), std::string::npos) << registers;
  EXPECT_NE(registers.find("[106]: \t0x0001"), std::string::npos) << registers;
  // Every table at its first, last and past-the-end addresses; an exception
  // is mbpoll's failure, with the protocol's text.
  struct Case {
    const char* type;
    const char* reference;
    const char* value;  // empty: a read
    const char* failure;  // empty: success
  };
  const Case cases[] = {
      {"0", "0", "", ""},      {"0", "63", "", ""},     {"0", "64", "", "Illegal data address"},
      {"1", "0", "", ""},      {"1", "63", "", ""},     {"1", "64", "", "Illegal data address"},
      {"3", "0", "", ""},      {"3", "3", "", ""},      {"3", "4", "", "Illegal data address"},
      {"3", "108", "", ""},    {"3", "109", "", "Illegal data address"},
      {"4", "0", "", ""},      {"4", "3", "", ""},      {"4", "4", "", "Illegal data address"},
      {"0", "32", "1", ""},    {"0", "63", "1", ""},    {"0", "64", "1", "Illegal data address"},
      {"0", "31", "1", "Illegal data value"},
      {"4", "2", "4660", ""},  {"4", "3", "1", ""},     {"4", "4", "1", "Illegal data address"},
      {"4", "1", "1", "Illegal data value"},
  };
  // The cases run in order on one simulator, and the outputs checked after the loop depend on that
  // order.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t", c.type, "-r", c.reference, "127.0.0.1"};
    if (*c.value) args.push_back(c.value);
    auto [out, code] = mbpoll(args);
    const std::string what = std::string("-t ") + c.type + " -r " + c.reference + " " + c.value;
    EXPECT_EQ(code == 0, *c.failure == 0) << what << "\n" << out;
    if (*c.failure) {
      EXPECT_NE(out.find(c.failure), std::string::npos) << what << "\n" << out;
    }
  }
  EXPECT_EQ(sim_->Outputs().at(4), 0x34);  // register 2 = 4660 = 0x1234 after coil 32
  EXPECT_EQ(sim_->Outputs().at(5), 0x12);
  // Register 3 = 1 replaced the whole word, so coil 63, set earlier in the list, is off again and
  // only point 48 is on.
  EXPECT_EQ(sim_->Outputs().at(6), 0x01);
  auto [unit, unitCode] = mbpoll({"-a", "9", "-t", "1", "-r", "0", "127.0.0.1"});
  EXPECT_NE(unitCode, 0) << unit;
  EXPECT_NE(unit.find("Gateway path unavailable"), std::string::npos) << unit;
  sim_->AddFault(MakeFault(sim::FaultKind::kDrop, -1, 0, -1));
  WaitScanning(1, false);
  // Three failures must stay distinct for the user: no such unit, a unit whose data is stale, and
  // a write that was not confirmed.
  auto [stale, staleCode] = mbpoll({"-t", "1", "-r", "0", "127.0.0.1"});
  EXPECT_NE(staleCode, 0) << stale;
  EXPECT_NE(stale.find("Target device failed to respond"), std::string::npos) << stale;
  auto [unconfirmed, unconfirmedCode] = mbpoll({"-t", "0", "-r", "32", "127.0.0.1", "1"});
  EXPECT_NE(unconfirmedCode, 0) << unconfirmed;
  EXPECT_NE(unconfirmed.find("Slave device or server failure"), std::string::npos) << unconfirmed;
}

TEST(ModbusFaceConfig, ABadFileIsOneLineAndExitStatus2) {
  TempDir dir("tembrel-modbus-config");
  const std::string path = dir.File("bad.ini");
  std::ofstream(path) << "[modbus]\nlisten = 127.0.0.1:0\n[unit.1]\naddress = 127.0.0.1:1\nsafe = 32=1\n";
  ChildProcess child({kModbusBin, "--config", path}, {}, {}, true);
  const std::string out = child.ReadRest(kFaceDeadline);
  // A program that is still running at the deadline gives no status, which does not equal 2
  // either.
  EXPECT_EQ(child.WaitExit(kFaceDeadline), 2);
  // Compared whole, so a second line or any other output fails the test too.
  EXPECT_EQ(out, "tembrel-modbus: " + path + ":5: [unit.1] safe: point 32 is not writable\n");
}

}  // namespace
}  // namespace tembrel::test
