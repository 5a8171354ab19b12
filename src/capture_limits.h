#ifndef VANTELO_CAPTURE_LIMITS_H_
#define VANTELO_CAPTURE_LIMITS_H_

#include <portaudio.h>

#include <cstdint>

// The capture settings' defaults and accepted ranges, the native side's one
// copy: lib/options.js holds the same table for JavaScript, and
// test/options.test.js proves that the class keeps to it.
struct IntegerLimit {
  const char* name;
  int32_t defaultValue;
  int32_t min;
  int32_t max;
};

inline constexpr IntegerLimit kSampleRateLimit{"sampleRate", 16000, 1000, 384000};
inline constexpr IntegerLimit kChannelsLimit{"channels", 1, 1, 32};
inline constexpr IntegerLimit kFramesPerBufferLimit{"framesPerBuffer", 1600, 64, 65536};
// Any negative index means the default input device; the index is checked
// against the device list when a capture starts.
inline constexpr int32_t kDefaultDevice = -1;
inline constexpr PaSampleFormat kDefaultFormat = paInt16;

#endif  // VANTELO_CAPTURE_LIMITS_H_
