// Records a WAV file: the stream piped into the file writer, which fixes up the header at the end.
//   node examples/record-wav.js [file] [seconds]
const { pipeline } = require('node:stream/promises');
const { MicrophoneStream } = require('vantelo/stream');
const { createWavFileWriter } = require('vantelo/wav');

const [file = 'take.wav', seconds = '2'] = process.argv.slice(2);
const options = { sampleRate: 48000, channels: 1, format: 'int16' };

async function main() {
  const mic = new MicrophoneStream(options);
  setTimeout(() => mic.stop(), Number(seconds) * 1000);
  await pipeline(mic, createWavFileWriter(file, options));
  console.log(`${file}: ${mic.framesRead} frames, ${(mic.framesRead / mic.sampleRate).toFixed(2)} s`);
}

main().catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
