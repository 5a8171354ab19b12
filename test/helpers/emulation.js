'use strict';
// tools/check/cross.js sets VANTELO_TEST_EMULATED when the suite runs on an
// emulated CPU (qemu-user, about ten times slower). The few cases whose point
// depends on native speed skip there, each saying why; everything else runs.
const emulator = process.env.VANTELO_TEST_EMULATED || null;

// A skip reason under emulation, false otherwise: for a test's `skip` option.
function underEmulation(reason) {
  return emulator ? `under ${emulator}: ${reason}` : false;
}

module.exports = { emulated: emulator !== null, underEmulation };
