// The first capture: one second from the default microphone, 16 kHz mono int16.
//   node examples/first-capture.js
const { Vantelo } = require('vantelo');

const mic = new Vantelo({ sampleRate: 16000, channels: 1 });
mic.start((error, chunk) => console.log(`${chunk.length} bytes`)); // 3200 bytes, ten times a second
setTimeout(() => mic.stop(), 1000);
