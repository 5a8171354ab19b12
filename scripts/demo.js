'use strict';
// The quick start's main job. Until the recorder lands it shows what the
// module sees on this machine.
const { Vantelo } = require('..');

const version = Vantelo.version();
console.log(`vantelo ${version.vantelo} on ${version.portaudio}`);
const devices = Vantelo.devices();
if (devices.length === 0) console.log('No input devices found.');
for (const device of devices) {
  console.log(
    `${device.isDefault ? '*' : ' '} ${String(device.index).padStart(3)}  ${device.name}  ` +
      `(${device.maxInputChannels} ch, ${device.defaultSampleRate} Hz)`,
  );
}
