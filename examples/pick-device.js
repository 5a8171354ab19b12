// Lists the input devices, then captures half a second from the one a name picks: an id from
// the list, an ALSA PCM name, or a part of a device's name, ignoring case.
//   node examples/pick-device.js [name]
const { Vantelo } = require('vantelo');
const { isVanteloError } = require('vantelo/errors');

for (const device of Vantelo.devices()) {
  console.log(`${device.isDefault ? '*' : ' '} ${device.id}  ${device.name} (${device.maxInputChannels} ch)`);
}
const name = process.argv[2] ?? 'default';
const mic = new Vantelo({ device: name });
try {
  let bytes = 0;
  mic.start(
    (error, chunk) => (bytes += chunk.length),
    () => console.log(`${name}: ${bytes} bytes`),
  );
  setTimeout(() => mic.stop(), 500);
} catch (error) {
  // No such device, or a name that fits several: the message lists the devices there are.
  if (!isVanteloError(error, 'ERR_VANTELO_DEVICE_NOT_FOUND') && !isVanteloError(error, 'ERR_VANTELO_DEVICE_AMBIGUOUS'))
    throw error;
  console.error(error.message);
  process.exitCode = 1;
}
