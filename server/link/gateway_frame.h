#pragma once
// Frames of the gateway protocol: ':' + hex ASCII of the raw bytes + BCC +
// CR LF. Encoding and checking are kept apart from the transport; Transact
// joins them to one exchange over a UdpComm.
#include <cstdint>

#include "text_buffer.h"

namespace tembrel {

class UdpComm;

constexpr int kFrameChars = 1500;       // largest datagram either way
constexpr int kAreaBytes = 512;         // payload and small-response areas
constexpr int kMinResponseChars = 15;   // a response without data
constexpr int kImageBytes = 64;         // images and ID maps

// The work areas of one connection; never shared between connections.
struct FrameAreas {
  char requestText[kFrameChars];
  char frame[kFrameChars];
  uint8_t payload[kAreaBytes];
  uint8_t responseData[kAreaBytes];
};

void EncodeHexByte(uint8_t value, char out[2]);
uint8_t DecodeHexByte(const char in[2]);

// Builds the request text for code and payload into text (room for
// kFrameChars); gives its length 15 + 2n, or -1 when it does not fit.
int EncodeRequest(uint8_t code, const uint8_t* payload, int n, char* text);

// Checks one received datagram (r characters; r as Receive gave it) against
// the request's code and decodes its data into dest (destCap bytes).
// 0 with *m = data length, or -1 with the reason in errorText.
int DecodeResponse(const char* text, int r, uint8_t code, uint8_t* dest, int destCap, int* m,
                   ErrorText& errorText);

// The halves of an exchange, for a caller that waits for the answer itself.
// SendRequest: 0 once the request went out, its time in *sentUs; -1 with the
// reason in comm.ErrorText. TakeResponse: r as Receive or ReceiveNow gave
// it, then as Transact from there on (the answer taken, its round trip
// counted, pending emptied; or a time-out or a rejection counted).
int SendRequest(UdpComm& comm, FrameAreas& areas, uint8_t code, const uint8_t* payload, int n, uint64_t* sentUs);
int TakeResponse(UdpComm& comm, FrameAreas& areas, ErrorText* pending, uint8_t code, int r, uint64_t sentUs,
                 uint8_t* dest, int destCap, int* m);

// One request/response exchange. On success the data stands in dest, *m is
// its length and pending (the connection's LastErrorText) is emptied; on
// failure the reason stands in comm.ErrorText.
int Transact(UdpComm& comm, FrameAreas& areas, ErrorText* pending, uint8_t code,
             const uint8_t* payload, int n, uint8_t* dest, int destCap, int* m);

}  // namespace tembrel
