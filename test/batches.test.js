'use strict';
// maxLatency: the audio thread holds captured buffers back and wakes
// JavaScript once for several, which are delivered in that one turn, each to
// its own callback, in capture order, none lost, the end after the last.
// Turns are told apart by a setImmediate counter (the check phase runs
// between two polls of the event loop); no figure here is a time.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { useScenario, checkDelivered, assertDelivered } = require('./helpers/harness');
const { runChild, root } = require('./helpers/child');
const { bytesPerSample } = require('../lib/samples');

// The device that fails stops after ten buffers of 480 frames and part of an eleventh.
const scenario = useScenario({
  devices: [
    { name: 'mic', signal: 'counter' },
    { name: 'broken', signal: 'counter', failAfterFrames: 4900 },
  ],
});
const { Vantelo } = require(path.resolve(__dirname, '..'));

// How many buffers one wake-up carries: as many as span maxLatency, so that
// JavaScript wakes at most once per that interval and no buffer waits as long.
function buffersPerWakeUp({ sampleRate, framesPerBuffer, maxLatency }) {
  const frames = Math.floor((maxLatency * sampleRate) / 1000);
  return Math.max(1, Math.ceil(frames / framesPerBuffer));
}

// Captures until `chunks` chunks have come (then `onChunk` may stop it
// itself), recording each chunk with the turn it came in.
function captureTurns(options, { chunks, onChunk = null } = {}) {
  return new Promise((resolve, reject) => {
    const mic = new Vantelo(options);
    const seen = [];
    let turn = 0;
    let ticking = setImmediate(function tick() {
      turn++;
      ticking = setImmediate(tick);
    });
    let stopped = false;
    try {
      mic.start(
        (error, chunk, info) => {
          seen.push({ error, chunk, info, turn, isOpen: mic.isOpen() });
          if (onChunk) onChunk(mic, seen.length);
          else if (seen.length === chunks && !stopped) {
            stopped = true;
            mic.stop();
          }
        },
        (error, totals) => {
          clearImmediate(ticking);
          resolve({ seen, error, totals, endTurn: turn, afterEnd: seen.length });
        },
      );
    } catch (error) {
      clearImmediate(ticking);
      reject(error);
    }
  });
}

// Every chunk whole, in capture order, none missing but what the device
// lost and the capture reported (a loaded machine may make it overrun), and
// the end after the last chunk, with totals that add up.
function assertWhole(run, settings) {
  const { seen, totals, error } = run;
  assert.equal(error, null);
  const format = settings.format ?? 'int16';
  const channels = settings.channels ?? 1;
  const bytes = settings.framesPerBuffer * channels * bytesPerSample(format);
  for (const { error: chunkError, chunk } of seen) {
    assert.equal(chunkError, null);
    assert.equal(chunk.length, bytes);
  }
  const infos = seen.map(({ info }) => info);
  assertDelivered(
    checkDelivered(
      seen.map(({ chunk }) => chunk),
      infos,
      { format, channels },
    ),
  );
  let next = 0;
  for (const info of infos) {
    assert.equal(info.frame, next + info.framesLost, 'each chunk follows the one before it');
    next = info.frame + settings.framesPerBuffer;
  }
  assert.equal(totals.frames, seen.length * settings.framesPerBuffer, 'every captured frame was delivered');
  assert.equal(run.afterEnd, seen.length, 'the end came after the last chunk');
}

// Every turn delivers whole wake-ups: a multiple of the buffers one carries,
// but for the turn that delivers what was held when the capture stopped.
function assertGrouped(seen, perWakeUp) {
  const perTurn = new Map();
  for (const { turn } of seen) perTurn.set(turn, (perTurn.get(turn) ?? 0) + 1);
  const lastTurn = seen.at(-1).turn;
  for (const [turn, count] of perTurn) {
    if (turn !== lastTurn) assert.equal(count % perWakeUp, 0, `turn ${turn} delivered ${count} chunks`);
  }
  return perTurn.size;
}

describe('one wake-up for several chunks', () => {
  const settings = [
    { sampleRate: 16000, channels: 1, framesPerBuffer: 1600, maxLatency: 0 },
    { sampleRate: 16000, channels: 1, framesPerBuffer: 160, maxLatency: 35 },
    { sampleRate: 48000, channels: 2, framesPerBuffer: 480, format: 'float32', maxLatency: 10 },
    { sampleRate: 48000, channels: 2, framesPerBuffer: 480, format: 'float32', maxLatency: 20 },
    { sampleRate: 48000, channels: 2, framesPerBuffer: 64, maxLatency: 10 },
    { sampleRate: 48000, channels: 2, framesPerBuffer: 64, maxLatency: 20 },
    { sampleRate: 384000, channels: 1, framesPerBuffer: 64, maxLatency: 1 },
    { sampleRate: 8000, channels: 1, framesPerBuffer: 4000, maxLatency: 100 },
  ];
  for (const options of settings) {
    const perWakeUp = buffersPerWakeUp(options);
    test(`${JSON.stringify(options)}: ${perWakeUp} chunk(s) a wake-up`, async () => {
      const chunks = perWakeUp * 6 + 1;
      const run = await captureTurns(options, { chunks });
      assert.ok(run.seen.length >= chunks);
      assertWhole(run, options);
      assertGrouped(run.seen, perWakeUp);
    });
  }

  test('the default wakes JavaScript for every chunk, as before', async () => {
    const options = { sampleRate: 48000, channels: 2, framesPerBuffer: 480 };
    const run = await captureTurns(options, { chunks: 20 });
    assertWhole(run, options);
    assert.equal(new Vantelo().isOpen(), false);
  });
});

describe('ending in the middle of a wake-up', () => {
  const options = { sampleRate: 48000, channels: 2, framesPerBuffer: 480, maxLatency: 50 };

  test('stop() from the first chunk of a wake-up: the rest of it, then what was held, then the end', async () => {
    const run = await captureTurns(options, {
      onChunk: (mic, count) => {
        if (count === buffersPerWakeUp(options) * 2 + 1) mic.stop();
      },
    });
    assertWhole(run, options);
    assert.ok(run.seen.length >= buffersPerWakeUp(options) * 3, `${run.seen.length} chunks`);
    const stoppedAt = buffersPerWakeUp(options) * 2;
    assert.equal(run.seen[stoppedAt].isOpen, true);
    assert.equal(run.seen[stoppedAt + 1].isOpen, false, 'the rest of its wake-up came after the stop');
  });

  test('a callback that throws holds back none of the chunks after it', async () => {
    const warnings = [];
    const onWarning = (warning) => warnings.push(warning.code);
    process.on('warning', onWarning);
    try {
      const throwAt = new Set([2, 3, 9]);
      const run = await captureTurns(options, {
        onChunk: (mic, count) => {
          if (count === 16) mic.stop();
          if (throwAt.has(count)) throw new Error(`chunk ${count}`);
        },
      });
      assertWhole(run, options);
      assert.ok(run.seen.length >= 16);
    } finally {
      await new Promise((resolve) => setImmediate(resolve));
      process.off('warning', onWarning);
    }
    assert.ok(warnings.includes('DEP0168'), 'Node.js reports the exceptions as it reports any from such a callback');
  });

  test('a device that fails while chunks are held delivers them before its end', async () => {
    const failing = { ...options, channels: 1, device: 'broken' };
    const run = await captureTurns(failing, { onChunk: () => {} });
    assert.equal(run.error?.code, 'ERR_VANTELO_DEVICE_STOPPED');
    run.error = null;
    assertWhole(run, failing);
    assert.equal(run.seen.length, 10, 'the ten buffers the device filled');
  });
});

describe('held chunks when the object or its thread goes away', () => {
  test('an object nothing references keeps its held chunks through collections, and delivers them', async () => {
    const { value, stderr } = await runChild(
      scenario,
      async (Vantelo) => {
        const frames = [];
        let ended = null;
        const ref = (() => {
          const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480, maxLatency: 200 });
          mic.start(
            (error, chunk, info) => frames.push(info),
            (error, totals) => {
              ended = totals.frames;
            },
          );
          return new WeakRef(mic);
        })();
        const gc = setInterval(() => globalThis.gc(), 5);
        await new Promise((resolve) => setTimeout(resolve, 700));
        clearInterval(gc);
        ref.deref()?.stop();
        while (ended === null) await new Promise((resolve) => setTimeout(resolve, 10));
        // A loaded machine may make the device overrun: what it lost is
        // reported with the chunk after it, and every chunk follows the last.
        const inOrder = frames.every(
          (info, index) => info.frame === (index === 0 ? 0 : frames[index - 1].frame + 480) + info.framesLost,
        );
        return { chunks: frames.length, ended, inOrder };
      },
      { execArgv: ['--expose-gc'] },
    );
    assert.ok(value, stderr);
    assert.equal(value.inOrder, true);
    assert.equal(value.ended, value.chunks * 480);
    assert.ok(value.chunks >= 40, `${value.chunks} chunks`);
  });

  test('workers terminated or exiting while chunks are held or queued end cleanly', async () => {
    const result = await runChild(
      scenario,
      async (Vantelo, addon) => {
        const { Worker } = require('node:worker_threads');
        const outcomes = [];
        for (let i = 0; i < 12; i++) {
          const how = ['terminate', 'exit', 'busy'][i % 3];
          const worker = new Worker(
            `const { parentPort } = require('node:worker_threads');
             const { Vantelo } = require(${JSON.stringify(addon)});
             let chunks = 0;
             const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 64, maxLatency: ${5 + i} });
             mic.start(() => {
               chunks++;
               if (chunks === 3) parentPort.postMessage('capturing');
               if (chunks === 4 && ${JSON.stringify(how)} === 'exit') process.exit(3);
               if (chunks === 4 && ${JSON.stringify(how)} === 'busy') { const until = Date.now() + 300; while (Date.now() < until); }
             });`,
            { eval: true },
          );
          await new Promise((resolve) => worker.once('message', resolve));
          if (how !== 'exit') setTimeout(() => worker.terminate(), how === 'busy' ? 100 : 0);
          outcomes.push(await new Promise((resolve) => worker.once('exit', resolve)));
        }
        return outcomes;
      },
      { args: [root] },
    );
    assert.equal(result.signal, null, result.stderr);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(
      result.value,
      Array.from({ length: 12 }, (_, i) => (i % 3 === 1 ? 3 : 1)),
    );
  });
});

test('the chunks of a backlog keep their order and their bytes through the memory they are held in', async () => {
  const options = { sampleRate: 48000, channels: 2, framesPerBuffer: 480, maxLatency: 20 };
  const seen = [];
  const mic = new Vantelo(options);
  const totals = await new Promise((resolve) => {
    mic.start(
      (error, chunk, info) => seen.push({ error, chunk, info }),
      (error, result) => resolve(result),
    );
    // The event loop blocked: far more chunks than the pool's working set pile up.
    const until = Date.now() + 1500;
    while (Date.now() < until);
    setTimeout(() => mic.stop(), 100);
  });
  assert.ok(seen.length >= 100, `${seen.length} chunks`);
  assertWhole({ seen, totals, error: null, afterEnd: seen.length }, options);
});
