'use strict';
// Audio the device loses is reported, never silent: the chunk after an overrun
// says how many frames went, its `frame` names its own first frame, the end
// callback's totals count every overrun (one after the last chunk too), and
// the stream and the command line pass it on. The virtual microphone's
// overruns pin the counts exactly: injected ones (xrun_every_periods), and a
// real one, of a capture stopped for longer than its buffer.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');

const vmic = require('./helpers/vmic');
const { childRoles } = require('./helpers/child');
const { checkDelivered, assertDelivered, checkCounter } = require('./helpers/harness');

// One device per test, so that each test's counts are its own.
const FLAKY = 0;
const FLAKY_RW = 1;
const FLAKY_FAST = 2;
const MIC = 3;
const CLOCK = 4;
const FLAKY_STREAM = 5;
const DEVICES = [
  { name: 'flaky', xrunEveryPeriods: 5 },
  { name: 'flakyrw', xrunEveryPeriods: 5, mmap: false },
  { name: 'flakyfast', xrunEveryPeriods: 5, paced: false },
  { name: 'mic' },
  { name: 'clock', signal: 'timestamp' },
  { name: 'flakystream', xrunEveryPeriods: 5 },
  { name: 'flakycli', xrunEveryPeriods: 5 },
];
const root = path.resolve(__dirname, '..');

// Captures until `stopAfter` chunks; resolves with every chunk, its info and the
// end callback's arguments.
function captureAll(mic, { stopAfter = Infinity, onChunk } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    const infos = [];
    const arrivals = [];
    mic.start(
      (error, chunk, info) => {
        chunks.push(chunk);
        infos.push(info);
        arrivals.push(process.hrtime.bigint());
        onChunk?.(chunks.length);
        if (chunks.length === stopAfter) mic.stop();
      },
      (error, totals) => {
        resolve({ chunks, infos, arrivals, error, totals });
      },
    );
  });
}

const roles = {
  // A capture whose whole process is stopped (SIGSTOP by the parent, once it says 'capturing')
  // for longer than the device's buffer: the device overruns for real.
  async stalled(Vantelo, device, helpers) {
    const { checkDelivered } = require(helpers);
    const mic = new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 });
    let said = false;
    const result = await new Promise((resolve) => {
      const chunks = [];
      const infos = [];
      mic.start(
        (error, chunk, info) => {
          chunks.push(chunk);
          infos.push(info);
          if (!said) {
            said = true;
            process.stdout.write('capturing\n');
          }
          if (chunks.length === 80) mic.stop();
        },
        (error, totals) => resolve({ chunks, infos, totals }),
      );
    });
    const content = checkDelivered(result.chunks, result.infos);
    const lossAt = result.infos.findIndex((info) => info.framesLost > 0);
    const gapNs = lossAt > 0 ? Number(result.infos[lossAt].time - result.infos[lossAt - 1].time) - 10e6 : null;
    return { content: { ...content, gaps: content.gaps.length }, totals: result.totals, gapNs, lossAt };
  },
};

const child = childRoles(__filename, roles);

if (!child.isChild) {
  const { after } = require('node:test');
  vmic.build();
  const scenario = vmic.scenario({ devices: DEVICES });
  Object.assign(process.env, scenario.env);
  after(() => scenario.cleanup());
  const { Vantelo } = require(root);
  const { MicrophoneStream } = require('../lib/stream');

  describe('the class', { concurrency: true }, () => {
    const injected = [
      { title: 'paced, mmap', device: FLAKY, name: 'flaky', stopAfter: 60 },
      // Without mmap access, PortAudio used to prepare the device after an overrun and never start
      // it again (patches/portaudio/0041).
      { title: 'paced, read/write access', device: FLAKY_RW, name: 'flakyrw', stopAfter: 60 },
      { title: 'unpaced', device: FLAKY_FAST, name: 'flakyfast', stopAfter: 60 },
    ];
    for (const c of injected) {
      test(`injected overruns, ${c.title}: each reported with the chunk after it, exactly`, async () => {
        const mic = new Vantelo({ device: c.device, sampleRate: 48000, framesPerBuffer: 480 });
        const { chunks, infos, error, totals } = await captureAll(mic, c);
        assert.equal(error, null);
        const stats = scenario.stats(c.name);
        assert.ok(stats.overrunsInjected >= 5, `${stats.overrunsInjected} overruns`);
        const content = checkDelivered(chunks, infos);
        assertDelivered(content);
        assert.ok(content.missing > 0, 'frames were lost, and said so');
        // Every frame the device dropped: each with the chunk after its overrun, one after the last
        // chunk in the totals. But an overrun in the moment before stop() (the audio thread is
        // cancelled before it sees it) goes with the stop, as the partial period at a stop does.
        const unseen = stats.overrunsInjected + stats.overrunsReal - totals.overruns;
        assert.ok(unseen === 0 || unseen === 1, `${unseen} overruns not seen`);
        if (unseen === 0) assert.equal(totals.framesLost, stats.framesDropped);
        else assert.ok(totals.framesLost < stats.framesDropped);
        assert.equal(totals.frames, chunks.length * 480);
        const flagged = infos.filter((info) => info.overruns > 0);
        assert.equal(totals.inputOverflows, flagged.length, 'PortAudio flags the callback after each overrun');
        assert.ok(
          infos.every((info) => info.overruns > 0 === info.framesLost > 0),
          'frames lost only with an overrun',
        );
      });
    }

    test('a real overrun, of a process stopped for longer than its buffer, is reported exactly', async () => {
      const running = child.run(scenario, 'stalled', { args: [MIC, require.resolve('./helpers/harness')] });
      await new Promise((resolve) =>
        running.child.stdout.on('data', (data) => String(data).includes('capturing') && resolve()),
      );
      process.kill(running.child.pid, 'SIGSTOP');
      await new Promise((resolve) => setTimeout(resolve, 300));
      process.kill(running.child.pid, 'SIGCONT');
      const { value, stderr } = await running;
      assert.ok(value, stderr);
      const stats = scenario.stats('mic');
      assert.ok(stats.overrunsReal >= 1, `${stats.overrunsReal} real overruns`);
      assertDelivered(value.content);
      assert.equal(value.totals.framesLost, stats.framesDropped);
      assert.equal(value.totals.overruns, stats.overrunsReal + stats.overrunsInjected);
      assert.ok(value.totals.framesLost > stats.bufferSize - stats.periodSize, `${value.totals.framesLost} lost`);
      // The capture time shows the stop too, which the device's frame numbers skip: at least the
      // 300 ms, less the one period a capture time may be late by.
      assert.ok(value.gapNs >= 290e6, `a gap of ${value.gapNs / 1e6} ms`);
    });

    test('capture times: on the clock of process.hrtime.bigint(), of each chunk’s first frame', async () => {
      const mic = new Vantelo({ device: CLOCK, sampleRate: 48000, framesPerBuffer: 480 });
      const { chunks, infos, arrivals } = await captureAll(mic, { stopAfter: 50 });
      const stats = scenario.stats('clock');
      assert.equal(stats.periodSize, 480, 'one period a chunk');
      const periodNs = (480 / 48000) * 1e9;
      chunks.forEach((chunk, i) => {
        // Each period starts with the moment it became available: its last frame's.
        const available = vmic.readTimestampHeader(chunk).ns;
        const firstFrame = available - BigInt(periodNs);
        assert.ok(infos[i].time >= firstFrame - 1000n, `chunk ${i}: ${infos[i].time - firstFrame} ns early`);
        assert.ok(infos[i].time < arrivals[i], `chunk ${i}: captured after its delivery`);
      });
    });
  });

  describe('the stream and the command line', { concurrency: true }, () => {
    test("the stream: 'overrun' events, apart from 'overflow', with totals, and every frame read or lost", async () => {
      const stream = new MicrophoneStream({ device: FLAKY_STREAM, sampleRate: 48000, framesPerBuffer: 480 });
      const overruns = [];
      const overflows = [];
      stream.on('overrun', (info) => overruns.push(info));
      stream.on('overflow', (info) => overflows.push(info));
      // 60 chunks span more than ten of the device's overruns (one every fifth period).
      const chunks = [];
      for await (const chunk of stream) {
        chunks.push(chunk);
        if (chunks.length === 60) stream.stop();
      }
      const stats = scenario.stats('flakystream');
      const content = checkCounter(chunks);
      assert.deepEqual(content.errors, []);
      const missing = content.gaps.reduce((sum, gap) => sum + gap.missing, 0);
      assert.equal(stream.framesLost, stats.framesDropped);
      assert.equal(stream.overruns, stats.overrunsInjected + stats.overrunsReal);
      assert.ok(missing > 0 && missing <= stream.framesLost, `${missing} missing, ${stream.framesLost} lost`);
      assert.deepEqual(overflows, []);
      assert.ok(overruns.length >= 1);
      assert.deepEqual(overruns.at(-1), {
        overruns: overruns.at(-1).overruns,
        framesLost: overruns.at(-1).framesLost,
        totalOverruns: stream.overruns,
        totalFramesLost: stream.framesLost,
      });
      assert.equal(
        overruns.reduce((sum, info) => sum + info.framesLost, 0),
        stream.framesLost,
      );
      assert.equal(stream.framesDropped, 0);
    });

    test('vantelo record: "overrun!!! (at least N ms long)" as arecord says it, and the summary', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-overruns-'));
      try {
        const wav = path.join(dir, 'take.wav');
        const cli = path.join(root, 'bin', 'vantelo.js');
        const { code, stderr } = await scenario.run(cli, [
          'record',
          wav,
          '-D',
          'flakycli',
          '-r',
          '16000',
          '--frames',
          '1600',
          '-d',
          '2',
        ]);
        assert.equal(code, 0, stderr);
        const stats = scenario.stats('flakycli');
        const lines = stderr.trimEnd().split('\n');
        const warnings = lines.filter((line) => line.startsWith('overrun!!!'));
        assert.ok(warnings.length >= 2, stderr);
        for (const line of warnings) assert.match(line, /^overrun!!! \(at least \d+\.\d{3} ms long\)$/);
        const warnedMs = warnings.reduce((sum, line) => sum + Number(/least ([\d.]+) ms/.exec(line)[1]), 0);
        const summary = lines.at(-1);
        const [, overruns, lost] = / (\d+) overruns \((\d+) frames lost\), 0 frames dropped$/.exec(summary) ?? [];
        assert.ok(overruns !== undefined, summary);
        // The recording stops at 2 s of audio; the overruns told are those before it.
        assert.ok(Number(overruns) >= warnings.length && Number(overruns) <= stats.overrunsInjected, summary);
        assert.ok(Number(lost) <= stats.framesDropped, summary);
        assert.ok(Math.abs(warnedMs - (Number(lost) / 16000) * 1000) < 1, `${warnedMs} ms warned, ${lost} frames lost`);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  });
}
