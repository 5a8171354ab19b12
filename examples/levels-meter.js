// A level meter: peak and RMS in dBFS, five times a second, for two seconds.
//   node examples/levels-meter.js
const { MicrophoneStream } = require('vantelo/stream');
const { createLevelMeter } = require('vantelo/levels');

const options = { sampleRate: 48000, channels: 1, format: 'float32' };
const mic = new MicrophoneStream(options);
const meter = createLevelMeter(options);
mic.on('data', (chunk) => meter.push(chunk));
mic.on('error', (error) => {
  console.error(error.message);
  process.exitCode = 1;
});

const dbfs = (value) => (value === -Infinity ? '-inf' : value.toFixed(1));
const timer = setInterval(() => {
  const [level] = meter.read();
  console.log(`peak ${dbfs(level.peakDbfs)} dBFS  rms ${dbfs(level.rmsDbfs)} dBFS${level.clipped ? '  CLIP' : ''}`);
}, 200);
setTimeout(() => {
  clearInterval(timer);
  mic.stop();
}, 2000);
