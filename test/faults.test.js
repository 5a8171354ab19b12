'use strict';
// What a capture does when the device or the JavaScript side misbehaves.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { runChild } = require('./helpers/child');
const { useScenario, capture, checkCounter, busyWait, sleep, drain } = require('./helpers/capture');

const BROKEN = 0;
const FLAKY = 1;
const MIC = 2;

const scenario = useScenario({
    devices: [
      { name: 'broken', failAfterFrames: 9600 },
      { name: 'flaky', xrunEveryPeriods: 5 },
      { name: 'mic' },
    ],
  });

const { Vantelo } = require(path.resolve(__dirname, '..'));
const fast = { sampleRate: 48000, framesPerBuffer: 480 };

test('an unplugged device ends the chunks; isOpen stays true, stop returns and the object starts again', async () => {
  const mic = new Vantelo({ ...fast, device: BROKEN });
  const chunks = [];
  mic.start((error, chunk) => chunks.push(chunk));
  await sleep(500); // the device fails after 200 ms
  assert.equal(mic.isOpen(), true, 'a capture that the device ended still counts as open until stop()');
  const delivered = chunks.length;
  await sleep(200);
  assert.equal(chunks.length, delivered, 'nothing arrives after the failure');
  assert.ok(delivered <= 9600 / 480, `${delivered} chunks before the failure`);
  assert.equal(scenario.stats('broken').faults, 1);
  mic.stop();
  assert.equal(mic.isOpen(), false);
  assert.deepEqual(checkCounter(chunks).gaps, []);

  // The same object can start again, on the same device or a working one.
  assert.ok((await capture(mic, { chunks: 5 })).length >= 5);
  assert.ok((await capture(new Vantelo({ ...fast, device: MIC }), { chunks: 5 })).length >= 5);
});

test('overruns drop frames but the capture goes on, always with a null first argument', async () => {
  const mic = new Vantelo({ ...fast, device: FLAKY });
  const calls = await capture(mic, { ms: 600 });
  const stats = scenario.stats('flaky');
  assert.ok(stats.overrunsInjected >= 3, `${stats.overrunsInjected} overruns`);
  assert.ok(calls.length >= 25, `${calls.length} chunks`);
  assert.ok(calls.every(({ args }) => args[0] === null));
  const content = checkCounter(calls.map(({ args }) => args[1]));
  assert.deepEqual(content.errors, []);
  assert.ok(content.gaps.length >= 1, 'the dropped frames show as gaps');
});

test('a JavaScript thread blocked for two seconds loses nothing', async () => {
  const mic = new Vantelo({ device: MIC });
  const chunks = [];
  mic.start((error, chunk) => chunks.push(chunk));
  await sleep(150);
  const before = chunks.length;
  busyWait(2000);
  await drain();
  const after = chunks.length;
  mic.stop();
  await drain();
  assert.ok(after - before >= 18, `${after - before} chunks arrived after the stall`);
  const content = checkCounter(chunks);
  assert.deepEqual(content.gaps, []);
  assert.equal(scenario.stats('mic').framesDropped, 0);
});

test('a callback that throws every time does not stop the capture or the process', async () => {
  const { value, code, signal, stderr } = await runChild(scenario, async (Vantelo, device) => {
    const mic = new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 });
    let calls = 0;
    mic.start(() => {
      calls++;
      throw new Error('callback failure');
    });
    await new Promise((resolve) => setTimeout(resolve, 300));
    mic.stop();
    const atStop = calls;
    mic.start(() => calls++);
    await new Promise((resolve) => setTimeout(resolve, 100));
    mic.stop();
    return { atStop, total: calls };
  }, { args: [MIC] });
  assert.equal(signal, null);
  assert.equal(code, 0, stderr);
  assert.ok(value.atStop >= 15, `${value.atStop} calls while throwing`);
  assert.ok(value.total > value.atStop, 'the object captured again afterwards');
});
