'use strict';
// Cases that cannot hold on every machine say so where they are written, with
// the reason, and the run reports them as skipped with it:
//
//   test(title, { skip: underEmulation('why') }, fn)   never under an emulated CPU
//   test(title, { skip: sameOnEveryCpu('what') }, fn)  checks nothing of the CPU's own build
//   test(title, { skip: shortPeriods(options) }, fn)   decided by the capture's own settings
//   if (deviceOverran(t, before, after)) return;      decided by what the device did
//
// Under emulation (qemu-user, about ten times slower; tools/check/cross.js
// sets VANTELO_TEST_EMULATED) an audio thread cannot serve periods much
// shorter than a millisecond. On any machine, one too busy to run the audio
// thread in time makes the virtual microphone really overrun: it drops the
// frames it had and counts them, and a case that checks that no frame was lost
// has nothing left to check. shortPeriods() goes on every case whose settings
// come from a table and deviceOverran() after every capture of such a case,
// so that a row added later is judged by what it captures, not by its title.

const { DEFAULTS } = require('../../lib/options');

const emulator = process.env.VANTELO_TEST_EMULATED || null;

// A skip reason under emulation, false otherwise.
function underEmulation(reason) {
  return emulator ? `under ${emulator}: ${reason}` : false;
}

// The emulated run is there for the platform's own build (the addon, PortAudio,
// the virtual microphone, for that CPU): a case that checks none of it (the
// JavaScript alone, TypeScript, the packed files) is the same on every CPU and
// leaves it to the native run, saying so.
function sameOnEveryCpu(what) {
  return underEmulation(`${what} is the same on every CPU: checked by the native run`);
}

// The shortest period an emulated audio thread serves in time while the
// machine is busy. At 384 kHz and 64 frames (0.17 ms, 6000 callbacks a
// second) it misses some and the device really overruns: frames are lost.
const SHORTEST_EMULATED_PERIOD_MS = 1;

// A skip reason under emulation when a capture of these options (the class's,
// defaults left out) has periods shorter than that; false otherwise.
function shortPeriods(options = {}) {
  const { sampleRate, framesPerBuffer } = { ...DEFAULTS, ...options };
  const ms = (framesPerBuffer / sampleRate) * 1000;
  if (ms >= SHORTEST_EMULATED_PERIOD_MS) return false;
  return underEmulation(
    `periods of ${ms.toFixed(2)} ms (${Math.round(1000 / ms)} a second): the emulated audio thread misses some ` +
      'whenever the machine is busy, and the device really overruns',
  );
}

// Marks the case skipped, and returns true, when the virtual microphone really
// overran between two readings of its counters (vmic stats; `before` may be
// null for a device opened during the case): the machine did not run the
// audio thread in time, and frames were lost before they reached the class.
function deviceOverran(t, before, after) {
  const overruns = after.overrunsReal - (before?.overrunsReal ?? 0);
  if (overruns === 0) return false;
  const frames = after.framesDropped - (before?.framesDropped ?? 0);
  t.skip(
    `the machine did not serve the device's ${after.periodSize}-frame periods at ${after.rate} Hz in time: ` +
      `it overran ${overruns} times and lost ${frames} frames before they reached the class`,
  );
  return true;
}

module.exports = { emulated: emulator !== null, underEmulation, sameOnEveryCpu, shortPeriods, deviceOverran };
