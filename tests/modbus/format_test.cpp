// The codec, the register map and the configuration as units: the frame
// splitter at its length limits, the decoder's checks in the protocol's
// order, the map's word packing and the status block, and the configuration
// file's errors with their lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>

#include "modbus_codec.h"
#include "modbus_config.h"
#include "temp_dir.h"
#include "unit_table.h"

namespace tembrel::modbus {
namespace {

// Feeds hand-written Modbus bytes and configuration text to the codec, the register map and the
// parsers, and compares the results exactly. The tests follow the way of a request: SplitFrame
// cuts one frame off a buffer, DecodeRequest turns its PDU into a Request or an exception, and
// UnitTable::Answer makes the reply and, for a write, a job of mask and values. The table tests
// share a fixture whose snapshot they may change before they ask. The parser tests at the end
// check the values taken and the error text.
TEST(FrameSplitter, LengthLimitsAndPartialFrames) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Split split;
    size_t consumed = 0;
  };
  // The length field counts the unit id and the PDU, so a frame is 6 + length bytes: 254 makes 260
  // bytes, with a PDU of 253.
  std::vector<uint8_t> longest = {0, 1, 0, 0, 0, 254, 1};
  longest.resize(6 + 254, 0x10);
  // All 261 bytes are present, so the refusal comes from the length and not from missing data.
  std::vector<uint8_t> tooLong = {0, 1, 0, 0, 0, 255, 1};
  tooLong.resize(6 + 255, 0x10);
  const Case cases[] = {
      {"empty", {}, Split::kNeedMore},
      {"transaction only", {0, 1}, Split::kNeedMore},
      {"protocol 1 seen early", {0, 1, 0, 1}, Split::kBad},
      {"length 0 seen early", {0, 1, 0, 0, 0, 0}, Split::kBad},
      {"length 1", {0, 1, 0, 0, 0, 1, 1}, Split::kBad},
      {"length 65535", {0, 1, 0, 0, 0xFF, 0xFF, 1}, Split::kBad},
      {"length 2, function only", {0, 1, 0, 0, 0, 2, 1, 4}, Split::kFrame, 8},
      {"length 6, one byte short", {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0}, Split::kNeedMore},
      {"length 6 and the next frame's start", {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 1, 0, 2}, Split::kFrame, 12},
      {"length 254", longest, Split::kFrame, 260},
      {"length 255", tooLong, Split::kBad},
  };
  for (const Case& c : cases) {
    Frame f;
    size_t consumed = 0;
    EXPECT_EQ(SplitFrame(c.bytes, f, consumed), c.split) << c.what;
    if (c.split == Split::kFrame) {
      // The count tells the caller where the next frame starts: of the 14 bytes in the case with
      // two frames, 12 are consumed and 2 stay.
      EXPECT_EQ(consumed, c.consumed) << c.what;
      EXPECT_EQ(f.transaction, 1) << c.what;
      EXPECT_EQ(f.pdu.size(), consumed - 7) << c.what;
    }
  }
}

// The function code is judged before the length, so {0x63} is an illegal function although it is
// short, while a known code with a wrong length or count is an illegal value. For 43 the MEI type
// counts as part of the function, but 43 with nothing after it is a value error.
TEST(RequestDecoder, ChecksInTheProtocolsOrder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pdu;
    Exception result;
  };
  // 0x07B0 is 1968 coils, and 1968 / 8 = 246 data bytes follow the 6 bytes of function, address,
  // count and byte count.
  std::vector<uint8_t> coils1968 = {15, 0, 0, 0x07, 0xB0, 246};
  coils1968.resize(6 + 246, 0xFF);
  std::vector<uint8_t> regs123 = {16, 0, 0, 0, 123, 246};
  regs123.resize(6 + 246);
  const Case cases[] = {
      {"empty", {}, kIllegalFunction},
      {"unknown function with a short PDU", {0x63}, kIllegalFunction},
      {"read, short", {2, 0, 0, 0}, kIllegalValue},
      {"read, long", {2, 0, 0, 0, 1, 0}, kIllegalValue},
      {"2000 bits", {1, 0, 0, 0x07, 0xD0}, kOk},
      {"2001 bits", {1, 0, 0, 0x07, 0xD1}, kIllegalValue},
      {"125 registers", {3, 0, 0, 0, 125}, kOk},
      {"126 registers", {4, 0, 0, 0, 126}, kIllegalValue},
      {"address 65535 count 1 (the unit checks addresses)", {2, 0xFF, 0xFF, 0, 1}, kOk},
      {"coil FF00", {5, 0, 1, 0xFF, 0}, kOk},
      {"coil 0001", {5, 0, 1, 0, 1}, kIllegalValue},
      {"1968 coils", coils1968, kOk},
      {"0 coils", {15, 0, 0, 0, 0, 0}, kIllegalValue},
      {"coils, byte count one short", {15, 0, 0, 0, 9, 1, 0xFF}, kIllegalValue},
      {"coils, data one byte more than the count", {15, 0, 0, 0, 8, 1, 0xFF, 0}, kIllegalValue},
      {"123 registers", regs123, kOk},
      {"registers, odd byte count", {16, 0, 0, 0, 1, 3, 0, 0, 0}, kIllegalValue},
      {"device id basic", {43, 14, 1, 0}, kOk},
      {"device id code 0", {43, 14, 0, 0}, kIllegalValue},
      {"MEI 13", {43, 13, 1, 0}, kIllegalFunction},
      {"43 alone", {43}, kIllegalValue},
  };
  for (const Case& c : cases) {
    Request r;
    EXPECT_EQ(DecodeRequest(c.pdu, r), c.result) << c.what;
  }
}

// 40 points (not a multiple of 16): 3 words, the last half outside the unit.
class UnitTableTest : public ::testing::Test {
 protected:
  UnitTableTest() {
    unit_.open = true;
    unit_.scanning = true;
    unit_.ioCount = 40;
    unit_.inputs[0] = 0x01;
    unit_.inputs[1] = 0x80;  // point 15
    unit_.inputs[4] = 0xFF;  // points 32-39
    unit_.sequence = 0x0001000200030004ull;
    unit_.state = 0x28;
    // More than a 16-bit register holds: the status block has to report 0xFFFF and not the low 16
    // bits.
    unit_.ageMs = 70000;
  }

  std::vector<uint8_t> Answer(const std::vector<uint8_t>& pdu, UnitTable::Outcome* outcome = nullptr) {
    Request r;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(DecodeRequest(pdu, r), kOk);
    uint8_t out[kMaxPduBytes];
    UnitTable::Outcome o = table_.Answer(r, unit_, out);
    if (outcome) *outcome = o;
    return {out, out + o.pduBytes};
  }

  UnitSnapshot unit_;
  // The writable points, 16 to 47. They run past the unit's 40 points, so word 2 counts as
  // writable whole, and coil 40 fails by its address and not by its permission.
  UnitTable table_{{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
                    40, 41, 42, 43, 44, 45, 46, 47},
                   {}};
};

TEST_F(UnitTableTest, WordsPackSixteenPointsAndStopAtTheUnitsPoints) {
  // Word 0 is byte 1 above byte 0, 0x8001, sent high byte first. Word 2 is 0x00FF: points 40-47 do
  // not exist and read as zero.
  EXPECT_EQ(Answer({4, 0, 0, 0, 3}), (std::vector<uint8_t>{4, 6, 0x80, 0x01, 0, 0, 0, 0xFF}));
  EXPECT_EQ(Answer({4, 0, 3, 0, 1}), (std::vector<uint8_t>{0x84, 2}));
  EXPECT_EQ(Answer({2, 0, 39, 0, 1}), (std::vector<uint8_t>{2, 1, 1}));
  EXPECT_EQ(Answer({2, 0, 40, 0, 1}), (std::vector<uint8_t>{0x82, 2}));
  // Bits of a reply past the count are zero.
  EXPECT_EQ(Answer({2, 0, 31, 0, 3}), (std::vector<uint8_t>{2, 1, 0x06}));
}

TEST_F(UnitTableTest, TheStatusBlockAnswersWhileScansFail) {
  unit_.scanning = false;
  EXPECT_EQ(Answer({2, 0, 0, 0, 1}), (std::vector<uint8_t>{0x82, 0x0B}));
  EXPECT_EQ(Answer({3, 0, 0, 0, 1}), (std::vector<uint8_t>{0x83, 0x0B}));
  // Nine registers in 18 bytes: the state, the sequence with its highest word first, the age held
  // at 0xFFFF, the scanning flag at 0 and two more zeros.
  EXPECT_EQ(Answer({4, 0, 100, 0, 9}), (std::vector<uint8_t>{4, 18, 0, 0x28, 0, 1, 0, 2, 0, 3, 0, 4, 0xFF, 0xFF, 0,
                                                              0, 0, 0, 0, 0}));
  // Not open: no point table, whatever the address.
  unit_.open = false;
  EXPECT_EQ(Answer({2, 0x10, 0, 0, 1}), (std::vector<uint8_t>{0x82, 0x0B}));
  EXPECT_EQ(Answer({5, 0, 32, 0xFF, 0}), (std::vector<uint8_t>{0x85, 0x0B}));
}

// A job's mask and values hold one bit a point, in the snapshot's layout. Answer overwrites the
// whole Outcome, so each check sees only the request just before it.
TEST_F(UnitTableTest, WritesMergeOnlyTheirPointsAndAWordMustBeWritableWhole) {
  UnitTable::Outcome o;
  EXPECT_EQ(Answer({6, 0, 1, 0x80, 0x01}, &o), (std::vector<uint8_t>{6, 0, 1, 0x80, 0x01}));
  ASSERT_TRUE(o.write);
  EXPECT_EQ(o.job.mask, (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0}));
  EXPECT_EQ(o.job.values, (std::vector<uint8_t>{0, 0, 0x01, 0x80, 0}));
  // Word 2 is points 32-47; only 32-39 exist, and only they are merged.
  EXPECT_EQ(Answer({16, 0, 2, 0, 1, 2, 0xFF, 0xFF}, &o), (std::vector<uint8_t>{16, 0, 2, 0, 1}));
  EXPECT_EQ(o.job.mask, (std::vector<uint8_t>{0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(Answer({6, 0, 0, 0, 1}, &o), (std::vector<uint8_t>{0x86, 3}));
  EXPECT_FALSE(o.write);
  // The data bits 1, 0, 1 go to points 30, 31 and 32. The mask covers all three, and in the values
  // point 31 stays 0, which writes it off.
  EXPECT_EQ(Answer({15, 0, 30, 0, 3, 1, 0x05}, &o), (std::vector<uint8_t>{15, 0, 30, 0, 3}));
  EXPECT_EQ(o.job.mask, (std::vector<uint8_t>{0, 0, 0, 0xC0, 0x01}));
  EXPECT_EQ(o.job.values, (std::vector<uint8_t>{0, 0, 0, 0x40, 0x01}));
  EXPECT_EQ(Answer({15, 0, 15, 0, 2, 1, 3}, &o), (std::vector<uint8_t>{0x8F, 3}));
  EXPECT_EQ(Answer({5, 0, 40, 0xFF, 0}, &o), (std::vector<uint8_t>{0x85, 2}));
}

TEST(SafeImage, ValuesPerRangeAndHex) {
  auto safe = ParseSafeImage("32-35=1, 40-47=0x0f,36=0");
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->points, (std::vector<int>{32, 33, 34, 35, 36, 40, 41, 42, 43, 44, 45, 46, 47}));
  // The lowest bit of a hex value belongs to the first point: 0x0f turns 40-43 on and 44-47 off.
  EXPECT_EQ(safe->values, (std::vector<bool>{1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0}));
  for (const char* bad : {"", "32", "32=2", "32-33=0x7", "32=1,32=0", "512=0", "40-32=0", "32=0x", "32=1,"})
    EXPECT_FALSE(ParseSafeImage(bad)) << bad;
}

TEST(ModbusConfigFile, ErrorsNameTheLine) {
  test::TempDir dir("tembrel-modbus-config");
  struct Case {
    const char* text;
    const char* error;  // after "FILE:"
  };
  // An error in a key names that key's line; a missing address or a bad id names the section's
  // header. Ids compare as numbers, so [unit.01] repeats [unit.1].
  const Case cases[] = {
      {"[modbus]\nlisten = localhost:502\n[unit.1]\naddress = a\n",
       "2: [modbus] listen: 'localhost:502' is not a numeric address and port"},
      {"[modbus]\nallow = 10.0.0.0/33\n[unit.1]\naddress = a\n", "2: [modbus] allow: '10.0.0.0/33' is not a network (CIDR)"},
      {"[modbus]\nmax_clients = 0\n[unit.1]\naddress = a\n", "2: [modbus] max_clients: '0' is not 1 to 4096"},
      {"[unit.0]\naddress = a\n", "1: [unit.0]: the unit id is not 1 to 247"},
      {"[unit.248]\naddress = a\n", "1: [unit.248]: the unit id is not 1 to 247"},
      {"[unit.1]\naddress = a\n[unit.01]\naddress = b\n", "3: duplicate unit id 1"},
      {"[unit.1]\n", "1: [unit.1] has no address"},
      {"[unit.1]\naddress = a\nlease_ms = 500\n", "3: [unit.1] lease_ms: needs safe"},
      {"[unit.1]\naddress = a\nwritable = 32-39\nsafe = 32-39=0\nlease_ms = 5\n", "5: [unit.1] lease_ms: '5' is not 10 to 60000"},
      {"[unit.1]\naddress = a\nwritable = 32-40\nsafe = 32-39=0\nlease_ms = 50\nlease_ms = 60\n",
       "6: duplicate key 'lease_ms' in [unit.1]"},
      {"[unit.1]\naddress = a\nwritable = 0-512\n", "3: [unit.1] writable: '0-512' is not a list of points and ranges within 0-511"},
      {"[unit.1]\naddress = a\nport = 1\n", "3: unknown key 'port' in [unit.1]"},
      {"[modbus]\n", "1: no [unit.N] section"},
      {"[mqtt]\n[unit.1]\naddress = a\n", "1: unknown section [mqtt]"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("bad.ini");
    // The temporary stream closes at the end of the statement, so the loader reads the whole text.
    // Each case overwrites the file of the one before.
    std::ofstream(path) << c.text;
    try {
      LoadModbusConfig(path);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.what(), path + ":" + c.error) << c.text;
    }
  }
  const std::string path = dir.File("good.ini");
  std::ofstream(path) << "[modbus]\nlisten = [::1]:1502\nallow = 127.0.0.0/8, ::1\n[unit.7]\naddress = 127.0.0.1:10001\n"
                         "writable = 32-39\nsafe = 32-39=0x81\nlease_ms = 200\n";
  const ModbusConfig config = LoadModbusConfig(path);
  EXPECT_EQ(config.server.host, "::1");
  EXPECT_EQ(config.server.port, 1502);
  ASSERT_EQ(config.server.allow.size(), 2u);
  ASSERT_EQ(config.units.size(), 1u);
  EXPECT_EQ(config.units[0].unit, 7);
  EXPECT_EQ(config.units[0].leaseMs, 200u);
  ASSERT_TRUE(config.units[0].safe);
  // 0x81 has bits 0 and 7 set, so the two ends of the range, points 32 and 39, are on.
  EXPECT_EQ(config.units[0].safe->values, (std::vector<bool>{1, 0, 0, 0, 0, 0, 0, 1}));
  sockaddr_storage peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.9.9.9", &v4.sin_addr);
  EXPECT_TRUE(config.server.allow[0].Contains(peer));
  inet_pton(AF_INET, "128.0.0.1", &v4.sin_addr);
  EXPECT_FALSE(config.server.allow[0].Contains(peer));
}

}  // namespace
}  // namespace tembrel::modbus
