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
    async (Vantelo) => {
      const collect = async () => {
        for (let i = 0; i < 5; i++) {
          globalThis.gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
      };
      let chunks = 0;
      const ref = (() => {
        const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
        mic.start(() => chunks++);
        return new WeakRef(mic);
      })();
      const gc = setInterval(() => globalThis.gc(), 20);
      await new Promise((resolve) => setTimeout(resolve, 2000));
      clearInterval(gc);
      await collect();
      const whileCapturing = { chunks, alive: ref.deref() !== undefined };
      ref.deref()?.stop();
      // Chunks queued before stop() are still delivered, on the next turns.
      await collect();
      const afterStop = chunks;
      await new Promise((resolve) => setTimeout(resolve, 300));
      await collect();
      return { whileCapturing, grewAfterStop: chunks - afterStop, collectedOnceIdle: ref.deref() === undefined };
    },
    gcFlags,
  );
  assert.ok(value, stderr);
  assert.equal(value.whileCapturing.alive, true);
  assert.ok(value.whileCapturing.chunks >= 150, `${value.whileCapturing.chunks} chunks in 2 s`);
  assert.equal(value.grewAfterStop, 0);
  assert.equal(value.collectedOnceIdle, true, 'a stopped object is collected again');
});

test('a capture keeps the process alive until stop(); once stopped and drained, the process exits', async () => {
  // Killed once 50 chunks (half a second of audio) have come: however long
  // the process took to start, it was still capturing then.
  const forever = runChild(
    scenario,
    (Vantelo) => {
      const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
      mic.start(() => process.stdout.write('.'));
    },
    { timeout: 60000 },
  );
  let seen = 0;
  forever.child.stdout.on('data', (data) => {
    seen += data.length;
    if (seen >= 50) forever.child.kill('SIGKILL');
  });
  const kept = await forever;
  assert.equal(kept.timedOut, false, 'chunks came before the time limit');
  assert.equal(kept.signal, 'SIGKILL', `still running after ${kept.stdout.length} chunks (exit code ${kept.code})`);
  assert.ok(kept.stdout.length >= 50, `${kept.stdout.length} chunks before the kill`);

  const stopping = await runChild(
    scenario,
    (Vantelo) => {
      const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
      let chunks = 0;
      mic.start(() => {
        if (++chunks === 10) mic.stop();
      });
    },
    { timeout: 10000 },
  );
  assert.equal(stopping.timedOut, false);
  assert.equal(stopping.code, 0, stopping.stderr);
  assert.ok(stopping.elapsed < 5, `exited after ${stopping.elapsed} s`);
});

test('a failed construction leaves other live objects untouched', async () => {
  const { value, stderr } = await runChild(scenario, async (Vantelo) => {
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
    await new Promise((resolve) => setTimeout(resolve, 300));
    mic.stop();
    const afterFailures = chunks;
    let idleChunks = 0;
    idle.start(() => idleChunks++);
    await new Promise((resolve) => setTimeout(resolve, 250));
    idle.stop();
    return { thrown, afterFailures, idleChunks };
  });
  assert.ok(value, stderr);
  assert.equal(value.thrown, 250);
  assert.ok(value.afterFailures >= 20, `${value.afterFailures} chunks`);
  assert.ok(value.idleChunks >= 1, 'an object made before the failures still starts');
});
