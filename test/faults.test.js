'use strict';
// What a capture does when the device or the JavaScript side misbehaves.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const { runChild } = require('./helpers/child');
const { useScenario, capture, until, busyUntil, checkDelivered, assertDelivered, drain } = require('./helpers/harness');
const { emulated } = require('./helpers/timing');

const BROKEN = 0;
const FLAKY = 1;
const MIC = 2;

const scenario = useScenario({
  devices: [{ name: 'broken', failAfterFrames: 9600 }, { name: 'flaky', xrunEveryPeriods: 5 }, { name: 'mic' }],
});

const { Vantelo } = require(path.resolve(__dirname, '..'));
const fast = { sampleRate: 48000, framesPerBuffer: 480 };

// Each case in a child of its own, so that it can show the process exiting by
// itself once the device has failed.
test('a device that fails ends its capture by itself, after every chunk captured before the fault', {
  concurrency: true,
}, async (t) => {
  const cases = [
    { name: 'defaults', options: {}, failAfterFrames: 8000 },
    {
      name: '48 kHz stereo float32, 480 frames',
      options: { sampleRate: 48000, channels: 2, format: 'float32', framesPerBuffer: 480 },
      failAfterFrames: 9600,
    },
    { name: '384 kHz, 64 frames', options: { sampleRate: 384000, framesPerBuffer: 64 }, failAfterFrames: 76800 },
  ];
  const lossScenario = vmic.scenario({
    devices: cases.map((c, i) => ({ name: `lost${i}`, failAfterFrames: c.failAfterFrames })),
  });
  t.after(() => lossScenario.cleanup());
  for (const [device, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const { value, error, code, signal, stderr } = await runChild(
        lossScenario,
        async (Vantelo, helperPath, options) => {
          const { checkDelivered } = require(helperPath);
          const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
          const mic = new Vantelo(options);
          // Runs one capture until it ends by itself; no stop().
          const run = () =>
            new Promise((resolve) => {
              const chunks = [];
              const infos = [];
              let closedAtChunk = 0;
              mic.start(
                (error, chunk, info) => {
                  if (!mic.isOpen()) closedAtChunk++;
                  chunks.push(chunk);
                  infos.push(info);
                },
                (error, totals) => {
                  const content = checkDelivered(chunks, infos, options);
                  resolve({
                    chunks: chunks.length,
                    closedAtChunk,
                    open: mic.isOpen(),
                    code: error?.code,
                    totals,
                    content: { ...content, gaps: content.gaps.length },
                  });
                },
              );
            });
          const first = await run();
          const cpu = process.cpuUsage();
          const wall = process.hrtime.bigint();
          await sleep(300);
          const cpuMs = (process.cpuUsage(cpu).user + process.cpuUsage(cpu).system) / 1000;
          const wallMs = Number(process.hrtime.bigint() - wall) / 1e6;
          // Nothing arrived after the end, the object starts again, and its
          // second capture ends the same way. Then nothing holds the process.
          const second = await run();
          return { first, second, cpuMs, wallMs };
        },
        { args: [require.resolve('./helpers/harness'), { ...c.options, device }] },
      );
      assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
      assert.equal(signal, null);
      assert.equal(code, 0, 'the process exited by itself');
      const stats = lossScenario.stats(`lost${device}`);
      assert.equal(stats.faults, 2);
      // On a busy machine the audio thread may fall a whole buffer behind at
      // 64 frames: the device then drops frames (a real overrun), which the
      // capture reports, exactly.
      const lost = value.first.totals.framesLost + value.second.totals.framesLost;
      assert.equal(lost, stats.framesDropped, 'every frame the device dropped was reported lost');
      for (const capture of [value.first, value.second]) {
        assert.equal(capture.closedAtChunk, 0, 'isOpen() stays true until the last chunk has been delivered');
        assert.equal(capture.open, false, 'and is false when the end is told');
        assert.equal(capture.code, 'ERR_VANTELO_DEVICE_STOPPED');
        // From the device's first frame on (a slow start's overrun reported as lost, too).
        assertDelivered(capture.content);
        // What the device still held unread when it failed is lost, as with
        // a real unplug: at most its buffer.
        assert.ok(capture.content.frames <= c.failAfterFrames);
        assert.ok(
          capture.content.frames >= c.failAfterFrames - stats.bufferSize - capture.totals.framesLost,
          `${capture.content.frames} frames`,
        );
      }
      assert.equal(
        value.first.content.frames + value.second.content.frames,
        stats.framesTransferred,
        'every frame read from the device was delivered',
      );
      // A dead capture that spun would use a core for the whole wait. Under
      // emulation the process's own CPU after a burst of JavaScript (V8's
      // background compilers, translated by qemu) is too large to tell a spin.
      if (!emulated)
        assert.ok(
          value.cpuMs < value.wallMs / 3,
          `${value.cpuMs.toFixed(1)} ms of CPU in ${value.wallMs.toFixed(0)} ms after the fault`,
        );
    });
  }
});

test("stop() racing the device's failure ends each capture once, with its chunks in order", async () => {
  const raceScenario = vmic.scenario({ devices: [{ name: 'brief', failAfterFrames: 2400 }] });
  try {
    const { value, error, code, stderr } = await runChild(
      raceScenario,
      async (Vantelo, helperPath) => {
        const { checkDelivered } = require(helperPath);
        const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 240 });
        const results = [];
        // The device fails 50 ms into each capture; stop() comes from 40 to
        // 60 ms, so that it lands before, during and after the failure.
        for (let i = 0; i < 40; i++) {
          const chunks = [];
          const infos = [];
          const ends = [];
          let chunksAfterEnd = 0;
          mic.start(
            (error, chunk, info) => {
              if (ends.length > 0) chunksAfterEnd++;
              chunks.push(chunk);
              infos.push(info);
            },
            (error, totals) => ends.push({ code: error?.code ?? null, totals }),
          );
          await new Promise((resolve) => setTimeout(resolve, 40 + (i % 21)));
          mic.stop();
          const open = mic.isOpen();
          await new Promise((resolve) => setTimeout(resolve, 20));
          const { missing, reportedLost, misplaced, errors, first } = checkDelivered(chunks, infos);
          results.push({
            chunks: chunks.length,
            open,
            missing,
            reportedLost,
            misplaced: misplaced.length,
            errors: errors.length,
            first,
            ends,
            chunksAfterEnd,
          });
        }
        return results;
      },
      { args: [require.resolve('./helpers/harness')] },
    );
    assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
    assert.equal(code, 0);
    assert.equal(value.length, 40);
    for (const r of value) {
      assert.equal(r.open, false);
      assert.equal(r.errors, 0);
      assert.ok(r.chunks <= 10, `${r.chunks} chunks`);
      // One end each, after its last chunk: stop()'s, or the device's when it came first.
      assert.equal(r.ends.length, 1, JSON.stringify(r.ends));
      assert.equal(r.chunksAfterEnd, 0);
      assert.ok([null, 'ERR_VANTELO_DEVICE_STOPPED'].includes(r.ends[0].code));
      assert.equal(r.ends[0].totals.frames, r.chunks * 240);
      // Gaps only where a busy machine let the device overrun, each reported.
      assert.equal(r.misplaced, 0);
      assert.equal(r.missing, r.reportedLost);
    }
    // An overrun in the moment before a stop() goes with the stop.
    const lost = value.reduce((sum, r) => sum + r.ends[0].totals.framesLost, 0);
    assert.ok(lost <= raceScenario.stats('brief').framesDropped);
  } finally {
    raceScenario.cleanup();
  }
});

test('stop() after the device failed, and a restart, work as before', async () => {
  const mic = new Vantelo({ ...fast, device: BROKEN });
  const chunks = [];
  const infos = [];
  mic.start((error, chunk, info) => {
    chunks.push(chunk);
    infos.push(info);
  });
  // The device fails after 9600 frames: the capture ends by itself.
  await until('the capture to end with the device', () => !mic.isOpen());
  assert.ok(chunks.length <= 9600 / 480, `${chunks.length} chunks before the failure`);
  assert.equal(scenario.stats('broken').faults, 1);
  mic.stop();
  assert.equal(mic.isOpen(), false);
  assertDelivered(checkDelivered(chunks, infos));

  // The same object can start again, on the same device or a working one.
  assert.ok((await capture(mic, { chunks: 5 })).length >= 5);
  assert.ok((await capture(new Vantelo({ ...fast, device: MIC }), { chunks: 5 })).length >= 5);
});

test('overruns drop frames but the capture goes on, always with a null first argument', async () => {
  const mic = new Vantelo({ ...fast, device: FLAKY });
  // Every fifth period overruns: 60 chunks span more than ten of them.
  const calls = await capture(mic, { chunks: 60 });
  const stats = scenario.stats('flaky');
  assert.ok(stats.overrunsInjected >= 3, `${stats.overrunsInjected} overruns`);
  assert.ok(calls.every(({ args }) => args[0] === null));
  const content = checkDelivered(
    calls.map(({ args }) => args[1]),
    calls.map(({ args }) => args[2]),
  );
  assertDelivered(content);
  assert.ok(content.gaps.length >= 1, 'the dropped frames show as gaps, each reported');
});

test('a JavaScript thread blocked for two seconds loses nothing to the wait', async () => {
  const mic = new Vantelo({ device: MIC });
  const chunks = [];
  const infos = [];
  const transferred = () => scenario.stats('mic')?.framesTransferred ?? 0;
  mic.start((error, chunk, info) => {
    chunks.push(chunk);
    infos.push(info);
  });
  await until('the first chunk', () => chunks.length > 0);
  const before = chunks.length;
  // Blocked while the device delivers two seconds of audio (20 periods).
  const target = transferred() + 20 * 1600;
  busyUntil('two seconds of audio from the device', () => transferred() >= target);
  await until('the chunks of the stall', () => chunks.length - before >= 20);
  mic.stop();
  await drain();
  // The audio thread does not wait for JavaScript: whatever it lost, the machine's load made it
  // lose, and it said so.
  const content = checkDelivered(chunks, infos);
  assertDelivered(content);
  assert.ok(content.missing <= scenario.stats('mic').framesDropped);
});

test('a callback that throws every time does not stop the capture or the process', async () => {
  const { value, code, signal, stderr } = await runChild(
    scenario,
    async (Vantelo, device, helperPath) => {
      const mic = new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 });
      const { until } = require(helperPath);
      let calls = 0;
      mic.start(() => {
        calls++;
        throw new Error('callback failure');
      });
      await until('15 calls, each throwing', () => calls >= 15);
      mic.stop();
      const atStop = calls;
      mic.start(() => calls++);
      await until('a call of the next capture', () => calls > atStop);
      mic.stop();
      return { atStop, total: calls };
    },
    { args: [MIC, require.resolve('./helpers/harness')] },
  );
  assert.equal(signal, null);
  assert.equal(code, 0, stderr);
  assert.ok(value.total > value.atStop, 'the object captured again afterwards');
});
