// A stream read with for await, in 20 ms chunks of exactly 320 samples (what speech engines take).
//   node examples/for-await.js
const { MicrophoneStream } = require('vantelo/stream');

async function main() {
  const mic = new MicrophoneStream({ sampleRate: 16000, chunkDuration: 20, lastChunk: 'pad' });
  setTimeout(() => mic.stop(), 500);
  let chunks = 0;
  for await (const chunk of mic) {
    const samples = mic.samples(chunk); // an Int16Array over the chunk's memory
    let peak = 0;
    for (const sample of samples) peak = Math.max(peak, Math.abs(sample));
    chunks++;
    if (chunks % 5 === 0) console.log(`chunk ${chunks}: ${samples.length} samples, peak ${peak}`);
  }
  console.log(`${chunks} chunks`);
}

main().catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
