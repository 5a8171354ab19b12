'use strict';
// How long objects, captures and the process live: garbage collection, the
// event loop, and other objects' failures.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const vmic = require('./helpers/vmic');
const { runChild } = require('./helpers/child');

let scenario;
before(() => {
  vmic.build();
  scenario = vmic.scenario({ devices: [{ name: 'mic' }] });
});
after(() => scenario.cleanup());

const gcFlags = { execArgv: ['--expose-gc'] };

test('idle objects are collected, and many of them leave no file descriptor or thread behind', async () => {
  const { value, stderr } = await runChild(
    scenario,
    async (Vantelo) => {
      const fs = require('node:fs');
      const resources = () => ({
        fds: fs.readdirSync('/proc/self/fd').length,
        threads: fs.readdirSync('/proc/self/task').length,
      });
      const collect = async () => {
        for (let i = 0; i < 5; i++) {
          globalThis.gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
      };
      let collected = 0;
      const registry = new FinalizationRegistry(() => collected++);
      // Made in a plain function, so that no suspended async frame keeps the last one.
      const make = (count, startEvery) => {
        for (let i = 0; i < count; i++) {
          const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
          if (i % startEvery === 0) {
            mic.start(() => {});
            mic.stop();
          }
          registry.register(mic, i);
        }
      };
      // One round first, so that lazily loaded libraries count in the baseline.
      make(1, 1);
      await collect();
      const baseline = resources();
      make(300, 30);
      for (let i = 0; i < 20 && collected < 301; i++) {
        await collect();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      return { collected, baseline, after: resources() };
    },
    gcFlags,
  );
  assert.ok(value, stderr);
  assert.equal(value.collected, 301);
  assert.deepEqual(value.after, value.baseline);
});

test('a capturing object that nothing references keeps capturing through garbage collections', async () => {
  const { value, stderr } = await runChild(
    scenario,
    async (Vantelo, helperPath) => {
      const collect = async () => {
        for (let i = 0; i < 5; i++) {
          globalThis.gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
      };
      const { until } = require(helperPath);
      let chunks = 0;
      let onEnd;
      const ended = new Promise((resolve) => {
        onEnd = resolve;
      });
      const ref = (() => {
        const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
        mic.start(() => chunks++, onEnd);
        return new WeakRef(mic);
      })();
      // Two seconds of audio, with a collection every 20 ms meanwhile.
      const gc = setInterval(() => globalThis.gc(), 20);
      await until('200 chunks', () => chunks >= 200);
      clearInterval(gc);
      await collect();
      const whileCapturing = { chunks, alive: ref.deref() !== undefined };
      ref.deref()?.stop();
      // Chunks queued before stop() are still delivered, then the end.
      await ended;
      const afterStop = chunks;
      await new Promise((resolve) => setTimeout(resolve, 300));
      await collect();
      return { whileCapturing, grewAfterStop: chunks - afterStop, collectedOnceIdle: ref.deref() === undefined };
    },
    { ...gcFlags, args: [require.resolve('./helpers/harness')] },
  );
  assert.ok(value, stderr);
  assert.equal(value.whileCapturing.alive, true);
  assert.equal(value.grewAfterStop, 0);
  assert.equal(value.collectedOnceIdle, true, 'a stopped object is collected again');
});

test('a capture keeps the process alive until stop(); once stopped and drained, the process exits', async () => {
  // Nothing but the capture is left to run once start() has returned: the
  // process lives on through 50 chunks, and is killed then.
  const forever = runChild(scenario, (Vantelo) => {
    const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
    mic.start(() => process.stdout.write('.'));
  });
  let dots = 0;
  forever.child.stdout.on('data', (data) => {
    dots += String(data).split('.').length - 1;
    if (dots >= 50) forever.child.kill('SIGKILL');
  });
  const kept = await forever;
  assert.equal(kept.timedOut, false, `${dots} chunks before the guard ran out`);
  assert.equal(kept.signal, 'SIGKILL', `ended by itself after ${dots} chunks: ${kept.stderr}`);

  const stopping = await runChild(scenario, (Vantelo) => {
    const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
    let chunks = 0;
    mic.start(() => {
      if (++chunks === 10) mic.stop();
    });
  });
  assert.equal(stopping.timedOut, false, 'the process exits by itself after stop()');
  assert.equal(stopping.code, 0, stopping.stderr);
});

test('a failed construction leaves other live objects untouched', async () => {
  const { value, stderr } = await runChild(
    scenario,
    async (Vantelo, helperPath) => {
      const { until } = require(helperPath);
      const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
      const idle = new Vantelo();
      let chunks = 0;
      mic.start(() => chunks++);
      const failures = [
        { sampleRate: 1 },
        { channels: 99 },
        { framesPerBuffer: 1 },
        { format: 'mp3' },
        {
          get device() {
            throw new Error('getter');
          },
        },
      ];
      let thrown = 0;
      for (let round = 0; round < 50; round++) {
        for (const options of failures) {
          try {
            new Vantelo(options);
          } catch {
            thrown++;
          }
        }
      }
      // The capture goes on after them, and the object made before them starts.
      const atFailures = chunks;
      await until('20 more chunks after the failures', () => chunks >= atFailures + 20);
      mic.stop();
      let idleChunks = 0;
      idle.start(() => idleChunks++);
      await until('a chunk of the object made before the failures', () => idleChunks >= 1);
      idle.stop();
      return { thrown };
    },
    { args: [require.resolve('./helpers/harness')] },
  );
  assert.ok(value, stderr);
  assert.equal(value.thrown, 250);
});
