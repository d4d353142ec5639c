/* A client of the shared image that misbehaves once it is set up, for the
 * robustness tests: image_rogue_client BUS GATEWAY MODE. It subscribes,
 * sets output point 15 and waits for its acknowledgement, prints "ready",
 * then by MODE:
 *   scribble  writes random bytes over its whole output region, forever
 *   truncate  tries to resize, hole-punch and write both regions through
 *             new descriptors, prints "refused N of M", then waits
 *   stop      stops itself in the middle of a write
 *   crash     dies by SIGKILL in the middle of a write
 *   ring      sets its outputs and rings the doorbell, forever */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tembrel_image.h"
#include "tembrel_names_c.h"

static int try_harm(sd_bus *bus, const char *path) {
  sd_bus_message *reply = NULL;
  int image = -1, outputs = -1;
  if (sd_bus_call_method(bus, TEMBREL_BUS_NAME, path, TEMBREL_INTERFACE_IMAGE, "OpenImage", NULL, &reply, "") < 0 ||
      sd_bus_message_read(reply, "hh", &image, &outputs) < 0) {
    printf("no descriptors\n");
    return 1;
  }
  const char byte = 1;
  int refused = 0, tried = 0;
#define ATTEMPT(expr) (++tried, refused += (expr) != 0)
  ATTEMPT(ftruncate(outputs, 0));
  ATTEMPT(ftruncate(outputs, 1 << 20));
  ATTEMPT(fallocate(outputs, 0, 0, 1 << 20));
  ATTEMPT(ftruncate(image, 0));
  ATTEMPT(ftruncate(image, 1 << 20));
  ATTEMPT(fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096));
  ATTEMPT(pwrite(image, &byte, 1, 8) == 1 ? 0 : -1);
  ATTEMPT(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, image, 0) == MAP_FAILED ? -1 : 0);
  ATTEMPT(fcntl(image, F_ADD_SEALS, F_SEAL_WRITE));
  ATTEMPT(fcntl(outputs, F_ADD_SEALS, F_SEAL_WRITE));
  printf("refused %d of %d\n", refused, tried);
  sd_bus_message_unref(reply);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  setvbuf(stdout, NULL, _IONBF, 0);
  tembrel_image *img = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = tembrel_image_connect(argv[1], argv[2], "1", 1000, 2, &img, &error);
  if (r < 0) {
    printf("connect failed: %s %s\n", error.name ? error.name : "", error.message ? error.message : strerror(-r));
    return 1;
  }
  const uint8_t values[2] = {0, 0x80}, mask[2] = {0, 0x80};
  uint64_t request = 0;
  tembrel_image_set_outputs(img, values, mask, 2, &request);
  if (tembrel_image_wait_ack(img, request, 20000) != 0) {
    printf("no acknowledgement\n");
    return 1;
  }
  printf("ready %u\n", (unsigned)tembrel_image_output_region(img)->slot);
  const char *mode = argv[3];
  struct tembrel_outputs_header *o = tembrel_image_output_region(img);
  if (strcmp(mode, "scribble") == 0) {
    unsigned seed = 1;
    for (;;) {
      uint8_t *p = (uint8_t *)o;
      for (unsigned i = 0; i < TEMBREL_IMAGE_REGION_BYTES; ++i) p[i] = (uint8_t)rand_r(&seed);
    }
  }
  if (strcmp(mode, "ring") == 0) {
    for (;;) {
      tembrel_image_set_outputs(img, values, mask, 2, &request);
      tembrel_image_push_outputs(img);
    }
  }
  if (strcmp(mode, "truncate") == 0) {
    if (try_harm(tembrel_image_bus(img), tembrel_image_comm_path(img)) != 0) return 1;
    for (;;) pause();
  }
  /* In the middle of a write: odd write_seq, half the values changed. */
  __atomic_store_n(&o->write_seq, o->write_seq | 1u, __ATOMIC_RELEASE);
  o->values[1] = 0;
  if (strcmp(mode, "stop") == 0) {
    raise(SIGSTOP);
    for (;;) pause();
  }
  if (strcmp(mode, "crash") == 0) raise(SIGKILL);
  return 2;
}
