'use strict';
// Options, errors and capture under wine: the counter signal of the virtual
// microphone through winealsa and WMME must arrive byte for byte.
const { test } = require('node:test');
const assert = require('node:assert/strict');

const cases = require('../fixtures/option-cases');
const { runInScenario } = require('./helpers');

const mic = [{ name: 'vmic_a', signal: 'counter' }];
const captureHelpers = require.resolve('../helpers/capture');

test('every rejected option case throws its own error, before any device is touched', async () => {
  const rejected = cases.filter((c) => typeof c.expect.message === 'string');
  assert.ok(rejected.length > 5);
  const { value, code, stderr, stats } = await runInScenario(
    mic,
    (Vantelo, file) => require(file).filter((c) => typeof c.expect.message === 'string').map(({ args }) => {
      try {
        new Vantelo(...args);
        return null;
      } catch (error) {
        return { name: error.name, message: error.message };
      }
    }),
    { args: [require.resolve('../fixtures/option-cases')] },
  );
  assert.equal(code, 0, stderr);
  assert.deepEqual(value, rejected.map((c) => ({ name: c.expect.name, message: c.expect.message })));
  assert.equal(stats('vmic_a'), null, 'the device was never opened');
});

test('start() checks its callback and the device index with the exact messages', async () => {
  const { value, code, stderr } = await runInScenario(mic, (Vantelo) => {
    const attempt = (options, callback) => {
      try {
        new Vantelo(options).start(callback);
        return 'started';
      } catch (error) {
        return `${error.name}: ${error.message}`;
      }
    };
    return [attempt({}, undefined), attempt({ device: Vantelo.devices().length + 7 }, () => {})];
  });
  assert.equal(code, 0, stderr);
  assert.deepEqual(value, [
    'TypeError: start(callback): callback function required',
    'RangeError: device index out of range \u2014 call Vantelo.devices() to list available devices',
  ]);
});

test('16 kHz mono int16 from vmic_a arrives byte-exact, and a restart captures again', async () => {
  const { value, code, stderr, stats } = await runInScenario(
    mic,
    async (Vantelo, helpers) => {
      const { capture, checkCounter } = require(helpers);
      const device = Vantelo.devices().find((d) => d.name === 'In: vmic_a').index;
      const m = new Vantelo({ sampleRate: 16000, channels: 1, framesPerBuffer: 160, device });
      const runs = [];
      for (let i = 0; i < 2; i++) {
        const before = m.isOpen();
        const calls = await capture(m, { chunks: 40 });
        runs.push({
          before,
          after: m.isOpen(),
          chunks: calls.length,
          argsOk: calls.every(({ args }) => args.length === 2 && args[0] === null && Buffer.isBuffer(args[1])),
          sizes: [...new Set(calls.map(({ args }) => args[1].length))],
          counter: checkCounter(calls.map(({ args }) => args[1])),
        });
      }
      return runs;
    },
    { args: [captureHelpers] },
  );
  assert.equal(code, 0, stderr);
  for (const run of value) {
    assert.equal(run.before, false);
    assert.equal(run.after, false);
    assert.ok(run.chunks >= 40);
    assert.ok(run.argsOk, 'every call is (null, Buffer)');
    assert.deepEqual(run.sizes, [320], '160 frames of 2 bytes');
    assert.equal(run.counter.frames, run.chunks * 160);
    assert.deepEqual(run.counter.gaps, [], 'no frame lost, repeated or reordered');
    assert.deepEqual(run.counter.errors, []);
  }
  const s = stats('vmic_a');
  // winealsa opens the PCM many times to learn its formats; each open is
  // closed again, and nothing captures once the child is done.
  assert.ok(s.starts >= 2, `${s.starts} starts`);
  assert.equal(s.opens, s.closes);
  assert.notEqual(s.stateName, 'running');
});

test('workers terminated mid-capture end cleanly, and the process exits', async () => {
  const { value, code, signal, stderr } = await runInScenario(mic, async (Vantelo) => {
    const { Worker } = require('node:worker_threads');
    const addon = require.resolve(process.cwd());
    const script = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { Vantelo } = require(workerData.addon);
      const mic = new Vantelo({ sampleRate: 16000, channels: 1, framesPerBuffer: 160 });
      let chunks = 0;
      mic.start(() => { if (++chunks === 3) parentPort.postMessage(chunks); });
    `;
    let terminated = 0;
    for (let i = 0; i < 5; i++) {
      const worker = new Worker(script, { eval: true, workerData: { addon } });
      await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      await worker.terminate();
      terminated++;
    }
    // The main thread still captures after its workers went away.
    const mic = new Vantelo({ sampleRate: 16000, channels: 1, framesPerBuffer: 160 });
    const chunks = await new Promise((resolve) => {
      let n = 0;
      mic.start(() => {
        if (++n === 3) {
          mic.stop();
          resolve(n);
        }
      });
    });
    return { terminated, chunks };
  }, { timeout: 120000 });
  assert.equal(code, 0, stderr);
  assert.equal(signal, null);
  assert.deepEqual(value, { terminated: 5, chunks: 3 });
});
