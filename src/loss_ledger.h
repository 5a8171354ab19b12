#ifndef VANTELO_LOSS_LEDGER_H_
#define VANTELO_LOSS_LEDGER_H_

#include <algorithm>
#include <cstdint>

#include "host_health.h"

// A capture's account of its frames, kept by its audio thread alone: where
// each delivered buffer starts in the capture (frames delivered and frames
// lost before it), and what was lost just before it. Losses come from device
// overruns (PortAudio's input-overflow flag, and the overruns and discarded
// frames its host counts) and from buffers dropped for want of memory. The
// JavaScript thread reads the totals only once the audio thread is done.
class LossLedger {
 public:
  // What travels with one delivered buffer.
  struct Entry {
    uint64_t frame;       // position of its first frame since the start
    uint64_t framesLost;  // lost since the previous buffer
    uint32_t overruns;    // device overruns since the previous buffer
  };

  struct Totals {
    uint64_t frames;          // delivered
    uint64_t framesLost;
    uint64_t overruns;        // the host's count, or one per flagged callback
    uint64_t inputOverflows;  // callbacks PortAudio flagged
  };

  // At every callback, before its buffer is handled.
  void Observe(bool inputOverflow, const HostHealth::Counts& host) {
    uint64_t overruns = 0;
    if (inputOverflow) {
      ++totals_.inputOverflows;
      overruns = 1;
    }
    // A flag stands for the overruns found since the previous callback, which
    // the host, where it counts them, counts one by one.
    overruns = std::max(overruns, TakeHostCounts(host));
    pendingOverruns_ += overruns;
  }

  // The buffer of `frames` frames is delivered.
  Entry Deliver(uint64_t frames) {
    const Entry entry{next_ + pendingLost_, pendingLost_, Narrow(pendingOverruns_)};
    Account();
    next_ = entry.frame + frames;
    totals_.frames += frames;
    return entry;
  }

  // The buffer could not be delivered: its frames count as lost before the
  // next one.
  void Drop(uint64_t frames) { pendingLost_ += frames; }

  // Once the audio thread is done: what the host found after the last
  // buffer, and everything.
  Totals Close(const HostHealth::Counts& host) {
    pendingOverruns_ += TakeHostCounts(host);
    Account();
    return totals_;
  }

 private:
  uint64_t TakeHostCounts(const HostHealth::Counts& host) {
    if (!host.known) {
      return 0;
    }
    const uint64_t overruns = host.overruns;
    const uint64_t framesLost = host.framesLost;
    const uint64_t newOverruns = overruns - hostOverruns_;
    pendingLost_ += framesLost - hostFramesLost_;
    hostOverruns_ = overruns;
    hostFramesLost_ = framesLost;
    return newOverruns;
  }

  void Account() {
    totals_.framesLost += pendingLost_;
    totals_.overruns += pendingOverruns_;
    pendingLost_ = 0;
    pendingOverruns_ = 0;
  }

  static uint32_t Narrow(uint64_t count) {
    return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  }

  uint64_t next_ = 0;
  uint64_t pendingLost_ = 0;
  uint64_t pendingOverruns_ = 0;
  uint64_t hostOverruns_ = 0;
  uint64_t hostFramesLost_ = 0;
  Totals totals_{};
};

#endif  // VANTELO_LOSS_LEDGER_H_
