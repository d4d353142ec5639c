/*
 * Turns each gateway command into one request and its answer over the caller's LinkContext.
 * Arguments are laid into the connection's payload area, the exchange runs whole or in a Send and
 * Take half, and the answer lands in responseData or straight in the caller's buffer. The next
 * command on the same link reuses these areas, so one exchange must end before another begins.
 */
#include "gateway_commands.h"

#include <cstring>

namespace tembrel::cmd {

namespace {

// The payload must already stand in link.Areas.payload, since only its length n is passed on.
int Exchange(LinkContext& link, uint8_t code, int n, uint8_t* dest, int destCap, int* m) {
  return Transact(link.Comm, link.Areas, &link.LastErrorText, code, link.Areas.payload, n, dest, destCap, m);
}

// A command without payload whose answer carries nothing the server reads.
int Plain(LinkContext& link, uint8_t code) {
  int m = 0;
  // Data in the answer is no error: up to kAreaBytes of it is decoded and left unread.
  return Exchange(link, code, 0, link.Areas.responseData, kAreaBytes, &m);
}

int SendWord(LinkContext& link, uint8_t code, uint16_t value) {
  // High byte first: 0x1234 goes out as 0x12, 0x34.
  link.Areas.payload[0] = uint8_t(value >> 8);
  link.Areas.payload[1] = uint8_t(value);
  int m = 0;
  return Exchange(link, code, 2, link.Areas.responseData, kAreaBytes, &m);
}

// Bytes 0 (high) and 1 (low) of the answer; cleared first, so a shorter
// answer reads its missing bytes as 0.
int ReadWord(LinkContext& link, uint8_t code, bool clearFirst, uint16_t* value) {
  uint8_t* data = link.Areas.responseData;
  // The area still holds the previous command's answer, and decoding writes only the bytes that
  // came. A lone 0x05 thus reads as 0x0500.
  if (clearFirst) data[0] = data[1] = 0;
  int m = 0;
  int result = Exchange(link, code, 0, data, kAreaBytes, &m);
  // Bytes are decoded before the BCC is compared, so they count only when result is 0.
  if (result == 0) *value = uint16_t(data[0] << 8 | data[1]);
  return result;
}

int ReadMap(LinkContext& link, uint8_t code, uint8_t* dest) {
  int m = 0;
  return Exchange(link, code, 0, dest, kImageBytes, &m);
}

// Start 300 with count 20 gives 0x01 0x2C 0x00 0x14.
void PutStartCount(uint8_t* payload, int start, int count) {
  payload[0] = uint8_t(start >> 8);
  payload[1] = uint8_t(start);
  payload[2] = uint8_t(count >> 8);
  payload[3] = uint8_t(count);
}

}  // namespace

int WriteIo(LinkContext& link, int start, int count, const uint8_t* data) {
  // Start and count take the first 4 bytes, leaving 508 for data; checked before the copy, which
  // would otherwise overrun the payload area.
  if (count < 0 || count > kAreaBytes - 4) {
    link.Comm.ErrorText.format("%s", "Failed sending request packet");
    return -1;
  }
  PutStartCount(link.Areas.payload, start, count);
  // With count 0 data is not touched and may be null.
  if (count > 0) std::memcpy(link.Areas.payload + 4, data, size_t(count));
  int m = 0;
  return Exchange(link, kCmdWriteIo, 4 + count, link.Areas.responseData, kAreaBytes, &m);
}

int ReadIo(LinkContext& link, int start, int count, uint8_t* dest) {
  PutStartCount(link.Areas.payload, start, count);
  int m = 0;
  return Exchange(link, kCmdReadIo, 4, dest, kImageBytes, &m);
}

int SendReadIo(LinkContext& link, int start, int count, uint64_t* sentUs) {
  PutStartCount(link.Areas.payload, start, count);
  // The payload is encoded before this returns; the answer must then be received into
  // link.Areas.frame, where TakeReadIo looks for it.
  return SendRequest(link.Comm, link.Areas, kCmdReadIo, link.Areas.payload, 4, sentUs);
}

int TakeReadIo(LinkContext& link, int r, uint64_t sentUs, uint8_t* dest) {
  int m = 0;
  return TakeResponse(link.Comm, link.Areas, &link.LastErrorText, kCmdReadIo, r, sentUs, dest, kImageBytes, &m);
}

int SetIoAllocation(LinkContext& link, uint16_t value) { return SendWord(link, kCmdSetIoAllocation, value); }
int GetIoAllocation(LinkContext& link, uint16_t* value) {
  return ReadWord(link, kCmdGetIoAllocation, true, value);
}
int Start(LinkContext& link) { return Plain(link, kCmdStart); }
int Stop(LinkContext& link) { return Plain(link, kCmdStop); }

int GetStatus(LinkContext& link, uint16_t* status) {
  link.Areas.responseData[0] = 0;  // an answer without data reads as 0
  int m = 0;
  int result = Exchange(link, kCmdGetStatus, 0, link.Areas.responseData, kAreaBytes, &m);
  // One byte widened, so a status lies between 0 and 255.
  if (result == 0) *status = link.Areas.responseData[0];
  return result;
}

int SendGetStatus(LinkContext& link, uint64_t* sentUs) {
  // With length 0 the payload's old contents are not read.
  return SendRequest(link.Comm, link.Areas, kCmdGetStatus, link.Areas.payload, 0, sentUs);
}

int TakeGetStatus(LinkContext& link, int r, uint64_t sentUs, uint16_t* status) {
  link.Areas.responseData[0] = 0;
  int m = 0;
  const int result = TakeResponse(link.Comm, link.Areas, &link.LastErrorText, kCmdGetStatus, r, sentUs,
                                  link.Areas.responseData, kAreaBytes, &m);
  if (result == 0) *status = link.Areas.responseData[0];
  return result;
}

int ExecuteSizing(LinkContext& link) { return Plain(link, kCmdExecuteSizing); }
int GetIdCount(LinkContext& link, uint16_t* count) { return ReadWord(link, kCmdGetIdCount, true, count); }
int DumpId(LinkContext& link, uint8_t* dest) { return ReadMap(link, kCmdDumpId, dest); }
int GetAbnormalIdCount(LinkContext& link, uint16_t* count) {
  return ReadWord(link, kCmdGetAbnormalIdCount, true, count);
}
int DumpAbnormalId(LinkContext& link, uint8_t* dest) { return ReadMap(link, kCmdDumpAbnormalId, dest); }
int SetIoCount(LinkContext& link, uint16_t value) { return SendWord(link, kCmdSetIoCount, value); }
int GetIoCount(LinkContext& link, uint16_t* count) { return ReadWord(link, kCmdGetIoCount, true, count); }

}  // namespace tembrel::cmd
