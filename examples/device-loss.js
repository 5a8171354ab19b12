// Handles the loss of the device (unplugged, its sound server gone): the end callback gets an
// error with code ERR_VANTELO_DEVICE_STOPPED after the last chunk; this waits and starts again.
//   node examples/device-loss.js [seconds]
const { Vantelo } = require('vantelo');
const { CODES, isVanteloError } = require('vantelo/errors');

const seconds = Number(process.argv[2] ?? 3);
const mic = new Vantelo({ sampleRate: 16000 });
let frames = 0;

function start() {
  mic.start(
    (error, chunk) => (frames += chunk.length / 2),
    (error, totals) => {
      if (isVanteloError(error, CODES.DEVICE_STOPPED)) {
        // PortAudio's own reason, where its host gives one ("Device unavailable" when unplugged).
        console.log(`the device stopped after ${totals.frames} frames: ${error.portaudioErrorText ?? error.message}`);
        retry();
      } else {
        console.log(`stopped: ${frames} frames in all`);
      }
    },
  );
}

// Waits for the device to come back, a few times.
let attempts = 0;
function retry() {
  if (++attempts > 3) return console.log(`gave up; ${frames} frames in all`);
  setTimeout(() => {
    try {
      start();
      console.log('capturing again');
    } catch (error) {
      console.log(`not back yet: ${error.message}`);
      retry();
    }
  }, 500);
}

start();
const timer = setTimeout(() => mic.isOpen() && mic.stop(), seconds * 1000);
process.on('beforeExit', () => clearTimeout(timer));
