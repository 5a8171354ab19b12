'use strict';
// Starting and stopping: a capture keeps the buffers its device has ready at
// once, stop() does not wait for the period to fill, a restart never mixes
// two captures, and a start that fails delivers nothing.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const { runChild } = require('./helpers/child');

vmic.build();

// Unpaced devices flood the unbounded queue as fast as the CPU allows, so
// every capture on them is short and runs in a child with a memory limit.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-start-stop-'));
const data = Buffer.alloc(65536 * 2);
for (let i = 0; i < 65536; i++) data.writeUInt16LE(i, i * 2);
const dataFile = path.join(dir, 'counter.raw');
fs.writeFileSync(dataFile, data);

const FLOOD = 0;
const FILE = 1;
const PACED = 2;
const NO_START = 3;
const scenario = vmic.scenario({
  devices: [
    { name: 'flood', paced: false, signal: 'counter' },
    {
      name: 'filemic',
      config: `type file\n  slave.pcm "null"\n  file "/dev/null"\n  infile "${dataFile}"\n  format "raw"`,
    },
    { name: 'paced', rates: [1000, 16000, 48000], rateMin: 1000 },
    { name: 'nostart', failStart: true },
  ],
});
process.on('exit', () => {
  scenario.cleanup();
  fs.rmSync(dir, { recursive: true, force: true });
});

const childOptions = (args) => ({
  args: [require.resolve('./helpers/vmic'), ...args],
  execArgv: ['--max-old-space-size=256'],
  timeout: 120000,
});

test('the first chunk of every capture starts at the first frame', { concurrency: true }, async (t) => {
  const cases = [
    { name: 'unpaced virtual microphone, counter signal', device: FLOOD, captures: 200 },
    { name: 'ALSA `type file` device', device: FILE, captures: 200 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { value, stderr } = await runChild(
        scenario,
        async (Vantelo, helperPath, device, captures) => {
          const { counterChecker } = require(helperPath);
          const busy = (ms) => {
            const end = Date.now() + ms;
            while (Date.now() < end);
          };
          const mic = new Vantelo({ device, framesPerBuffer: 1024 });
          const firsts = [];
          let delivered = 0;
          const settled = async () => {
            let seen = -1;
            while (seen !== delivered) {
              seen = delivered;
              await new Promise((resolve) => setTimeout(resolve, 100));
            }
          };
          // A millisecond of capture each: the device floods the queue for no
          // longer than that, and the chunks arrive after the stop. A capture
          // may end before its first buffer (on a slow machine many do, and
          // under the sanitizers most): more follow, each round's captures
          // twice as long as the last one's (up to 32 ms), until `captures`
          // of them have delivered one.
          const started = () => firsts.filter((frame) => frame !== null).length;
          for (let round = 0; started() < captures && round < 20; round++) {
            const ms = Math.min(32, 2 ** round);
            for (let n = 0; n < captures; n++) {
              const i = firsts.push(null) - 1;
              mic.start((error, chunk) => {
                delivered++;
                if (firsts[i] !== null) return;
                const checker = counterChecker({ format: 'int16', channels: 1 });
                checker.push(chunk);
                firsts[i] = checker.result().first;
              });
              busy(ms);
              mic.stop();
              await new Promise((resolve) => setImmediate(resolve));
            }
            await settled();
          }
          return { firsts };
        },
        childOptions([c.device, c.captures]),
      );
      assert.ok(value, stderr);
      const started = value.firsts.filter((frame) => frame !== null);
      assert.ok(started.length >= c.captures, `${started.length} of ${value.firsts.length} captures delivered a chunk`);
      const late = started.filter((frame) => frame !== 0);
      assert.deepEqual(late, [], `${late.length} of ${started.length} captures lost their start`);
    });
  }
});

test('stop() returns before the period would have ended', { concurrency: true }, async (t) => {
  const cases = [
    { name: 'defaults (100 ms periods)', options: {} },
    { name: '16 kHz, 65536 frames (4.1 s periods)', options: { sampleRate: 16000, framesPerBuffer: 65536 } },
    { name: '1 kHz, 65536 frames (65.5 s periods)', options: { sampleRate: 1000, framesPerBuffer: 65536 } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const { value, error, stderr } = await runChild(
        scenario,
        async (Vantelo, helperPath, options) => {
          const mic = new Vantelo(options);
          let chunks = 0;
          const started = process.hrtime.bigint();
          mic.start(() => chunks++);
          await new Promise((resolve) => setTimeout(resolve, 150));
          const before = process.hrtime.bigint();
          mic.stop();
          const stopMs = Number(process.hrtime.bigint() - before) / 1e6;
          // How long the capture ran until stop() returned, however busy the machine.
          const ranMs = Number(process.hrtime.bigint() - started) / 1e6;
          // A stop that waited for the period would have it queued by now.
          for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
          const period = ((options.framesPerBuffer ?? 1600) / (options.sampleRate ?? 16000)) * 1000;
          return { stopMs, ranMs, period, chunks, isOpen: mic.isOpen() };
        },
        childOptions([{ ...c.options, device: PACED }]),
      );
      assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
      assert.equal(value.isOpen, false);
      st.diagnostic(`stop() took ${value.stopMs.toFixed(1)} ms`);
      // Stopping once waited for the partial period: with periods of seconds
      // the stop, 150 ms in, then came after the first chunk. (A machine that
      // let a whole period pass before stop() returned shows nothing either way.)
      if (value.period > 1000 && value.ranMs < value.period)
        assert.equal(value.chunks, 0, 'stop() did not wait for the period to fill');
    });
  }
});

test('stop() then start() with thousands of chunks queued delivers all of the first capture, then the second', async () => {
  const { value, stderr } = await runChild(
    scenario,
    async (Vantelo, helperPath, device, statsFile) => {
      const { counterChecker, readStats } = require(helperPath);
      const transferred = () => readStats(statsFile)?.framesTransferred ?? 0;
      const mic = new Vantelo({ device, format: 'float32', framesPerBuffer: 1024 });
      const firsts = [];
      const onChunk = (error, chunk) => {
        const checker = counterChecker({ format: 'float32', channels: 1 });
        checker.push(chunk);
        const { first, gaps, errors } = checker.result();
        firsts.push(gaps.length === 0 && errors.length === 0 ? first : -1);
      };
      // The JavaScript thread is kept busy while each capture floods the
      // queue with 1100 chunks, so a thousand of the first are still queued
      // when the second starts.
      // Each capture tells its end once, after its last chunk.
      let ends = 0;
      let bothEnded;
      const ended = new Promise((resolve) => {
        bothEnded = resolve;
      });
      const onEnd = () => {
        if (++ends === 2) bothEnded();
      };
      const flood = () => {
        const target = transferred() + 1100 * 1024;
        mic.start(onChunk, onEnd);
        while (transferred() < target);
        mic.stop();
      };
      flood();
      flood();
      await ended;
      return { firsts };
    },
    childOptions([FLOOD, scenario.statsPath('flood')]),
  );
  assert.ok(value, stderr);
  const { firsts } = value;
  // Each chunk is 1024 frames of the float32 counter, unique over a capture:
  // a capture is a run 0, 1024, 2048, ... and a new run starts at 0.
  const runs = [];
  firsts.forEach((first, i) => {
    if (first === 0) runs.push({ start: i, length: 0, broken: [] });
    const run = runs[runs.length - 1];
    if (!run) return;
    if (first !== run.length * 1024) run.broken.push(i);
    run.length++;
  });
  assert.equal(firsts[0], 0);
  assert.equal(runs.length, 2, `${runs.length} runs: the captures were interleaved`);
  assert.deepEqual(
    runs.map((run) => run.broken),
    [[], []],
  );
  assert.ok(runs[0].length > 1000, `${runs[0].length} chunks of the first capture`);
  assert.ok(runs[1].length > 1000, `${runs[1].length} chunks of the second capture`);
});

test('a start that fails delivers nothing, loses nothing of the capture before it and leaves the object restartable', async () => {
  const { value, error, stderr } = await runChild(
    scenario,
    async (Vantelo, helperPath, flood, noStart, paced, statsFile) => {
      const { readStats } = require(helperPath);
      const { until } = require(require('node:path').join(require('node:path').dirname(helperPath), 'harness.js'));
      const transferred = () => readStats(statsFile)?.framesTransferred ?? 0;
      const results = {};
      // A failed start on its own.
      const failing = new Vantelo({ device: noStart, sampleRate: 48000, framesPerBuffer: 480 });
      let calls = 0;
      try {
        failing.start(() => calls++);
        results.threw = null;
      } catch (err) {
        results.threw = err.message;
      }
      results.isOpen = failing.isOpen();
      await new Promise((resolve) => setTimeout(resolve, 200));
      results.calls = calls;

      // The same object on another device later (a new object: the device is
      // part of its settings), and the chunks of a capture stopped just before
      // a failing start of another object still all arrive.
      const mic = new Vantelo({ device: flood, framesPerBuffer: 1024 });
      let first = 0;
      const target = transferred() + 101 * 1024;
      mic.start(() => first++);
      while (transferred() < target);
      mic.stop();
      const again = new Vantelo({ device: noStart });
      try {
        again.start(() => calls++);
      } catch {
        /* expected */
      }
      let seen = -1;
      while (seen !== first) {
        seen = first;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      results.queuedBeforeFailure = first;
      const ok = new Vantelo({ device: paced, sampleRate: 48000, framesPerBuffer: 480 });
      let okChunks = 0;
      ok.start(() => okChunks++);
      await until('5 chunks after the failures', () => okChunks >= 5);
      ok.stop();
      results.callsAfter = calls;
      // The failing object again: it fails the same way, and leaves no stream
      // (with its device's file descriptors) open behind.
      try {
        failing.start(() => calls++);
      } catch (err) {
        results.threwAgain = err.message;
      }
      const fds = () => require('node:fs').readdirSync('/proc/self/fd').length;
      const fdsBefore = fds();
      for (let i = 0; i < 20; i++) {
        try {
          failing.start(() => calls++);
        } catch {
          /* expected */
        }
      }
      results.fdsGained = fds() - fdsBefore;
      return results;
    },
    childOptions([FLOOD, NO_START, PACED, scenario.statsPath('flood')]),
  );
  assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
  assert.match(value.threw, /^Failed to start audio stream: /);
  assert.equal(value.threwAgain, value.threw);
  assert.equal(value.isOpen, false);
  assert.equal(value.calls, 0);
  assert.equal(value.callsAfter, 0);
  assert.ok(value.queuedBeforeFailure > 100, `${value.queuedBeforeFailure} chunks`);
  assert.equal(value.fdsGained, 0, 'failed starts leave file descriptors open');
});
