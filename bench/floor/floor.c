// The floor of the CPU and latency tables: the least any capture library can
// do to hand a chunk from an audio thread to another thread. A thread woken
// by a periodic timer copies each chunk of the period into a ring and wakes a
// consumer thread once through an eventfd; the consumer reads the chunks and
// stamps each one's latency (from the period's deadline to the moment it is
// read). No device, no conversion, no allocation after start-up.
//
//   floor --rate 48000 --channels 2 --bytes 4 --frames 480 [--period 480]
//         [--warmup 1.5]
//
// Runs until SIGTERM or SIGINT, then prints one JSON line: chunks, the
// latency percentiles in µs of the chunks after the warm-up, and overflows
// (chunks the consumer had not taken when their ring slot came round again).

#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define SLOTS 256
#define MAX_LATENCIES (1u << 22)

static size_t chunk_bytes;
static unsigned chunks_per_period;
static uint64_t period_ns;
static uint64_t warmup_until_ns;
static int timer_fd;
static int event_fd;
static unsigned char *source;
static unsigned char *ring;
static _Atomic uint64_t produced;
static _Atomic int stopping;
static uint64_t consumed;
static uint64_t overflows;
static uint64_t checksum;
static double *latencies;
static size_t latency_count;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void *timer_thread(void *arg) {
  uint64_t first_deadline = *(uint64_t *)arg;
  uint64_t period_index = 0;
  pthread_setname_np(pthread_self(), "floor-timer");
  while (!atomic_load(&stopping)) {
    uint64_t expirations;
    if (read(timer_fd, &expirations, sizeof expirations) != (ssize_t)sizeof expirations) {
      if (errno == EINTR) continue;
      break;
    }
    // Only the latest period is copied, as a device would hand over.
    period_index += expirations;
    uint64_t deadline = first_deadline + (period_index - 1) * period_ns;
    uint64_t n = atomic_load_explicit(&produced, memory_order_relaxed);
    for (unsigned c = 0; c < chunks_per_period; c++, n++) {
      unsigned char *slot = ring + (n % SLOTS) * chunk_bytes;
      memcpy(slot, source + c * chunk_bytes, chunk_bytes);
      memcpy(slot, &deadline, sizeof deadline);
    }
    atomic_store_explicit(&produced, n, memory_order_release);
    uint64_t one = chunks_per_period;
    if (write(event_fd, &one, sizeof one) < 0) break;
  }
  return NULL;
}

static void *consumer_thread(void *arg) {
  (void)arg;
  pthread_setname_np(pthread_self(), "floor-consume");
  for (;;) {
    uint64_t count;
    if (read(event_fd, &count, sizeof count) != (ssize_t)sizeof count) {
      if (errno == EINTR) continue;
      break;
    }
    if (atomic_load(&stopping)) break;
    uint64_t until = atomic_load_explicit(&produced, memory_order_acquire);
    if (until - consumed > SLOTS) {
      overflows += until - consumed - SLOTS;
      consumed = until - SLOTS;
    }
    for (; consumed < until; consumed++) {
      const unsigned char *slot = ring + (consumed % SLOTS) * chunk_bytes;
      uint64_t deadline;
      memcpy(&deadline, slot, sizeof deadline);
      uint64_t at = now_ns();
      // Touch the chunk as a consumer would: one read per cache line.
      for (size_t i = 0; i < chunk_bytes; i += 64) checksum += slot[i];
      if (at >= warmup_until_ns && latency_count < MAX_LATENCIES) {
        latencies[latency_count++] = (double)(at - deadline) / 1000.0;
      }
    }
  }
  return NULL;
}

static int compare(const void *a, const void *b) {
  double x = *(const double *)a;
  double y = *(const double *)b;
  return (x > y) - (x < y);
}

// Nearest rank, as the JavaScript side computes it.
static double percentile(double p) {
  if (!latency_count) return -1;
  size_t rank = (size_t)(p * (double)latency_count + 0.999999999);
  if (rank < 1) rank = 1;
  if (rank > latency_count) rank = latency_count;
  return latencies[rank - 1];
}

static double number_arg(int argc, char **argv, const char *name, double fallback) {
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], name) == 0) return strtod(argv[i + 1], NULL);
  }
  return fallback;
}

int main(int argc, char **argv) {
  double rate = number_arg(argc, argv, "--rate", 48000);
  unsigned channels = (unsigned)number_arg(argc, argv, "--channels", 2);
  unsigned bytes = (unsigned)number_arg(argc, argv, "--bytes", 2);
  unsigned frames = (unsigned)number_arg(argc, argv, "--frames", 480);
  unsigned period = (unsigned)number_arg(argc, argv, "--period", frames);
  double warmup = number_arg(argc, argv, "--warmup", 1);
  if (rate <= 0 || !channels || !bytes || !frames || period < frames || period % frames) {
    fprintf(stderr, "floor: bad arguments (the period must be a multiple of the frames)\n");
    return 2;
  }
  chunk_bytes = (size_t)frames * channels * bytes;
  if (chunk_bytes < sizeof(uint64_t)) chunk_bytes = sizeof(uint64_t);
  chunks_per_period = period / frames;
  period_ns = (uint64_t)((double)period * 1e9 / rate + 0.5);
  source = calloc(chunks_per_period, chunk_bytes);
  ring = calloc(SLOTS, chunk_bytes);
  latencies = malloc(MAX_LATENCIES * sizeof *latencies);
  if (!source || !ring || !latencies) return 1;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, NULL);
  int signal_fd = signalfd(-1, &signals, 0);
  timer_fd = timerfd_create(CLOCK_MONOTONIC, 0);
  event_fd = eventfd(0, 0);
  if (signal_fd < 0 || timer_fd < 0 || event_fd < 0) {
    perror("floor");
    return 1;
  }
  uint64_t start = now_ns();
  uint64_t first_deadline = start + period_ns;
  warmup_until_ns = start + (uint64_t)(warmup * 1e9);
  struct itimerspec spec = {
      .it_interval = {(time_t)(period_ns / 1000000000u), (long)(period_ns % 1000000000u)},
      .it_value = {(time_t)(first_deadline / 1000000000u), (long)(first_deadline % 1000000000u)},
  };
  if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, NULL) < 0) {
    perror("floor: timerfd_settime");
    return 1;
  }
  pthread_t timer, consumer;
  pthread_create(&consumer, NULL, consumer_thread, NULL);
  pthread_create(&timer, NULL, timer_thread, &first_deadline);

  struct signalfd_siginfo info;
  while (read(signal_fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
  atomic_store(&stopping, 1);
  uint64_t wake = 1;
  if (write(event_fd, &wake, sizeof wake) < 0) perror("floor: eventfd");
  pthread_join(consumer, NULL);
  // The timer thread ends at its next expiry, within one period.
  pthread_join(timer, NULL);

  qsort(latencies, latency_count, sizeof *latencies, compare);
  printf("{\"chunks\":%llu,\"count\":%zu,\"p50\":%.3f,\"p99\":%.3f,\"p999\":%.3f,\"max\":%.3f,\"overflows\":%llu,"
         "\"periodNs\":%llu,\"checksum\":%llu}\n",
         (unsigned long long)consumed, latency_count, percentile(0.5), percentile(0.99), percentile(0.999),
         latency_count ? latencies[latency_count - 1] : -1.0, (unsigned long long)overflows,
         (unsigned long long)period_ns, (unsigned long long)checksum);
  return 0;
}
