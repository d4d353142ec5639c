/*
 * Client side of a process image shared with a server: bus calls open it and control its
 * fail-safe, while inputs, outputs and acknowledgements pass through two shared memory regions.
 * The image region is read under a counter that is odd during a change; the outputs region is
 * written under a counter of its own. A cycle is wait, read, set outputs, optionally push them,
 * then wait for the returned request number to be acknowledged. Opening subscribes and then maps
 * both regions; close undoes this and also cleans up a half-finished open.
 */
#define _GNU_SOURCE
#include "tembrel_image.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "tembrel_names_c.h" /* generated from the contract */

#define BUS_NAME TEMBREL_BUS_NAME
#define IMAGE_INTERFACE TEMBREL_INTERFACE_IMAGE
#define SERVER_CLASS TEMBREL_VEK_IO_SERVER_PATH

/* Made by open_at and freed by tembrel_image_close, which accepts it in any stage of construction
   because calloc leaves unset members null. It holds its own bus reference and its own copies of
   both strings. */
struct tembrel_image {
  sd_bus *bus;
  char *destination; /* who holds the object: the name, or the unique name that made it */
  char *comm_path;
  int own_bus; /* made by tembrel_image_connect: left at close */
  const struct tembrel_image_header *image;
  struct tembrel_outputs_header *outputs;
  /* Index into the image region's slots; map_both refuses a value outside TEMBREL_IMAGE_SLOTS. */
  uint32_t slot;
  /* Compared with the owner of the slot at each read; when they differ, region_lost is set. */
  uint32_t region_id;
};

/* ------------------------------------------------------------------------ */
/* Time and the futex */

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Waits while *word == value, until the absolute monotonic deadline
 * (negative: none). 0 when woken or the value differs, -ETIMEDOUT. */
static int futex_wait_until(const uint32_t *word, uint32_t value, int64_t deadline) {
  struct timespec t, *at = NULL;
  /* Splits the nanoseconds for the kernel: 1500000000 becomes 1 s and 500000000 ns. With a
     negative deadline at stays NULL and the wait has no limit. */
  if (deadline >= 0) {
    t.tv_sec = deadline / 1000000000;
    t.tv_nsec = deadline % 1000000000;
    at = &t;
  }
  /* FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time. Not private:
   * the word is in a shared mapping. */
  if (syscall(SYS_futex, word, FUTEX_WAIT_BITSET, value, at, NULL, FUTEX_BITSET_MATCH_ANY) == 0) return 0;
  return errno == ETIMEDOUT ? -ETIMEDOUT : 0; /* EAGAIN: it moved; EINTR: look again */
}

/* Callers compute the deadline once, before their loop, so wake-ups that lead to another wait do
   not stretch the time-out. */
static int64_t deadline_of(int timeout_ms) {
  return timeout_ms < 0 ? -1 : now_ns() + (int64_t)timeout_ms * 1000000;
}

/* Acquire: the fields read after this load are not read ahead of it. */
static uint32_t load_seq(const struct tembrel_image_header *h) {
  return __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
}

/* ------------------------------------------------------------------------ */
/* Mapping */

static int map_region(int fd, int prot, void **out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  /* Touching a mapped page beyond the end of the file would raise SIGBUS, so a file that is too
     short is refused before mapping. */
  if (st.st_size < (off_t)TEMBREL_IMAGE_REGION_BYTES) return -EBADMSG;
  /* The mapping outlives the descriptor, which open_at relies on when it drops the reply. */
  void *p = mmap(NULL, TEMBREL_IMAGE_REGION_BYTES, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return -errno;
  *out = p;
  return 0;
}

static void unmap_all(tembrel_image *img) {
  if (img->image) munmap((void *)img->image, TEMBREL_IMAGE_REGION_BYTES);
  if (img->outputs) munmap(img->outputs, TEMBREL_IMAGE_REGION_BYTES);
  img->image = NULL;
  img->outputs = NULL;
}

/* Each pointer is stored as soon as its mapping exists, so when a later step fails
   tembrel_image_close still finds it and unmaps it. */
static int map_both(tembrel_image *img, int image_fd, int outputs_fd) {
  void *image = NULL, *outputs = NULL;
  int r = map_region(image_fd, PROT_READ, &image);
  if (r < 0) return r;
  img->image = image;
  r = map_region(outputs_fd, PROT_READ | PROT_WRITE, &outputs);
  if (r < 0) return r;
  img->outputs = outputs;
  /* Nothing else in the regions is used before magic, version and slot range have been checked; a
     mismatch gives -EPROTO. */
  if (img->image->magic != TEMBREL_IMAGE_MAGIC || img->image->version != TEMBREL_IMAGE_VERSION ||
      img->outputs->magic != TEMBREL_OUTPUTS_MAGIC || img->outputs->version != TEMBREL_IMAGE_VERSION ||
      img->outputs->slot >= TEMBREL_IMAGE_SLOTS)
    return -EPROTO;
  img->slot = img->outputs->slot;
  img->region_id = img->outputs->region_id;
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Opening */

static int open_at(sd_bus *bus, const char *destination, const char *comm_path, uint32_t period_ms,
                   tembrel_image **out, sd_bus_error *error) {
  if (!bus || !comm_path || !out) return -EINVAL;
  *out = NULL;
  tembrel_image *img = calloc(1, sizeof *img);
  if (!img) return -ENOMEM;
  img->comm_path = strdup(comm_path);
  img->destination = strdup(destination);
  if (!img->comm_path || !img->destination) {
    free(img->comm_path);
    free(img->destination);
    free(img);
    return -ENOMEM;
  }
  /* From here on the image owns a bus reference, and failures go through tembrel_image_close
     instead of the separate frees above. */
  img->bus = sd_bus_ref(bus);
  sd_bus_message *reply = NULL;
  /* Each step runs only if the one before succeeded, so r keeps the first failure for the caller. */
  int r = sd_bus_call_method(bus, destination, comm_path, IMAGE_INTERFACE, "Subscribe", error, NULL, "u", period_ms);
  if (r >= 0) r = sd_bus_call_method(bus, destination, comm_path, IMAGE_INTERFACE, "OpenImage", error, &reply, "");
  int image_fd = -1, outputs_fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "hh", &image_fd, &outputs_fd);
  if (r >= 0) r = map_both(img, image_fd, outputs_fd); /* the descriptors stay the message's */
  /* Closes both descriptors along with the message, so it has to come after map_both. The reply
     may still be NULL here, which sd-bus accepts. */
  sd_bus_message_unref(reply);
  if (r < 0) {
    tembrel_image_close(img);
    return r;
  }
  *out = img;
  return 0;
}

int tembrel_image_open(sd_bus *bus, const char *comm_path, uint32_t period_ms, tembrel_image **out,
                       sd_bus_error *error) {
  return open_at(bus, BUS_NAME, comm_path, period_ms, out, error);
}

/* tembrel on the session bus (owned or activatable), else the system bus. */
static int open_default_bus(sd_bus **out) {
  /* The session bus is chosen when the name has an owner there or can be started on demand; in
     either case owned ends up true. A failed query counts as no. */
  sd_bus *bus = NULL;
  if (sd_bus_open_user(&bus) >= 0) {
    int owned = 0;
    sd_bus_message *reply = NULL;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", NULL, &reply, "s", BUS_NAME) >= 0)
      sd_bus_message_read(reply, "b", &owned);
    /* Unref returns NULL, which resets reply for the second call. */
    reply = sd_bus_message_unref(reply);
    if (!owned && sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "ListActivatableNames", NULL, &reply, "") >= 0) {
      const char *name;
      if (sd_bus_message_enter_container(reply, 'a', "s") >= 0)
        while (!owned && sd_bus_message_read(reply, "s", &name) > 0) owned = strcmp(name, BUS_NAME) == 0;
      sd_bus_message_unref(reply);
    }
    if (owned) {
      *out = bus;
      return 0;
    }
    /* The session bus does not offer the name, so this connection is closed before the system bus
       is tried. */
    sd_bus_flush_close_unref(bus);
  }
  return sd_bus_open_system(out);
}

static int open_bus_at(const char *address, sd_bus **out) {
  if (!address) return open_default_bus(out);
  sd_bus *bus = NULL;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  r = sd_bus_set_address(bus, address);
  /* Marks the peer as a message bus, so the connection says Hello and receives a unique name. */
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return r;
  }
  *out = bus;
  return 0;
}

/* Creates a server object, opens a comm object through it and attaches the image to that, all on a
   private connection. Calls may take timeout_ms plus 25 s: a timeout_ms of 1000 gives 1000 * 1000
   + 25000000 microseconds, which is 26 s. */
int tembrel_image_connect(const char *bus_address, const char *gateway, const char *allocation, int32_t timeout_ms,
                          uint32_t period_ms, tembrel_image **out, sd_bus_error *error) {
  if (!gateway || !allocation || !out) return -EINVAL;
  *out = NULL;
  sd_bus *bus = NULL;
  int r = open_bus_at(bus_address, &bus);
  if (r < 0) return r;
  /* OpenComm may wait for the gateway for up to its time-out. */
  sd_bus_set_method_call_timeout(bus, (uint64_t)(timeout_ms > 0 ? timeout_ms : 0) * 1000 + 25000000);
  sd_bus_message *reply = NULL;
  const char *server = NULL, *comm = NULL, *given = NULL;
  char *server_path = NULL, *comm_path = NULL, *owner = NULL;
  r = sd_bus_call_method(bus, BUS_NAME, SERVER_CLASS, TEMBREL_INTERFACE_CLASS_FACTORY, "CreateInstance", error,
                         &reply, "");
  if (r >= 0) r = sd_bus_message_read(reply, "o", &server);
  /* The path read from the reply points into the message and dies with the unref below, hence the
     copy; the comm path is copied for the same reason. */
  if (r >= 0 && !(server_path = strdup(server))) r = -ENOMEM;
  /* The objects live in the process that answered: a local server that is
   * ending gives up the name while it still holds them. */
  const char *sender = r >= 0 ? sd_bus_message_get_sender(reply) : NULL;
  if (r >= 0 && !(owner = strdup(sender ? sender : BUS_NAME))) r = -ENOMEM;
  reply = sd_bus_message_unref(reply);
  if (r >= 0)
    r = sd_bus_call_method(bus, owner, server_path, TEMBREL_INTERFACE_VEK_IO_SERVER, "OpenComm", error, &reply,
                           "ssi", gateway, allocation, timeout_ms);
  if (r >= 0) r = sd_bus_message_read(reply, "so", &given, &comm);
  if (r >= 0 && !(comm_path = strdup(comm))) r = -ENOMEM;
  reply = sd_bus_message_unref(reply);
  /* Also done when OpenComm failed, so the server object is not left behind. The outcome of
     Release is ignored and r keeps its value. */
  if (server_path && owner) /* the comm object holds what it needs of the server object */
    sd_bus_call_method(bus, owner, server_path, TEMBREL_INTERFACE_UNKNOWN, "Release", NULL, NULL, "");
  if (r >= 0) r = open_at(bus, owner, comm_path, period_ms, out, error);
  /* Set only after success. When open_at fails, its own cleanup merely drops a reference, and the
     connection is closed at the end of this function. */
  if (r >= 0) (*out)->own_bus = 1;
  free(owner);
  free(server_path);
  free(comm_path);
  /* On failure the connection is closed here, as no image exists to do it later. */
  if (r < 0) sd_bus_flush_close_unref(bus);
  else sd_bus_unref(bus); /* the image holds its own reference */
  return r < 0 ? r : 0;
}

/* Accepts NULL and a half-built image. Unsubscribe is sent only while the connection is open, and
   its result is ignored because the memory is freed in any case. */
void tembrel_image_close(tembrel_image *img) {
  if (!img) return;
  unmap_all(img);
  if (img->bus && img->comm_path && sd_bus_is_open(img->bus) > 0)
    sd_bus_call_method(img->bus, img->destination, img->comm_path, IMAGE_INTERFACE, "Unsubscribe", NULL, NULL, "");
  if (img->bus) {
    if (img->own_bus)
      sd_bus_flush_close_unref(img->bus); /* leaving the bus releases the comm object */
    else
      sd_bus_unref(img->bus);
  }
  free(img->comm_path);
  free(img->destination);
  free(img);
}

/* ------------------------------------------------------------------------ */
/* Reading and waiting */

int tembrel_image_read(const tembrel_image *img, struct tembrel_image_snapshot *out) {
  const struct tembrel_image_header *h = img->image;
  /* Copies without a lock: an even counter that is the same before and after the copy proves that
     no change came between. If it was 8 before and 10 after, the copy is thrown away and taken
     again. */
  for (unsigned tries = 0; tries < 100000; ++tries) {
    const uint32_t before = load_seq(h);
    if ((before & 1) == 0) {
      out->seq = before;
      out->flags = h->flags;
      out->scan_count = h->scan_count;
      out->scan_time_ns = h->scan_time_ns;
      out->sequence = h->sequence;
      out->state = h->state;
      out->io_count = h->io_count;
      out->image_bytes = h->image_bytes;
      out->error_sequence = h->error_sequence;
      out->error_scan = h->error_scan;
      out->acknowledged = h->slots[img->slot].acknowledged;
      out->slot_status = h->slots[img->slot].status;
      out->region_lost = h->slots[img->slot].owner != img->region_id;
      memcpy(out->inputs, h->inputs, sizeof out->inputs);
      memcpy(out->outputs, h->outputs, sizeof out->outputs);
      /* Keeps the copies above from slipping past the second look at seq; without it a mixed copy
         could pass the check. */
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      if (__atomic_load_n(&h->seq, __ATOMIC_RELAXED) == before) return 0;
    }
    if (tries > 64) sched_yield(); /* the writer may have been preempted */
  }
  /* No stable copy was obtained; out may now hold fields from different moments and must not be
     used. */
  return -EAGAIN;
}

/* Returns 0 once the counter is even and differs from seq, so a caller passes the seq of its last
   snapshot. Being a test for difference and not for order, it also works after the counter wraps. */
int tembrel_image_wait(const tembrel_image *img, uint32_t seq, int timeout_ms) {
  const int64_t deadline = deadline_of(timeout_ms);
  for (;;) {
    const uint32_t now = load_seq(img->image);
    if (now != seq && (now & 1) == 0) return (img->image->flags & TEMBREL_IMAGE_ENDED) ? -EPIPE : 0;
    if (img->image->flags & TEMBREL_IMAGE_ENDED) return -EPIPE;
    /* Sleeps on the value just loaded, not on seq. If the counter moved in between, the kernel
       returns at once and the loop looks again, so no change is slept through. */
    if (futex_wait_until(&img->image->seq, now, deadline) == -ETIMEDOUT) return -ETIMEDOUT;
  }
}

int tembrel_image_wait_ack(const tembrel_image *img, uint64_t request, int timeout_ms) {
  const int64_t deadline = deadline_of(timeout_ms);
  struct tembrel_image_snapshot s;
  for (;;) {
    int r = tembrel_image_read(img, &s);
    if (r < 0) return r;
    /* Comes before the number is compared: once the slot has another owner, its acknowledged count
       says nothing about this caller's request. */
    if (s.region_lost) return -ENOLINK;
    /* Numbers rise with each set, so an acknowledged 7 also settles a wait for 5. As this precedes
       the test for an ended image, a request acknowledged before the end still returns 0. */
    if (s.acknowledged >= request) return 0;
    if (s.flags & TEMBREL_IMAGE_ENDED) return -EPIPE;
    if (futex_wait_until(&img->image->seq, s.seq, deadline) == -ETIMEDOUT) return -ETIMEDOUT;
  }
}

/* ------------------------------------------------------------------------ */
/* Outputs */

int tembrel_image_set_outputs(tembrel_image *img, const uint8_t *values, const uint8_t *mask, size_t bytes,
                              uint64_t *request) {
  /* Takes no lock, and the request number is raised with a plain addition, so calls on one image
     must not overlap. NULL arrays are allowed only with bytes == 0. */
  if (bytes > TEMBREL_IMAGE_BYTES || (bytes && (!values || !mask))) return -EINVAL;
  struct tembrel_outputs_header *o = img->outputs;
  /* Odd while writing: a scan that sees it, or sees it move, skips the region. */
  const uint32_t seq = __atomic_load_n(&o->write_seq, __ATOMIC_RELAXED) | 1u;
  /* Setting the low bit turns 4 into 5 and leaves an odd value odd; the final store then makes it
     6. */
  __atomic_store_n(&o->write_seq, seq, __ATOMIC_RELAXED);
  /* Makes the odd value visible before any of the new bytes, so a reader cannot take a
     half-written region for a finished one. */
  __atomic_thread_fence(__ATOMIC_RELEASE);
  memcpy(o->values, values ? values : (const uint8_t *)"", bytes);
  memcpy(o->mask, mask ? mask : (const uint8_t *)"", bytes);
  /* Each call replaces the whole region: after a longer call, a shorter one clears the values and
     mask bits beyond its own length. */
  memset(o->values + bytes, 0, TEMBREL_IMAGE_BYTES - bytes);
  memset(o->mask + bytes, 0, TEMBREL_IMAGE_BYTES - bytes);
  const uint64_t next = o->request + 1;
  /* Stored while the counter is odd, so the number and the bytes it belongs to are seen together. */
  o->request = next;
  __atomic_store_n(&o->write_seq, seq + 1, __ATOMIC_RELEASE);
  if (request) *request = next;
  return 0;
}

int tembrel_image_push_outputs(tembrel_image *img) {
  if (!img) return -EINVAL;
  /* The word is raised before the wake, so a waiter about to sleep on the old value finds it
     changed and does not sleep. */
  uint32_t *bell = &img->outputs->doorbell;
  /* Release: the region's request is seen by whoever sees the ring. Not
   * private: the server waits on the word through its own mapping. */
  __atomic_fetch_add(bell, 1, __ATOMIC_RELEASE);
  syscall(SYS_futex, bell, FUTEX_WAKE, 1, NULL, NULL, 0);
  /* The bell is rung in either case. -EOPNOTSUPP reports an image revision below 2; the outputs
     already set stay in the region. */
  return img->image->revision >= 2 ? 0 : -EOPNOTSUPP;
}

/* ------------------------------------------------------------------------ */
/* The fail-safe */

int tembrel_image_arm(tembrel_image *img, uint32_t lease_ms, const uint8_t *values, const uint8_t *mask,
                      size_t bytes, uint32_t flags, sd_bus_error *error) {
  if (!img || bytes > TEMBREL_IMAGE_BYTES || (bytes && (!values || !mask))) return -EINVAL;
  sd_bus_message *call = NULL;
  /* The arguments go out in the order lease, values, mask, flags. They are appended one by one
     because the two byte arrays have a length known only at run time; an error in any step skips
     the rest. */
  int r = sd_bus_message_new_method_call(img->bus, &call, img->destination, img->comm_path, IMAGE_INTERFACE, "Arm");
  if (r >= 0) r = sd_bus_message_append(call, "u", lease_ms);
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', values ? values : (const uint8_t *)"", bytes);
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', mask ? mask : (const uint8_t *)"", bytes);
  if (r >= 0) r = sd_bus_message_append(call, "u", flags);
  if (r >= 0) r = sd_bus_call(img->bus, call, 0, error, NULL);
  sd_bus_message_unref(call);
  return r < 0 ? r : 0;
}

/* Touches only shared memory and makes no bus call, so 0 means that the beat was written, not that
   the server saw it. */
int tembrel_image_heartbeat(tembrel_image *img) {
  if (!img) return -EINVAL;
  uint32_t *beat = &img->outputs->heartbeat;
  uint32_t next = __atomic_load_n(beat, __ATOMIC_RELAXED) + 1;
  if (next == 0) next = 1; /* zero stands for a region that does not beat */
  __atomic_store_n(beat, next, __ATOMIC_RELEASE);
  return 0;
}

/* Waits for the server's reply, so 0 means that the call was answered without an error. */
int tembrel_image_disarm(tembrel_image *img, sd_bus_error *error) {
  if (!img) return -EINVAL;
  int r = sd_bus_call_method(img->bus, img->destination, img->comm_path, IMAGE_INTERFACE, "Disarm", error, NULL, "");
  return r < 0 ? r : 0;
}

/* ------------------------------------------------------------------------ */
/* The bus */

int tembrel_image_process(tembrel_image *img) {
  /* Works through what is pending without waiting for more, and returns the number of steps, 0
     when there was nothing to do. */
  int r, n = 0;
  while ((r = sd_bus_process(img->bus, NULL)) > 0) ++n;
  return r < 0 ? r : n;
}

/* Borrowed: no reference is added, so a caller that needs the bus after close must take its own. */
sd_bus *tembrel_image_bus(const tembrel_image *img) { return img->bus; }

/* Borrowed as well; the string is freed by tembrel_image_close. */
const char *tembrel_image_comm_path(const tembrel_image *img) { return img->comm_path; }

/* Direct view, valid until close. A reader has to check seq before and after, as
   tembrel_image_read does, to get fields that belong together. */
const struct tembrel_image_header *tembrel_image_region(const tembrel_image *img) { return img->image; }

/* Direct writable view, valid until close. Whoever writes values or mask here must keep write_seq
   odd meanwhile and raise request, as tembrel_image_set_outputs does. */
struct tembrel_outputs_header *tembrel_image_output_region(tembrel_image *img) { return img->outputs; }
