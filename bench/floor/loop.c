// The event-loop floor: the least a Node.js addon can do to hand a chunk from
// an audio thread to a JavaScript callback. A thread woken by a periodic
// timer (timerfd, absolute deadlines) copies each chunk of the period into a
// block of a preallocated ring and queues it on a thread-safe function; its
// JavaScript side makes a Buffer of the block and calls the callback. Each
// period starts with the header of the virtual microphone's `timestamp`
// signal (uint64 CLOCK_MONOTONIC ns of the period's deadline, uint64 period
// index), so that the bench measures its latency as it does a library's.
//
//   const loop = require('./out/loop.node');
//   loop.start({ rate, channels, bytes, frames, period }, (chunk) => {});
//   loop.stop();

#define _GNU_SOURCE
#define NAPI_VERSION 6
#include <node_api.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define SLOTS 4096

static napi_threadsafe_function queue;
static pthread_t timer;
static int timer_fd = -1;
static _Atomic int stopping;
static size_t chunk_bytes;
static unsigned chunks_per_period;
static uint64_t period_ns;
static unsigned char *ring;
static uint64_t produced;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void *run_timer(void *arg) {
  uint64_t first_deadline = *(uint64_t *)arg;
  free(arg);
  uint64_t period_index = 0;
  pthread_setname_np(pthread_self(), "loop-timer");
  while (!atomic_load(&stopping)) {
    uint64_t expirations;
    if (read(timer_fd, &expirations, sizeof expirations) != (ssize_t)sizeof expirations) continue;
    period_index += expirations;
    uint64_t header[2] = {first_deadline + (period_index - 1) * period_ns, period_index - 1};
    for (unsigned c = 0; c < chunks_per_period; c++, produced++) {
      unsigned char *slot = ring + (produced % SLOTS) * chunk_bytes;
      memset(slot, 0, chunk_bytes);
      if (c == 0) memcpy(slot, header, sizeof header);
      if (napi_call_threadsafe_function(queue, slot, napi_tsfn_nonblocking) != napi_ok) break;
    }
  }
  return NULL;
}

static void call_js(napi_env env, napi_value callback, void *context, void *data) {
  (void)context;
  if (env == NULL) return;
  napi_value buffer, undefined;
  void *copy;
  if (napi_create_buffer_copy(env, chunk_bytes, data, &copy, &buffer) != napi_ok) return;
  napi_get_undefined(env, &undefined);
  napi_call_function(env, undefined, callback, 1, &buffer, NULL);
}

static uint32_t field(napi_env env, napi_value object, const char *name) {
  napi_value value;
  uint32_t out = 0;
  napi_get_named_property(env, object, name, &value);
  napi_get_value_uint32(env, value, &out);
  return out;
}

static napi_value start(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  uint32_t rate = field(env, argv[0], "rate");
  uint32_t frames = field(env, argv[0], "frames");
  uint32_t period = field(env, argv[0], "period");
  chunk_bytes = (size_t)frames * field(env, argv[0], "channels") * field(env, argv[0], "bytes");
  chunks_per_period = period / frames;
  period_ns = (uint64_t)period * 1000000000u / rate;
  ring = calloc(SLOTS, chunk_bytes);
  napi_value name;
  napi_create_string_utf8(env, "loop-floor", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, argv[1], NULL, name, 0, 1, NULL, NULL, NULL, call_js, &queue);
  timer_fd = timerfd_create(CLOCK_MONOTONIC, 0);
  uint64_t *first = malloc(sizeof *first);
  *first = now_ns() + period_ns;
  struct itimerspec spec = {
      .it_interval = {(time_t)(period_ns / 1000000000u), (long)(period_ns % 1000000000u)},
      .it_value = {(time_t)(*first / 1000000000u), (long)(*first % 1000000000u)},
  };
  timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, NULL);
  atomic_store(&stopping, 0);
  pthread_create(&timer, NULL, run_timer, first);
  return NULL;
}

static napi_value stop(napi_env env, napi_callback_info info) {
  (void)env;
  (void)info;
  atomic_store(&stopping, 1);
  pthread_join(timer, NULL);
  close(timer_fd);
  napi_release_threadsafe_function(queue, napi_tsfn_abort);
  return NULL;
}

NAPI_MODULE_INIT() {
  napi_property_descriptor methods[] = {
      {"start", NULL, start, NULL, NULL, NULL, napi_default, NULL},
      {"stop", NULL, stop, NULL, NULL, NULL, napi_default, NULL},
  };
  napi_define_properties(env, exports, 2, methods);
  return exports;
}
