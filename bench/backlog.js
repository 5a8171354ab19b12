'use strict';
// What a large backlog costs in memory and what is given back: a MicrophoneStream at a heavy
// setting (384 kHz, 32 channels, float32, maxBufferedSeconds 1) whose event loop is blocked for
// five seconds, so that the audio piles up in the addon's own queue, which the stream cannot
// bound; then the loop runs again, the stream drops what exceeds its bound, the reader drains the
// rest, and the stream is destroyed. RSS is sampled before, at the peak and after each step, with
// and without a garbage collection, in a process of its own on the virtual microphone.
//
//   node bench/backlog.js [--block 5] [--rate 384000] [--channels 32] [--json]
//
// Standalone: needs the addon built and the virtual microphone (built on demand).
const { spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const path = require('node:path');

const root = path.join(__dirname, '..');

function mb(bytes) {
  return Math.round((bytes / 1048576) * 10) / 10;
}

async function child(settings) {
  const { MicrophoneStream } = require(path.join(root, 'lib', 'stream'));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const rss = () => mb(process.memoryUsage.rss());
  const figures = {};
  let peak = 0;
  const sampler = setInterval(() => {
    peak = Math.max(peak, process.memoryUsage.rss());
  }, 20);
  global.gc();
  figures.before = rss();
  const stream = new MicrophoneStream({
    sampleRate: settings.rate,
    channels: settings.channels,
    format: 'float32',
    framesPerBuffer: 1600,
    maxBufferedSeconds: 1,
  });
  let frames = 0;
  stream.on('data', (chunk) => {
    frames += chunk.length / stream.bytesPerFrame;
  });
  await sleep(500);
  const until = Date.now() + settings.block * 1000;
  while (Date.now() < until); // the event loop blocked: the addon's queue grows
  figures.atUnblock = rss();
  peak = Math.max(peak, process.memoryUsage.rss());
  await sleep(3000); // the backlog reaches the stream, beyond its bound is dropped, the rest read
  figures.peak = mb(peak);
  figures.drained = rss();
  global.gc();
  await sleep(200);
  figures.drainedAfterGc = rss();
  stream.destroy();
  await sleep(200);
  figures.destroyed = rss();
  global.gc();
  await sleep(200);
  figures.destroyedAfterGc = rss();
  clearInterval(sampler);
  figures.framesRead = frames;
  figures.framesDropped = stream.framesDropped;
  return figures;
}

async function main() {
  const { values } = parseArgs({
    options: {
      block: { type: 'string', default: '5' },
      rate: { type: 'string', default: '384000' },
      channels: { type: 'string', default: '32' },
      child: { type: 'boolean', default: false },
      json: { type: 'boolean', default: false },
    },
  });
  const settings = { block: Number(values.block), rate: Number(values.rate), channels: Number(values.channels) };
  if (values.child) {
    process.stdout.write(`\n${JSON.stringify(await child(settings))}\n`);
    return;
  }
  const { createVirtualMicrophone } = require(path.join(root, 'virtual'));
  const runs = {};
  for (const [name, env] of [
    ['glibc defaults', {}],
    // The allocator's own knobs, for comparison: they can only be set before a process starts.
    ['MALLOC_MMAP_THRESHOLD_=131072', { MALLOC_MMAP_THRESHOLD_: '131072' }],
  ]) {
    const microphone = createVirtualMicrophone({ name: 'mic', signal: 'counter' });
    try {
      const args = ['--child', ...process.argv.slice(2).filter((arg) => arg !== '--json')];
      const result = spawnSync(process.execPath, ['--expose-gc', __filename, ...args], {
        env: { ...microphone.env, ...env },
        encoding: 'utf8',
        timeout: 120000,
        maxBuffer: 64 << 20,
      });
      const json = result.stdout?.trim().split('\n').at(-1);
      if (result.status !== 0 || !json?.startsWith('{')) throw new Error(`the measurement failed: ${result.stderr}`);
      runs[name] = JSON.parse(json);
    } finally {
      microphone.close();
    }
  }
  if (values.json) {
    process.stdout.write(`${JSON.stringify({ settings, runs }, null, 2)}\n`);
    return;
  }
  const steps = ['before', 'atUnblock', 'peak', 'drained', 'drainedAfterGc', 'destroyed', 'destroyedAfterGc'];
  let text = `Backlog: ${settings.rate} Hz, ${settings.channels} ch, float32, maxBufferedSeconds 1, event loop blocked ${settings.block} s\n\n`;
  text += `| RSS, MB | ${Object.keys(runs).join(' | ')} |\n|---|${Object.keys(runs)
    .map(() => '---')
    .join('|')}|\n`;
  for (const step of steps)
    text += `| ${step} | ${Object.values(runs)
      .map((r) => r[step])
      .join(' | ')} |\n`;
  text += `| frames read / dropped | ${Object.values(runs)
    .map((r) => `${r.framesRead} / ${r.framesDropped}`)
    .join(' | ')} |\n`;
  process.stdout.write(text);
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
