// The texts that cross the bus: allocation text and word, ID maps, and
// narrow text made fit for a D-Bus string.
#include <gtest/gtest.h>

#include <string>

#include "report_error.h"
#include "vek_io_comm.h"

namespace tembrel {
namespace {

// The character at index i sets bit i of the word, so the leftmost character is the lowest bit:
// "01" followed by zeros gives 0x0002. Only '1' sets a bit, as "2x1" shows with 0x0004, and a '1'
// at index 16 falls outside the word.
TEST(AllocationText, TextToWord) {
  struct Case {
    std::string text;
    uint16_t word;
  } cases[] = {{"0100000000000000", 0x0002}, {"1", 0x0001}, {"2x1", 0x0004}, {"0110", 0x0006}, {"", 0},
               {"1111111111111111", 0xFFFF}, {"00000000000000001", 0}};
  for (const Case& c : cases) EXPECT_EQ(AllocationWord(c.text), c.word) << c.text;
}

// The length is ioCount / 32 rounded down: 100 points give three characters, 16 give none. Past
// the word's 16 bits the text is filled with '0', as for 1024 points.
TEST(AllocationText, WordToTextHasOneCharacterPer32Points) {
  struct Case {
    uint16_t word;
    int ioCount;
    std::string text;
  } cases[] = {{0x0002, 512, "0100000000000000"}, {0x0002, 128, "0100"}, {0x0002, 100, "010"},
               {0x0002, 16, ""},                  {0xFFFF, 256, "11111111"}, {0x8001, 1024,
               "1000000000000001" + std::string(16, '0')}};
  for (const Case& c : cases) EXPECT_EQ(AllocationText(c.word, c.ioCount), c.text) << c.word << "/" << c.ioCount;
}

TEST(IdMapText, FiveHundredTwelveCharacters) {
  uint8_t map[64] = {};
  EXPECT_EQ(IdMapText(map), std::string(512, '0'));
  // Bit b of byte n is character 8n + b: 0x05 in byte 0 sets characters 0 and 2, 0x80 in byte 63
  // sets character 511.
  map[0] = 0x05;
  map[1] = 0x80;
  map[63] = 0x80;
  std::string expected(512, '0');
  expected[0] = expected[2] = expected[15] = expected[511] = '1';
  EXPECT_EQ(IdMapText(map), expected);
}

TEST(BusText, CutAt255OnACharacterBoundaryAndNeverInvalid) {
  EXPECT_EQ(BusText("Failed Can't opened connection."), "Failed Can't opened connection.");
  EXPECT_EQ(BusText(std::string(300, 'a').c_str()), std::string(255, 'a'));
  // A two-byte character that would straddle the 255th byte is left out whole.
  const std::string straddling = std::string(254, 'a') + "\xC3\xA9";
  EXPECT_EQ(BusText(straddling.c_str()), std::string(254, 'a'));
  // Each byte that belongs to no complete character becomes one '?', and the '(' after the broken
  // \xC3 survives. The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(BusText("a\xFF" "b\xC3(\xE2\x82"), "a?b?(??");
  EXPECT_EQ(BusText("\xED\xA0\x80"), "???") << "a surrogate is not UTF-8";
  EXPECT_EQ(BusText("\xEF\xBD\xBE"), "\xEF\xBD\xBE");
  EXPECT_EQ(BusText(nullptr), "");
}

}  // namespace
}  // namespace tembrel
