'use strict';
// Re-chunking for MicrophoneStream's chunkDuration, the previous way and the current one, side by
// side: captured chunks of 1600 frames cut into chunks of exactly chunkDuration, with a reader that
// takes every output chunk at once. No device: the chunks are made here as fast as the cutting
// takes them, so the figure is the cutting's own throughput (seconds of audio per second of wall
// time), and each way runs in a process of its own for its peak RSS.
//
//   node bench/rechunk.js                      # 384 kHz, 32 channels, float32, chunkDuration 1000
//   node bench/rechunk.js --rate 48000 --channels 2 --duration 20 --seconds 30
//
// Standalone: it does not need the addon, the virtual microphone or bench/run.js.
const { execFileSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const path = require('node:path');

const { Rechunker } = require(path.join(__dirname, '..', 'lib', 'rechunk'));
const { bytesPerSample } = require(path.join(__dirname, '..', 'lib', 'samples'));

// The cutting as it was: every captured chunk concatenated to the partial piece, which is
// copied again to keep it.
class ConcatRechunker {
  constructor(size) {
    this.size = size;
    this.partial = null;
  }

  push(chunk, emit) {
    let bytes = this.partial ? Buffer.concat([this.partial, chunk]) : chunk;
    while (bytes.length >= this.size) {
      emit(bytes.subarray(0, this.size));
      bytes = bytes.subarray(this.size);
    }
    this.partial = bytes.length > 0 ? Buffer.from(bytes) : null;
  }
}

const WAYS = { concat: ConcatRechunker, pieces: Rechunker };

function measure({ way, rate, channels, bytesPerSample, duration, seconds, inputFrames, wallLimit }) {
  const frameBytes = channels * bytesPerSample;
  const outputBytes = (rate * duration * frameBytes) / 1000;
  const cutter = new WAYS[way](outputBytes);
  const inputBytes = inputFrames * frameBytes;
  const totalInputs = Math.ceil((rate * seconds) / inputFrames);
  let outputs = 0;
  let inputs = 0;
  const started = process.hrtime.bigint();
  let elapsed = 0;
  while (inputs < totalInputs) {
    // A fresh Buffer per captured chunk, as the addon delivers them.
    const chunk = Buffer.allocUnsafe(inputBytes);
    chunk[0] = inputs & 0xff;
    cutter.push(chunk, () => {
      outputs += 1;
    });
    inputs += 1;
    if ((inputs & 15) === 0) {
      elapsed = Number(process.hrtime.bigint() - started) / 1e9;
      if (elapsed > wallLimit) break;
    }
  }
  elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const audioSeconds = (inputs * inputFrames) / rate;
  return {
    way,
    audioSeconds,
    wallSeconds: elapsed,
    realtimeFactor: audioSeconds / elapsed,
    megabytesPerSecond: (inputs * inputBytes) / elapsed / 1e6,
    outputs,
    peakRssMB: process.resourceUsage().maxRSS / 1024,
  };
}

function main() {
  const { values } = parseArgs({
    options: {
      rate: { type: 'string', default: '384000' },
      channels: { type: 'string', default: '32' },
      format: { type: 'string', default: 'float32' },
      duration: { type: 'string', default: '1000' },
      seconds: { type: 'string', default: '10' },
      frames: { type: 'string', default: '1600' },
      'wall-limit': { type: 'string', default: '20' },
      child: { type: 'string' },
      json: { type: 'boolean', default: false },
    },
  });
  const settings = {
    rate: Number(values.rate),
    channels: Number(values.channels),
    bytesPerSample: bytesPerSample(values.format),
    duration: Number(values.duration),
    seconds: Number(values.seconds),
    inputFrames: Number(values.frames),
    wallLimit: Number(values['wall-limit']),
  };
  if (values.child) {
    process.stdout.write(JSON.stringify(measure({ ...settings, way: values.child })));
    return;
  }
  const results = {};
  for (const way of Object.keys(WAYS)) {
    const args = [__filename, '--child', way, ...process.argv.slice(2).filter((arg) => arg !== '--json')];
    results[way] = JSON.parse(execFileSync(process.execPath, args, { encoding: 'utf8' }));
  }
  const { concat, pieces } = results;
  const summary = {
    settings: { ...settings, format: values.format },
    results,
    ratios: {
      throughput: pieces.realtimeFactor / concat.realtimeFactor,
      peakRss: pieces.peakRssMB / concat.peakRssMB,
    },
  };
  if (values.json) {
    process.stdout.write(`${JSON.stringify(summary, null, 2)}\n`);
    return;
  }
  const shape = `${settings.rate} Hz, ${settings.channels} ch, ${values.format}, chunkDuration ${settings.duration} ms, captured chunks of ${settings.inputFrames} frames`;
  const row = (r) =>
    `| ${r.way.padEnd(7)} | ${r.audioSeconds.toFixed(1).padStart(8)} | ${r.wallSeconds.toFixed(2).padStart(7)} | ` +
    `${r.realtimeFactor.toFixed(2).padStart(10)} | ${r.megabytesPerSecond.toFixed(0).padStart(6)} | ${r.peakRssMB.toFixed(0).padStart(12)} |`;
  process.stdout.write(
    `Re-chunking: ${shape}\n\n` +
      '| way     | audio, s | wall, s | × realtime |   MB/s | peak RSS, MB |\n' +
      '|---------|----------|---------|------------|--------|--------------|\n' +
      `${row(concat)}\n${row(pieces)}\n\n` +
      `pieces / concat: throughput × ${summary.ratios.throughput.toFixed(1)}, peak RSS × ${summary.ratios.peakRss.toFixed(2)}\n`,
  );
}

main();
