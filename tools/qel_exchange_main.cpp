// qel-exchange ADDRESS [CYCLES]: opens a gateway through GatewayConnection,
// shows its state and point count, then for CYCLES cycles refreshes the
// inputs, copies points 0-31 to 32-63 and writes the outputs back.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway_connection.h"
#include "tembrel_names.h"

using namespace tembrel;

namespace {

void PrintStatus(uint16_t status) {
  std::printf("state 0x%02x:", status);
  for (const contract::EnumMember& b : contract::kQelStateMembers)  // None (0) never matches
    if (status & b.value) std::printf(" %s", b.name);
  std::printf("\n");
}

// Returns 1 so that main can print and leave in one statement; a bad command line or address exits
// with 2 instead.
int Fail(GatewayConnection& c, const char* what) {
  std::fprintf(stderr, "%s failed: %s\n", what, c.LastErrorText().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: qel-exchange HOST[:PORT] [CYCLES]\n");
    return 2;
  }
  // Text that is no number gives 0, and with 0 or less the cycles are skipped: the gateway is
  // still opened, shown and closed.
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
  ErrorText why;
  auto connection = CreateConnection(argv[1], &why);
  if (!connection) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  GatewayConnection& c = *connection;
  std::printf("opening %s\n", c.AddressText().c_str());
  if (c.Open(0x0002, 500) != 0) return Fail(c, "Open");
  uint16_t status = 0;
  if (c.QelState(&status) != 0) return Fail(c, "QelState");
  PrintStatus(status);
  std::printf("points %u, allocation 0x%04x\n", c.IoCount(), c.IoAllocation());

  for (int i = 0; i < cycles; ++i) {
    // The order carries the data: the read cache is refreshed before GetValue takes points 0-31
    // from it, and PutValue fills the outputs before UpdateWriteCache sends them. Swapped, a cycle
    // would copy or send the values of the one before.
    if (c.UpdateReadCache() != 0) return Fail(c, "UpdateReadCache");
    int32_t inputs = 0;
    if (c.GetValue(0, 32, &inputs) != 0) return Fail(c, "GetValue");
    if (c.PutValue(32, 32, inputs) != 0) return Fail(c, "PutValue");
    if (c.UpdateWriteCache() != 0) return Fail(c, "UpdateWriteCache");
    // The cast matters once input 31 is on: the signed value is then negative, and %x takes an
    // unsigned one.
    std::printf("cycle %d: inputs 0-31 = 0x%08x, written to outputs 32-63\n", i + 1, uint32_t(inputs));
  }

  uint16_t abnormal = 0;
  uint8_t map[kImageBytes] = {};
  if (c.GetAbnormalIdCount(&abnormal) != 0 || c.DumpAbnormalId(map) != 0) return Fail(c, "abnormal IDs");
  std::printf("abnormal terminals (%u):", abnormal);
  // One bit per ID, lowest bit first: ID 10 is bit 2 of byte 1.
  for (int id = 0; id < kImageBytes * 8; ++id)
    if (map[id / 8] >> (id % 8) & 1) std::printf(" %d", id);
  std::printf("\n");
  if (c.Close() != 0) return Fail(c, "Close");
  std::printf("closed (the gateway was told Stop)\n");
  return 0;
}
