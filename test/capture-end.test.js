'use strict';
// start(callback, onEnd): each capture's end, told once, after its last chunk,
// with the capture's totals: null after stop(), the device's error when it
// stopped delivering. The cases that need a process of their own (collection,
// workers, process.exit(), an end callback that throws) run as roles of this
// file in a child.
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const { childRoles } = require('./helpers/child');

const MIC = 0;
const BROKEN = 1;
const STUCK = 2;
const NO_START = 3;
const DEVICES = [
  { name: 'mic' },
  { name: 'broken', failAfterFrames: 4800 },
  { name: 'stuck', xrunEveryPeriods: 3, failPrepareAfterXrun: true },
  { name: 'nostart', failStart: true },
];
const fast = { sampleRate: 48000, framesPerBuffer: 480 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const turns = async (count = 5) => {
  for (let i = 0; i < count; i++) await new Promise((resolve) => setImmediate(resolve));
};

// One capture, recorded: every chunk and every end call in order, with what isOpen() said then.
// `stopAfter` chunks, stop() is called; without it the capture runs until it ends by itself.
function record(mic, { stopAfter = Infinity, onEnd } = {}) {
  const events = [];
  let resolveEnd;
  const ended = new Promise((resolve) => {
    resolveEnd = resolve;
  });
  mic.start(
    (error, chunk, info) => {
      events.push({ type: 'chunk', frames: chunk.length / 2, info });
      if (events.length === stopAfter) mic.stop();
    },
    function end(...args) {
      events.push({ type: 'end', args, self: this, open: mic.isOpen() });
      onEnd?.(...args);
      resolveEnd();
    },
  );
  return { events, ended };
}

const roles = {
  // An unreferenced object whose device fails, with collections forced all along: its end comes
  // once, and then the object is collected.
  async collected(Vantelo, device) {
    let ends = 0;
    let chunks = 0;
    let ref = null;
    const ended = new Promise((resolve) => {
      const start = () => {
        const mic = new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 });
        ref = new WeakRef(mic);
        mic.start(
          () => chunks++,
          (error) => {
            ends++;
            resolve(error?.code ?? null);
          },
        );
      };
      start();
    });
    const collector = setInterval(() => globalThis.gc(), 5);
    const code = await ended;
    await new Promise((resolve) => setTimeout(resolve, 100));
    clearInterval(collector);
    for (let i = 0; i < 5 && ref.deref() !== undefined; i++) {
      globalThis.gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return { ends, chunks, code, collected: ref.deref() === undefined };
  },

  // Workers terminated mid-capture and right after stop() (the end still queued, or just told),
  // and one whose device fails: none tells its end twice, or after its termination.
  async workers(Vantelo, devices, addon) {
    const { Worker } = require('node:worker_threads');
    const source = (mode) => `
      const { parentPort } = require('node:worker_threads');
      const { Vantelo } = require(${JSON.stringify(addon)});
      const device = ${mode === 'end' ? devices.broken : devices.mic};
      const mic = new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 });
      let chunks = 0;
      mic.start(
        () => {
          if (++chunks === 3) {
            ${mode === 'stop' ? 'mic.stop();' : ''}
            parentPort.postMessage('chunks');
          }
        },
        (error) => parentPort.postMessage({ end: error === null ? null : error.code }),
      );`;
    const results = [];
    for (const mode of ['terminate', 'stop', 'stop', 'end']) {
      const worker = new Worker(source(mode), { eval: true });
      const messages = [];
      worker.on('message', (message) => messages.push(message));
      await new Promise((resolve) => worker.once('message', resolve));
      if (mode === 'end') await new Promise((resolve) => worker.once('message', resolve));
      await worker.terminate();
      // Anything posted before the termination has arrived by now.
      await new Promise((resolve) => setTimeout(resolve, 50));
      results.push({ mode, ends: messages.filter((message) => message !== 'chunks') });
    }
    return results;
  },

  // process.exit() from the chunk callback or from the end callback.
  async exits(Vantelo, device, where) {
    const mic = new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 });
    let chunks = 0;
    mic.start(
      () => {
        chunks++;
        if (where === 'chunk' && chunks === 3) process.exit(5);
        if (where === 'end' && chunks === 3) mic.stop();
      },
      () => process.exit(6),
    );
    await new Promise((resolve) => setTimeout(resolve, 5000));
  },

  // An end callback that throws: the exception is the process's, as any callback's, and the
  // object is idle and starts again.
  async throws(Vantelo, device) {
    const mic = new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 });
    const caught = new Promise((resolve) => process.once('uncaughtException', resolve));
    let chunks = 0;
    mic.start(
      () => {
        if (++chunks === 2) mic.stop();
      },
      () => {
        throw new Error('end failure');
      },
    );
    const error = await caught;
    const open = mic.isOpen();
    const again = await new Promise((resolve) => {
      mic.start(
        () => mic.stop(),
        (endError) => resolve(endError),
      );
    });
    return { message: error.message, open, again };
  },
};

const child = childRoles(__filename, roles);

if (!child.isChild) {
  const scenario = vmic.scenario({ devices: DEVICES });
  Object.assign(process.env, scenario.env);
  const { Vantelo } = require(path.resolve(__dirname, '..'));
  const root = path.resolve(__dirname, '..');
  vmic.build();

  describe('the end of a capture', { concurrency: true }, () => {
    test('after stop(): onEnd(null, totals) once, after the last chunk', async () => {
      const mic = new Vantelo({ ...fast, device: MIC });
      const { events, ended } = record(mic, { stopAfter: 10 });
      await ended;
      await sleep(100);
      const ends = events.filter((event) => event.type === 'end');
      assert.equal(ends.length, 1);
      assert.equal(events.at(-1).type, 'end', 'no chunk after the end');
      const [end] = ends;
      assert.equal(end.args.length, 2);
      assert.equal(end.args[0], null);
      assert.equal(end.self, undefined);
      assert.equal(end.open, false);
      const chunks = events.filter((event) => event.type === 'chunk');
      const totals = end.args[1];
      assert.deepEqual(Object.keys(totals), ['frames', 'framesLost', 'overruns', 'inputOverflows']);
      assert.equal(totals.frames, chunks.length * 480);
      // A busy machine may make the device overrun: what the chunks reported, the totals count.
      assert.ok(totals.framesLost >= chunks.reduce((sum, { info }) => sum + info.framesLost, 0));
    });

    test('the device stops: onEnd(error) with its code and PortAudio’s error, after every chunk', async () => {
      const mic = new Vantelo({ ...fast, device: BROKEN });
      const { events, ended } = record(mic);
      await ended;
      await sleep(100);
      const chunks = events.length - 1;
      assert.deepEqual(
        events.map((event) => event.type),
        [...Array(chunks).fill('chunk'), 'end'],
      );
      const [error, totals] = events.at(-1).args;
      assert.equal(error.constructor, Error);
      assert.equal(error.message, 'the device stopped delivering audio');
      assert.deepEqual(
        { ...error },
        { code: 'ERR_VANTELO_DEVICE_STOPPED', portaudioError: -9985, portaudioErrorText: 'Device unavailable' },
      );
      assert.equal(events.at(-1).open, false, 'the capture is over when it tells its end');
      // The device fails after 4800 frames; what it held unread then is lost, as with an unplug.
      assert.equal(totals.frames, chunks * 480);
      assert.ok(totals.frames + totals.framesLost <= 4800, JSON.stringify(totals));
    });

    test('an overrun the device cannot recover from: lost after the last chunk, told in the totals', async () => {
      const mic = new Vantelo({ ...fast, device: STUCK });
      const { events, ended } = record(mic);
      await ended;
      const [error, totals] = events.at(-1).args;
      assert.deepEqual([error.portaudioError, error.portaudioErrorText], [-9999, 'Unanticipated host error']);
      // Two periods arrive and the third overruns; the prepare after it fails. On a busy machine a
      // real overrun may come first: either way, every frame produced was delivered or lost.
      const stats = scenario.stats('stuck');
      assert.equal(totals.frames, 480 * events.filter((event) => event.type === 'chunk').length);
      assert.equal(totals.frames + totals.framesLost, 1440);
      assert.equal(totals.framesLost, stats.framesDropped);
      assert.equal(totals.overruns, stats.overrunsInjected + stats.overrunsReal);
    });

    test('a second argument that is not a function starts nothing; undefined is none', async () => {
      const mic = new Vantelo({ ...fast, device: MIC });
      for (const bad of [null, 0, 'onEnd', {}, [], Symbol('onEnd')]) {
        const opens = scenario.stats('mic').opens;
        assert.throws(
          () => mic.start(() => {}, bad),
          (error) =>
            error.constructor === TypeError &&
            error.message === 'start(callback, onEnd): onEnd must be a function' &&
            !Object.hasOwn(error, 'code'),
        );
        assert.equal(mic.isOpen(), false);
        assert.equal(scenario.stats('mic').opens, opens, 'the device was not opened');
      }
      mic.start(() => {}, undefined);
      assert.equal(mic.isOpen(), true);
      mic.stop();
    });

    test('a start that throws has no end', async () => {
      const mic = new Vantelo({ ...fast, device: NO_START });
      let ends = 0;
      assert.throws(
        () =>
          mic.start(
            () => {},
            () => ends++,
          ),
        { message: 'Failed to start audio stream: Unanticipated host error' },
      );
      await sleep(100);
      await turns();
      assert.equal(ends, 0);
    });

    test('a capture started from the end callback runs and ends on its own, after the first', async () => {
      const mic = new Vantelo({ ...fast, device: MIC });
      let second;
      const first = record(mic, {
        stopAfter: 5,
        onEnd: () => {
          second = record(mic, { stopAfter: 5 });
        },
      });
      await first.ended;
      assert.equal(mic.isOpen(), true);
      await second.ended;
      for (const { events } of [first, second]) {
        assert.deepEqual(
          events.map((event) => event.type),
          [...Array(events.length - 1).fill('chunk'), 'end'],
        );
        assert.equal(events[0].info.frame, 0, 'each capture counts its own frames');
      }
      assert.equal(mic.isOpen(), false);
    });
  });

  describe('the end, against the object’s and the process’s life', { concurrency: true }, () => {
    test('an unreferenced object, collected all along: its end comes once, then it is collected', async () => {
      const { value, stderr } = await child.run(scenario, 'collected', {
        args: [BROKEN],
        execArgv: ['--expose-gc'],
      });
      assert.ok(value, stderr);
      assert.ok(value.chunks > 0);
      assert.deepEqual(
        { ...value, chunks: 0 },
        { ends: 1, chunks: 0, code: 'ERR_VANTELO_DEVICE_STOPPED', collected: true },
      );
    });

    test('terminated workers tell no end; a worker whose capture ends tells it once', async () => {
      const { value, code, signal, stderr } = await child.run(scenario, 'workers', {
        args: [{ mic: MIC, broken: BROKEN }, root],
      });
      assert.equal(signal, null);
      assert.equal(code, 0, stderr);
      assert.deepEqual(
        value.map(({ mode }) => mode),
        ['terminate', 'stop', 'stop', 'end'],
      );
      const [terminated, ...stopped] = value;
      assert.deepEqual(terminated.ends, []);
      // A stop() just before the termination may have been told in time, once, or not at all.
      for (const { ends } of stopped.slice(0, 2))
        assert.ok(ends.length === 0 || (ends.length === 1 && ends[0].end === null));
      assert.deepEqual(value.at(-1).ends, [{ end: 'ERR_VANTELO_DEVICE_STOPPED' }]);
    });

    for (const [where, status] of [
      ['chunk', 5],
      ['end', 6],
    ]) {
      test(`process.exit() from the ${where} callback exits cleanly`, async () => {
        const { code, signal, stderr } = await child.run(scenario, 'exits', { args: [MIC, where] });
        assert.equal(signal, null);
        assert.equal(code, status);
        assert.equal(stderr, '');
      });
    }

    test('an end callback that throws: the exception is the process’s; the object starts again', async () => {
      const { value, stderr } = await child.run(scenario, 'throws', {
        args: [MIC],
        execArgv: ['--force-node-api-uncaught-exceptions-policy=true'],
      });
      assert.deepEqual(value, { message: 'end failure', open: false, again: null }, stderr);
    });
  });

  after(() => scenario.cleanup());
}
