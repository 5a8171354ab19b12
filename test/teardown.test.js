'use strict';
// Environments that end while they capture: terminated workers, process.exit(),
// and several threads using PortAudio at once. Each case runs in a child
// process, so that a crash shows up as its signal.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const vmic = require('./helpers/vmic');
const { runChild, root } = require('./helpers/child');

let scenario;
before(() => {
  vmic.build();
  scenario = vmic.scenario({ devices: [{ name: 'mic' }, { name: 'second' }, { name: 'fast', paced: false }] });
});
after(() => scenario.cleanup());

function assertCleanExit(result, what) {
  assert.equal(result.signal, null, `${what}: killed by ${result.signal}\n${result.stderr}`);
  assert.equal(result.timedOut, false, `${what}: hung\n${result.stderr}`);
  assert.equal(result.code, 0, `${what}: exit code ${result.code}\n${result.stderr}`);
}

test('workers terminated mid-capture, with chunks still queued, end cleanly', async () => {
  const result = await runChild(
    scenario,
    async (Vantelo, addon, rounds) => {
      const { Worker } = require('node:worker_threads');
      const script = `
        const { parentPort, workerData } = require('node:worker_threads');
        const { Vantelo } = require(workerData.addon);
        const mic = new Vantelo({ device: workerData.device, sampleRate: 48000, framesPerBuffer: 480 });
        let chunks = 0;
        mic.start(() => {
          if (++chunks === 2) {
            parentPort.postMessage('capturing');
            // Keep the thread busy outside deliveries, so that chunks are still
            // queued when the worker is torn down.
            if (workerData.stall) setImmediate(function spin() { const end = Date.now() + 20; while (Date.now() < end); setImmediate(spin); });
          }
        });`;
      let terminated = 0;
      for (let i = 0; i < rounds; i++) {
        const worker = new Worker(script, { eval: true, workerData: { addon, device: i % 3, stall: i % 2 === 0 } });
        await new Promise((resolve, reject) => {
          worker.once('message', resolve);
          worker.once('error', reject);
        });
        await worker.terminate();
        terminated++;
      }
      // The main thread's own PortAudio use is unharmed.
      let chunks = 0;
      const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
      mic.start(() => chunks++);
      await new Promise((resolve) => setTimeout(resolve, 100));
      mic.stop();
      return { terminated, chunks };
    },
    { args: [root, 50], timeout: 120000 },
  );
  assertCleanExit(result, 'worker terminations');
  assert.equal(result.value.terminated, 50);
  assert.ok(result.value.chunks >= 5);
});

test('a worker that calls process.exit() mid-capture ends cleanly', async () => {
  const result = await runChild(
    scenario,
    async (Vantelo, addon) => {
      const { Worker } = require('node:worker_threads');
      const codes = [];
      for (let i = 0; i < 10; i++) {
        const worker = new Worker(
          `const { Vantelo } = require(${JSON.stringify(addon)});
           let chunks = 0;
           new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 }).start(() => { if (++chunks === 3) process.exit(7); });`,
          { eval: true },
        );
        codes.push(await new Promise((resolve) => worker.once('exit', resolve)));
      }
      return codes;
    },
    { args: [root] },
  );
  assertCleanExit(result, 'worker process.exit()');
  assert.deepEqual(result.value, Array(10).fill(7));
});

test('process.exit() mid-capture exits cleanly, from the callback, a timer or an uncaught exception', async () => {
  const endings = {
    callback: (Vantelo) => {
      let chunks = 0;
      new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 }).start(() => {
        if (++chunks === 3) process.exit(0);
      });
    },
    timer: (Vantelo) => {
      new Vantelo({ device: 2, framesPerBuffer: 4096 }).start(() => {});
      new Vantelo({ sampleRate: 48000, framesPerBuffer: 64 }).start(() => {});
      setTimeout(() => process.exit(0), 30);
    },
    uncaught: (Vantelo) => {
      process.on('exit', () => {
        process.exitCode = 0;
      });
      new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 }).start(() => {});
      setTimeout(() => {
        throw new Error('deliberate');
      }, 30);
    },
  };
  for (const [name, fn] of Object.entries(endings)) {
    const runs = await Promise.all(Array.from({ length: 7 }, () => runChild(scenario, fn, { timeout: 20000 })));
    for (const run of runs) {
      assert.equal(run.signal, null, `${name}: killed by ${run.signal}\n${run.stderr}`);
      assert.equal(run.timedOut, false, `${name}: hung`);
      if (name !== 'uncaught') assert.equal(run.code, 0, `${name}: ${run.stderr}`);
    }
  }
});

test('workers and the main thread use PortAudio at the same time', async () => {
  const result = await runChild(
    scenario,
    async (Vantelo, addon) => {
      const { Worker } = require('node:worker_threads');
      // Each thread constructs, lists devices and captures in a tight loop, so
      // that their PortAudio calls overlap.
      const work = `
        const { Vantelo } = require(workerData.addon);
        async function run() {
          const end = Date.now() + workerData.ms;
          let captures = 0, listed = 0;
          while (Date.now() < end) {
            listed += Vantelo.devices().length;
            const mic = new Vantelo({ device: captures % 3, sampleRate: 48000, framesPerBuffer: 480 });
            await new Promise((resolve) => { let n = 0; mic.start(() => { if (++n === 2) { mic.stop(); resolve(); } }); });
            captures++;
          }
          return { captures, listed };
        }`;
      const workers = Array.from(
        { length: 3 },
        () =>
          new Worker(`const { parentPort, workerData } = require('node:worker_threads'); ${work} run().then((r) => parentPort.postMessage(r));`, {
            eval: true,
            workerData: { addon, ms: 3000 },
          }),
      );
      const mine = await new Function('workerData', 'require', `${work}; return run();`)({ addon, ms: 3000 }, require);
      const theirs = await Promise.all(workers.map((worker) => new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      })));
      return [mine, ...theirs];
    },
    { args: [root], timeout: 60000 },
  );
  assertCleanExit(result, 'concurrent PortAudio use');
  assert.equal(result.value.length, 4);
  for (const { captures, listed } of result.value) {
    assert.ok(captures >= 5, `${captures} captures`);
    assert.equal(listed % 3, 0, 'every listing saw all three devices');
  }
});
