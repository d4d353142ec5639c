/* libtembrel-image: the process image of a tembrel connection in shared
 * memory. Read the freshest inputs and set outputs without a bus call, wait
 * for the next scan or for the acknowledgement of a change on a futex.
 *
 * Functions return 0 (or a count) on success and a negative errno on
 * failure, as sd-bus does. One tembrel_image is used by one thread at a time;
 * tembrel_image_read and the waits may run in several threads at once. */
#ifndef TEMBREL_IMAGE_H
#define TEMBREL_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <systemd/sd-bus.h>

#include "tembrel_image_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tembrel_image tembrel_image;

/* Subscribes the bus connection to the VekIoComm object at comm_path (it
 * must hold a reference: OpenComm gives one) at period_ms, and maps the image
 * and its own output region. The region is served while that connection
 * stays subscribed and on the bus. error, when given, receives a D-Bus error.
 * The library takes its own reference to bus. */
int tembrel_image_open(sd_bus *bus, const char *comm_path, uint32_t period_ms, tembrel_image **out,
                       sd_bus_error *error);

/* The same on a bus connection of its own: bus_address (NULL: the session
 * bus when tembrel is there or can be started there, else the system bus),
 * then CreateInstance, OpenComm(gateway, allocation, timeout_ms) and the
 * server object's Release. tembrel_image_close leaves that bus. */
int tembrel_image_connect(const char *bus_address, const char *gateway, const char *allocation, int32_t timeout_ms,
                          uint32_t period_ms, tembrel_image **out, sd_bus_error *error);

/* Unsubscribes (ignoring a bus that has gone), unmaps and frees. NULL is allowed. */
void tembrel_image_close(tembrel_image *image);

/* One scan's image, copied consistently. */
struct tembrel_image_snapshot {
  uint32_t seq;             /* the sequence word of this copy: pass it to tembrel_image_wait */
  uint32_t flags;           /* TEMBREL_IMAGE_VALID, TEMBREL_IMAGE_ENDED */
  uint64_t scan_count;
  uint64_t scan_time_ns;    /* CLOCK_REALTIME */
  uint64_t sequence;        /* the connection's sequence at the last good scan */
  int32_t state;
  uint32_t io_count;
  uint16_t image_bytes;     /* bytes of inputs and outputs in use */
  uint64_t error_sequence;
  uint64_t error_scan;      /* 0: no scan has failed */
  uint64_t acknowledged;    /* the caller's last acknowledged request */
  uint32_t slot_status;     /* TEMBREL_SLOT_... for the caller's region */
  int region_lost;          /* the caller's region is no longer served */
  uint8_t inputs[TEMBREL_IMAGE_BYTES];
  uint8_t outputs[TEMBREL_IMAGE_BYTES]; /* as last written to the gateway */
};

/* A consistent copy, retried while the server writes. -EAGAIN when no
 * consistent copy came for a long while (a server stopped mid-update). */
int tembrel_image_read(const tembrel_image *image, struct tembrel_image_snapshot *out);

/* Waits until the image changes from the copy whose seq is given: 0, or
 * -ETIMEDOUT after timeout_ms (negative: no limit), -EPIPE once the image
 * has ended (the object was released). */
int tembrel_image_wait(const tembrel_image *image, uint32_t seq, int timeout_ms);

/* Sets the outputs under mask (bytes of each, at most 64; bytes past them get
 * a zero mask) in the caller's region and raises its request counter, given
 * in *request. The next scan merges them. -EINVAL for more than 64 bytes. */
int tembrel_image_set_outputs(tembrel_image *image, const uint8_t *values, const uint8_t *mask, size_t bytes,
                              uint64_t *request);

/* Has the outputs set in the region written at once, without waiting for
 * the next scan and without a bus call: rings the region's doorbell (a
 * futex the server waits on). The server merges every region, sends one
 * WriteIo and acknowledges it; outputs set by several clients meanwhile
 * share it. The acknowledgement is an update of the image, as a scan is:
 * a loop that acts once a scan compares scan_count. 0, or -EOPNOTSUPP from
 * a server too old for it (the request then waits for the next scan, as
 * without the call). */
int tembrel_image_push_outputs(tembrel_image *image);

/* Waits until a WriteIo carrying request was answered: 0, -ETIMEDOUT,
 * -ENOLINK when the region is no longer served (the subscription ended),
 * -EPIPE when the image has ended. */
int tembrel_image_wait_ack(const tembrel_image *image, uint64_t request, int timeout_ms);

/* The fail-safe of the gateway's outputs, held by the image's bus
 * connection. tembrel_image_arm makes it the owner (Image.Arm) with a lease
 * of lease_ms (10 to 60000): values and mask (bytes of each, at most 64; the
 * rest unmasked) are the safe image that tembrel writes when the lease is
 * lost, flags TEMBREL_IMAGE_SAFE_LATCH and TEMBREL_IMAGE_SAFE_EXCLUSIVE.
 * Arming again changes lease, image and flags. Fails with the server's
 * error (-EIO with error set, as other calls) when another connection owns
 * the outputs or the arguments are refused. */
#define TEMBREL_IMAGE_SAFE_LATCH 1u     /* after a trip the safe state holds until Image.Clear */
#define TEMBREL_IMAGE_SAFE_EXCLUSIVE 2u /* while armed, only the owner writes the outputs */
int tembrel_image_arm(tembrel_image *image, uint32_t lease_ms, const uint8_t *values, const uint8_t *mask,
                      size_t bytes, uint32_t flags, sd_bus_error *error);

/* Renews the lease without a bus call: raises the heartbeat word of the
 * output region. tembrel looks at it four times a lease, so raise it at
 * least every third of the lease. Outputs set through the region do not
 * renew it by themselves. */
int tembrel_image_heartbeat(tembrel_image *image);

/* Gives up ownership (Image.Disarm): no trip, the outputs stay. */
int tembrel_image_disarm(tembrel_image *image, sd_bus_error *error);

/* The bus connection's pending messages, processed without blocking: the
 * server's flow-control pings are answered, its signals dropped. Call it now
 * and then, or when sd_bus_get_fd(tembrel_image_bus(image)) is readable.
 * Gives how many were processed. */
int tembrel_image_process(tembrel_image *image);
/* The image's bus connection, for other calls on it (no reference given). */
sd_bus *tembrel_image_bus(const tembrel_image *image);
/* The object the image belongs to. */
const char *tembrel_image_comm_path(const tembrel_image *image);

/* The mapped regions themselves, for callers that read them their own way. */
const struct tembrel_image_header *tembrel_image_region(const tembrel_image *image);
struct tembrel_outputs_header *tembrel_image_output_region(tembrel_image *image);

#ifdef __cplusplus
}
#endif

#endif
