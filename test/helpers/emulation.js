'use strict';
// Cases that cannot hold where the CPU is emulated (qemu-user, about ten times
// slower; scripts/cross/test.js sets VANTELO_TEST_EMULATED) say so where they
// are written, as their `skip` option, with the reason; everything else runs
// there, and the emulated run lists every case it left out with its reason.
//
//   test(title, { skip: underEmulation('why this case cannot hold there') }, fn)
//   test(title, { skip: shortPeriods(options) }, fn)   decided by the capture's own settings
//
// shortPeriods() goes on every case whose capture settings come from a table,
// so that a row added later is judged by what it captures, not by its title.

const { DEFAULTS } = require('../../lib/options');

const emulator = process.env.VANTELO_TEST_EMULATED || null;

// A skip reason under emulation, false otherwise.
function underEmulation(reason) {
  return emulator ? `under ${emulator}: ${reason}` : false;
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

module.exports = { emulated: emulator !== null, underEmulation, shortPeriods };
