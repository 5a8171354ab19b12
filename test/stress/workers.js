'use strict';
// Environments that end while they capture: workers terminated mid-capture,
// process.exit() mid-capture, and workers torn down with chunks still queued.

const common = require('./common');

// Each worker brings and takes away an isolate; what stays is allocator
// slack and V8's shared caches, far below the size of one leaked isolate.
const RSS_LIMIT = 24 * 2 ** 20;
// Each teardown leaves some 16 MB of chunks queued. Freed chunks stay partly
// resident in glibc's per-thread arenas, about one or two rounds' worth
// whichever the number of rounds; a leak grows with the rounds instead.
const QUEUED_PER_ROUND = 16 * 2 ** 20;
const QUEUED_RSS_LIMIT = 48 * 2 ** 20;

const sizes = {
  long: { workers: 200, exits: 50, queuedRounds: 60 },
  short: { workers: 20, exits: 8, queuedRounds: 10 },
};

const DEVICES = [{ name: 'mic' }, { name: 'fast', paced: false }];

// Five ways of being in the middle of a capture when terminated.
const WORKER_SCRIPT = `
const { parentPort, workerData } = require('node:worker_threads');
const { Vantelo } = require(workerData.root);
const delivered = new Int32Array(workerData.delivered);
const style = workerData.index % 5;
const count = () => Atomics.add(delivered, workerData.index, 1);
let chunks = 0;
const capturing = () => parentPort.postMessage('capturing');
const paced = (framesPerBuffer) => new Vantelo({ device: 0, sampleRate: 48000, channels: 2, framesPerBuffer });
if (style === 0) {
  paced(480).start(() => { count(); if (++chunks === 2) capturing(); });
} else if (style === 1) {
  // The thread stays busy outside deliveries, so chunks queue up.
  paced(64).start(() => {
    count();
    if (++chunks === 1) {
      capturing();
      setImmediate(function spin() { const end = Date.now() + 20; while (Date.now() < end); setImmediate(spin); });
    }
  });
} else if (style === 2) {
  new Vantelo({ device: 1, framesPerBuffer: 65536 }).start(() => { count(); if (++chunks === 1) capturing(); });
} else if (style === 3) {
  const idle = new Vantelo({ device: 1, framesPerBuffer: 4096 });
  idle.start(count);
  idle.stop();
  paced(480).start(() => { count(); if (++chunks === 1) capturing(); });
} else {
  // Terminated before the first chunk is likely to arrive.
  paced(480).start(count);
  capturing();
}
`;

async function terminationsChild(Vantelo, stressDir, root, { workers, configFile, script }) {
  const { Worker } = require('node:worker_threads');
  const { resources, settle, sleep, portAudioReleased } = require(`${stressDir}/inside.js`);
  const problems = [];
  const delivered = new SharedArrayBuffer(4 * (workers + 8));
  const one = async (index) => {
    const worker = new Worker(script, { eval: true, workerData: { root, index, delivered } });
    const outcome = await new Promise((resolve) => {
      const done = (text) => {
        clearTimeout(timer);
        resolve(text);
      };
      const timer = setTimeout(() => done('no chunk within 10 s'), 10000);
      worker.once('message', () => done(null));
      worker.once('error', (error) => done(`error event: ${error?.stack}`));
      worker.once('exit', (code) => done(`exited with ${code} before it was terminated`));
    });
    const code = await worker.terminate();
    if (outcome) problems.push(`worker ${index} (style ${index % 5}): ${outcome}`);
    else if (code !== 1) problems.push(`worker ${index} (style ${index % 5}): terminate() gave exit code ${code}`);
  };
  // Four at a time, so that terminations overlap other workers' captures.
  const lanes = async (from, to) => {
    let next = from;
    await Promise.all(
      Array.from({ length: 4 }, async () => {
        while (next < to) await one(next++);
      }),
    );
  };
  await lanes(workers, workers + 8); // warm-up
  await settle();
  const before = resources();
  await lanes(0, workers);
  await sleep(100);
  await settle();
  const after = resources();
  const chunks = Array.from(new Int32Array(delivered).subarray(0, workers)).reduce((a, b) => a + b, 0);
  return { problems, before, after, chunks, released: portAudioReleased(Vantelo, configFile) };
}

// A worker that captures from both devices, then keeps its thread busy for
// good: its chunks pile up in the queue until it is terminated.
const QUEUED_SCRIPT = `
const { parentPort, workerData } = require('node:worker_threads');
const { Vantelo } = require(workerData.root);
const delivered = new Int32Array(workerData.delivered);
let first = 0;
const onChunk = (slot) => {
  let seen = false;
  return () => {
    Atomics.add(delivered, slot, 1);
    if (seen) return;
    seen = true;
    if (++first === 2) {
      parentPort.postMessage('busy');
      for (;;);
    }
  };
};
new Vantelo({ device: 1, framesPerBuffer: 480 }).start(onChunk(0));
new Vantelo({ device: 0, sampleRate: 48000, framesPerBuffer: 64 }).start(onChunk(1));
`;

async function queuedChild(Vantelo, stressDir, root, { rounds, configFile, script, stats, perRound }) {
  const { Worker } = require('node:worker_threads');
  const vmic = require(`${root}/test/helpers/vmic.js`);
  const { resources, settle, sleep, portAudioReleased } = require(`${stressDir}/inside.js`);
  const problems = [];
  // Chunks the audio threads handed over: one a period of each stream.
  const frames = (file) => (vmic.readStats(file) || { framesTransferred: 0 }).framesTransferred;
  const made = () => [frames(stats.fast) / 480, frames(stats.mic) / 64];
  const queued = { chunks: 0, bytes: 0 };
  const round = async (index) => {
    const delivered = new SharedArrayBuffer(8);
    const madeBefore = made();
    const worker = new Worker(script, { eval: true, workerData: { root, delivered } });
    const outcome = await new Promise((resolve) => {
      worker.once('message', () => resolve(null));
      worker.once('error', (error) => resolve(`error event: ${error?.stack}`));
      worker.once('exit', (code) => resolve(`exited with ${code} before it was terminated`));
    });
    // Until `perRound` bytes of chunks wait in the queue (at most 2 s).
    const counts = new Int32Array(delivered);
    const waiting = () => {
      const now = made();
      return [0, 1].map((slot) => Math.max(0, Math.round(now[slot] - madeBefore[slot]) - counts[slot]));
    };
    for (const end = Date.now() + 2000; !outcome && Date.now() < end && waiting()[0] * 960 < perRound; )
      await sleep(10);
    const code = await worker.terminate();
    if (outcome) problems.push(`round ${index}: ${outcome}`);
    else if (code !== 1) problems.push(`round ${index}: terminate() gave exit code ${code}`);
    return waiting();
  };
  await round(-1);
  await settle();
  const before = resources();
  for (let i = 0; i < rounds; i++) {
    const [fast, mic] = await round(i);
    queued.chunks += fast + mic;
    queued.bytes += fast * 960 + mic * 128;
  }
  await settle();
  const after = resources();
  return { problems, before, after, queued, released: portAudioReleased(Vantelo, configFile) };
}

// process.exit() in the middle of a capture, five ways; each child exits
// with 20 + its style.
async function exitChild(Vantelo, stressDir, root, style) {
  const code = 20 + style;
  const paced = (framesPerBuffer) => new Vantelo({ device: 0, sampleRate: 48000, channels: 2, framesPerBuffer });
  if (style === 0) {
    let chunks = 0;
    paced(480).start(() => {
      if (++chunks === 3) process.exit(code);
    });
  } else if (style === 1) {
    paced(480).start(() => {});
    new Vantelo({ device: 1, framesPerBuffer: 65536 }).start(() => {});
    setTimeout(() => process.exit(code), 30);
  } else if (style === 2) {
    // The main thread exits while a worker captures too.
    const { Worker } = require('node:worker_threads');
    paced(480).start(() => {});
    const worker = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const { Vantelo } = require(${JSON.stringify(root)});
       let chunks = 0;
       new Vantelo({ device: 0, sampleRate: 48000, framesPerBuffer: 480 }).start(() => { if (++chunks === 2) parentPort.postMessage('capturing'); });`,
      { eval: true },
    );
    worker.once('message', () => process.exit(code));
  } else if (style === 3) {
    // Chunks still queued: the thread never returns to the event loop.
    paced(64).start(() => {});
    const end = Date.now() + 200;
    while (Date.now() < end);
    process.exit(code);
  } else {
    // An uncaught exception whose handler exits. (One thrown by the chunk
    // callback itself never reaches the handler: Node only warns, DEP0168.)
    process.on('uncaughtException', () => process.exit(code));
    let chunks = 0;
    paced(480).start(() => {
      if (++chunks === 2) {
        setImmediate(() => {
          throw new Error('deliberate');
        });
      }
    });
  }
  await new Promise((resolve) => setTimeout(resolve, 10000));
  throw new Error('still running 10 s after the capture started');
}

async function run(size) {
  const figures = {};
  const texts = [];

  // Terminations.
  let sc = common.scenario(DEVICES);
  try {
    const result = await common.inChild(sc, terminationsChild, {
      args: [{ workers: size.workers, configFile: sc.alsaConfig, script: WORKER_SCRIPT }],
      gc: true,
      timeout: 60000 + size.workers * 1000,
    });
    const value = common.expectClean(result, 'worker terminations');
    if (value.problems.length)
      common.fail(`worker terminations: ${value.problems.slice(0, 20).join('\n')}\n${common.stderrOf(result)}`);
    common.expectResources(`${size.workers} workers terminated mid-capture`, value.before, value.after, RSS_LIMIT);
    if (!value.released) common.fail('worker terminations: PortAudio still holds a reference after every worker ended');
    common.expectClosed(sc, ['mic', 'fast'], 'worker terminations');
    figures.workersTerminated = size.workers;
    figures.workerChunks = value.chunks;
    figures.terminations = common.resourceFigures(value.before, value.after, RSS_LIMIT);
    texts.push(
      `${size.workers} workers terminated mid-capture (${value.chunks} chunks delivered): ${common.resourceText(figures.terminations)}`,
    );
  } finally {
    sc.cleanup();
  }

  // Teardown with chunks queued.
  sc = common.scenario(DEVICES);
  try {
    const result = await common.inChild(sc, queuedChild, {
      args: [
        {
          rounds: size.queuedRounds,
          perRound: QUEUED_PER_ROUND,
          configFile: sc.alsaConfig,
          script: QUEUED_SCRIPT,
          stats: { fast: sc.statsPath('fast'), mic: sc.statsPath('mic') },
        },
      ],
      gc: true,
      timeout: 60000 + size.queuedRounds * 3000,
    });
    const value = common.expectClean(result, 'teardown with chunks queued');
    if (value.problems.length)
      common.fail(`teardown with chunks queued: ${value.problems.slice(0, 20).join('\n')}\n${common.stderrOf(result)}`);
    common.expectResources(
      `${size.queuedRounds} worker teardowns with chunks queued`,
      value.before,
      value.after,
      QUEUED_RSS_LIMIT,
    );
    if (!common.sanitized && value.queued.bytes < 0.8 * size.queuedRounds * QUEUED_PER_ROUND)
      common.fail(`teardown with chunks queued: only ${common.mb(value.queued.bytes)} were queued at the teardowns`);
    if (!value.released)
      common.fail('teardown with chunks queued: PortAudio still holds a reference after every worker ended');
    common.expectClosed(sc, ['mic', 'fast'], 'teardown with chunks queued');
    figures.queuedTeardowns = size.queuedRounds;
    figures.chunksQueuedAtTeardown = value.queued.chunks;
    figures.queuedMBAtTeardown = common.round(value.queued.bytes / 2 ** 20, 1);
    figures.queued = common.resourceFigures(value.before, value.after, QUEUED_RSS_LIMIT);
    texts.push(
      `${size.queuedRounds} busy workers torn down with ≈${value.queued.chunks} chunks (≈${figures.queuedMBAtTeardown} MB) still queued: ${common.resourceText(figures.queued)}`,
    );
  } finally {
    sc.cleanup();
  }

  // process.exit().
  sc = common.scenario(DEVICES);
  try {
    const styles = Array.from({ length: size.exits }, (_, i) => i % 5);
    const results = await common.pool(styles, 4, (style) =>
      common.inChild(sc, exitChild, { args: [style], timeout: 30000 }),
    );
    results.forEach((result, i) => {
      const problem = common.childProblem(result, { code: 20 + styles[i] });
      if (problem) common.fail(`process.exit() ${i} (style ${styles[i]}): ${problem}\n${common.stderrOf(result)}`);
    });
    // Pa_Initialize opens and closes every device once; a capture that
    // process.exit() ends is not closed (no environment cleanup runs then).
    const open = ['mic', 'fast'].reduce((sum, name) => {
      const stats = sc.stats(name);
      return sum + (stats ? stats.opens - stats.closes : 0);
    }, 0);
    figures.processExits = size.exits;
    figures.streamsLeftOpenByExit = open;
    texts.push(
      `${size.exits} process.exit() calls mid-capture, each with its own exit code and an empty stderr (${open} streams never closed)`,
    );
  } finally {
    sc.cleanup();
  }
  return { figures, summary: texts.join('; ') };
}

module.exports = { name: 'workers', sizes, run };
