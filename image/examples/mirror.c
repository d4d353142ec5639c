/* Mirrors input point 0 onto output point 0 at every scan, for N scans.
 * usage: mirror GATEWAY [N]   (cc mirror.c $(pkg-config --cflags --libs tembrel-image)) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "tembrel_image.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  int scans = argc > 2 ? atoi(argv[2]) : 10;
  tembrel_image *image = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  /* NULL: tembrel on the session bus, else on the system bus; scans every 5 ms. */
  int r = tembrel_image_connect(NULL, argv[1], "1", 1000, 5, &image, &error);
  if (r < 0) {
    fprintf(stderr, "connect: %s\n", error.message ? error.message : strerror(-r));
    return 1;
  }
  struct tembrel_image_snapshot s;
  uint32_t seq = 0;
  uint64_t seen = 0;
  while (scans > 0 && (r = tembrel_image_wait(image, seq, 1000)) == 0) {
    tembrel_image_read(image, &s);
    seq = s.seq;
    /* The image changes at acknowledgements too: act once a scan. */
    if (s.scan_count == seen) continue;
    seen = s.scan_count;
    if (!(s.flags & TEMBREL_IMAGE_VALID)) continue; /* the last scan failed */
    const uint8_t value = s.inputs[0] & 1, mask = 1;
    uint64_t request;
    tembrel_image_set_outputs(image, &value, &mask, 1, &request);
    tembrel_image_push_outputs(image); /* written now, not at the next scan */
    r = tembrel_image_wait_ack(image, request, 1000); /* on the gateway now */
    if (r < 0) break;
    printf("scan %llu input 0 = %u, output 0 acknowledged\n", (unsigned long long)s.scan_count, value);
    --scans;
  }
  tembrel_image_close(image);
  return r < 0 ? 1 : 0;
}
