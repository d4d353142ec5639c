/* The two shared-memory regions of io.qel.Tembrel1.Image.OpenImage, byte by
 * byte. Both are 4096 bytes, in host byte order, every field at its natural
 * alignment. The server and libtembrel-image are built from this header;
 * contract/README.md describes the same layout for other languages. */
#ifndef TEMBREL_IMAGE_LAYOUT_H
#define TEMBREL_IMAGE_LAYOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEMBREL_IMAGE_VERSION 1u
/* Additions a version-1 reader may ignore; tembrel_image_header.revision.
 * 2: a region's doorbell has its outputs written at once. */
#define TEMBREL_IMAGE_REVISION 2u
#define TEMBREL_IMAGE_REGION_BYTES 4096u
#define TEMBREL_IMAGE_BYTES 64u /* each image: 512 points, point n in bit n % 8 of byte n / 8 */
#define TEMBREL_IMAGE_SLOTS 64u /* output regions one image serves at once */

/* "TBIM" and "TBOU" as the first four bytes of each region. */
#define TEMBREL_IMAGE_MAGIC 0x4D494254u
#define TEMBREL_OUTPUTS_MAGIC 0x554F4254u

/* tembrel_image_header.flags */
#define TEMBREL_IMAGE_VALID 1u /* the last scan succeeded: inputs, state and outputs are its */
#define TEMBREL_IMAGE_ENDED 2u /* the object was released: no more scans */

/* tembrel_image_slot.status: what the last scan made of the owner's region. */
#define TEMBREL_SLOT_FREE 0u
#define TEMBREL_SLOT_MERGED 1u      /* copied and merged (acknowledged once its WriteIo was answered) */
#define TEMBREL_SLOT_BUSY 2u        /* the owner was writing it (odd or moving write_seq): skipped */
#define TEMBREL_SLOT_BAD_HEADER 3u  /* a server-written field was changed: skipped */
#define TEMBREL_SLOT_PAST_IMAGE 4u  /* mask bits past the gateway's points: skipped */
#define TEMBREL_SLOT_WAITING 5u     /* given out, not scanned yet */
#define TEMBREL_SLOT_REFUSED 6u     /* another client owns the outputs, or they hold their safe state: skipped */

/* One output region's acknowledgement, in the image; written by the server. */
struct tembrel_image_slot {
  uint64_t acknowledged; /* the owner's request counter carried by the last answered WriteIo */
  uint32_t owner;        /* the owning region's region_id; 0 when free */
  uint32_t status;       /* TEMBREL_SLOT_... */
};

/* The image region: written only by the server, mapped read-only by clients. */
struct tembrel_image_header {
  uint32_t magic;        /*  0 TEMBREL_IMAGE_MAGIC */
  uint16_t version;      /*  4 TEMBREL_IMAGE_VERSION */
  uint16_t header_bytes; /*  6 sizeof(struct tembrel_image_header) */
  uint32_t seq;          /*  8 seqlock and futex word: odd while the server writes, +2 per update */
  uint32_t region_bytes; /* 12 TEMBREL_IMAGE_REGION_BYTES */
  uint64_t scan_count;   /* 16 scans recorded, failed ones too */
  uint64_t scan_time_ns; /* 24 CLOCK_REALTIME ns when the last scan was recorded (InputsChanged's timestampNs) */
  uint64_t sequence;     /* 32 the connection's sequence after the last good scan (as Read gives it) */
  int32_t state;         /* 40 the gateway's state at the last good scan */
  uint32_t flags;        /* 44 TEMBREL_IMAGE_VALID, TEMBREL_IMAGE_ENDED */
  uint64_t error_sequence; /* 48 the sequence the last failed scan carried (as ScanFailed gives it) */
  uint64_t error_scan;   /* 56 scan_count of the last failed scan; 0: none */
  uint32_t io_count;     /* 64 points the gateway reports */
  uint16_t image_bytes;  /* 68 bytes of each image in use: io_count / 8, at most 64 */
  uint16_t slot_count;   /* 70 TEMBREL_IMAGE_SLOTS */
  uint32_t revision;     /* 72 TEMBREL_IMAGE_REVISION; 0 from a server before it */
  uint8_t reserved[52];  /* 76 zero */
  uint8_t inputs[TEMBREL_IMAGE_BYTES];  /* 128 the input image of the last good scan */
  uint8_t outputs[TEMBREL_IMAGE_BYTES]; /* 192 the output image as last written to the gateway */
  struct tembrel_image_slot slots[TEMBREL_IMAGE_SLOTS]; /* 256, 16 bytes each, to 1280 */
};

/* A subscriber's output region: the server writes the first 16 bytes once,
 * the client everything after them; the server only copies it. */
struct tembrel_outputs_header {
  uint32_t magic;        /*  0 TEMBREL_OUTPUTS_MAGIC (server) */
  uint16_t version;      /*  4 TEMBREL_IMAGE_VERSION (server) */
  uint16_t slot;         /*  6 index of the region's slot in the image (server) */
  uint32_t region_id;    /*  8 the slot's owner value (server) */
  uint32_t region_bytes; /* 12 TEMBREL_IMAGE_REGION_BYTES (server) */
  uint32_t write_seq;    /* 16 client: odd while it changes what follows, even when done */
  uint32_t heartbeat;    /* 20 client: raised by the fail-safe's owner to renew its lease (else zero) */
  uint64_t request;      /* 24 client: a counter it raises with each change it wants acknowledged */
  uint8_t values[TEMBREL_IMAGE_BYTES]; /* 32 output bits */
  uint8_t mask[TEMBREL_IMAGE_BYTES];   /* 96 which of them to set */
  uint32_t doorbell;     /* 160 client: raised, then FUTEX_WAKE, after request to have it written at once */
  uint32_t reserved2;    /* 164 zero; to 168 */
};

#ifdef __cplusplus
}
static_assert(sizeof(tembrel_image_header) == 1280);
static_assert(__builtin_offsetof(tembrel_image_header, inputs) == 128);
static_assert(__builtin_offsetof(tembrel_image_header, slots) == 256);
static_assert(sizeof(tembrel_outputs_header) == 168);
static_assert(__builtin_offsetof(tembrel_outputs_header, doorbell) == 160);
static_assert(__builtin_offsetof(tembrel_image_header, revision) == 72);
static_assert(__builtin_offsetof(tembrel_outputs_header, values) == 32);
#else
_Static_assert(sizeof(struct tembrel_image_header) == 1280, "image layout");
_Static_assert(sizeof(struct tembrel_outputs_header) == 168, "outputs layout");
#endif

#endif
