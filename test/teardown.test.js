'use strict';
// A worker that ends its process while it captures. Each case runs in a child
// process, so that a crash shows up as its signal. Terminated workers,
// process.exit() on the main thread and several threads using PortAudio at
// once are the stress runs' (test/stress/workers.js, concurrency.js), which
// stress.test.js runs in their short form.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const vmic = require('./helpers/vmic');
const { runChild, root } = require('./helpers/child');

let scenario;
before(() => {
  vmic.build();
  scenario = vmic.scenario({ devices: [{ name: 'mic' }] });
});
after(() => scenario.cleanup());

function assertCleanExit(result, what) {
  assert.equal(result.signal, null, `${what}: killed by ${result.signal}\n${result.stderr}`);
  assert.equal(result.timedOut, false, `${what}: hung\n${result.stderr}`);
  assert.equal(result.code, 0, `${what}: exit code ${result.code}\n${result.stderr}`);
}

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
