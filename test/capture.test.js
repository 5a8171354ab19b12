'use strict';
// start(), stop(), isOpen() and the chunks they deliver, on virtual microphones
// whose counter signal numbers every frame.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const {
  useScenario,
  capture,
  until,
  busyUntil,
  checkCounter,
  checkDelivered,
  assertDelivered,
  bytesPerFrame,
  sleep,
  drain,
} = require('./helpers/harness');
const { emulated, shortPeriods, deviceOverran } = require('./helpers/timing');

const SPEAKER = 0;
const MIC = 1;
const FAST = 2;

const scenario = useScenario({
  devices: [
    { name: 'speaker', outputOnly: true },
    { name: 'mic', signal: 'counter' },
    { name: 'fast', signal: 'counter', paced: false },
  ],
});

const { Vantelo } = require(path.resolve(__dirname, '..'));

describe('delivery', () => {
  const cases = [
    { title: 'the defaults: chunks of 1600 frames, 3200 bytes', options: {}, chunks: 15 },
    {
      title: '48 kHz stereo float32 with 480 frames: 3840-byte chunks of interleaved pairs',
      options: { sampleRate: 48000, channels: 2, framesPerBuffer: 480, format: 'float32' },
      chunks: 80,
    },
    { title: '32 channels of int16', options: { sampleRate: 48000, channels: 32, framesPerBuffer: 480 }, chunks: 50 },
    {
      title: '32 channels of float32',
      options: { sampleRate: 48000, channels: 32, framesPerBuffer: 480, format: 'float32' },
      chunks: 50,
    },
    { title: '64 frames per buffer', options: { sampleRate: 48000, framesPerBuffer: 64 }, chunks: 375 },
    { title: '65536 frames per buffer at 384 kHz', options: { sampleRate: 384000, framesPerBuffer: 65536 }, chunks: 3 },
    {
      title: '384 kHz with 64 frames, 6000 callbacks a second',
      options: { sampleRate: 384000, framesPerBuffer: 64 },
      chunks: 3600,
    },
  ];

  for (const { title, options, chunks } of cases) {
    test(title, { skip: shortPeriods(options) }, async (t) => {
      const settings = { sampleRate: 16000, channels: 1, framesPerBuffer: 1600, format: 'int16', ...options };
      const mic = new Vantelo({ ...options, device: MIC });
      const before = scenario.stats('mic');
      const calls = await capture(mic, { chunks });
      const stats = scenario.stats('mic');
      const chunkBytes = settings.framesPerBuffer * bytesPerFrame(settings);

      assert.ok(calls.length >= chunks, 'chunks arrived');
      for (const { self, args, at } of calls) {
        assert.equal(self, undefined, 'the callback runs with an undefined receiver');
        assert.equal(args.length, 3);
        assert.equal(args[0], null);
        assert.ok(Buffer.isBuffer(args[1]));
        assert.equal(args[1].length, chunkBytes, 'every chunk holds exactly framesPerBuffer frames');
        const info = args[2];
        assert.deepEqual(Object.keys(info), ['frame', 'time', 'overruns', 'framesLost']);
        assert.equal(typeof info.time, 'bigint');
        assert.ok(info.time <= at, 'a frame is captured before it is delivered');
      }
      assert.equal(new Set(calls.map(({ args }) => args[2])).size, calls.length, 'a fresh info object per chunk');
      // On a busy machine the audio thread may fall a buffer behind and the device overrun: what
      // it lost is reported with the next chunk.
      const content = checkDelivered(
        calls.map(({ args }) => args[1]),
        calls.map(({ args }) => args[2]),
        settings,
      );
      assertDelivered(content);
      assert.equal(content.frames, calls.length * settings.framesPerBuffer);
      assert.equal(stats.rate, settings.sampleRate);
      assert.equal(stats.channels, settings.channels);
      assert.equal(stats.formatName, settings.format);
      if (deviceOverran(t, before, stats)) return;
      assert.deepEqual(content.gaps, [], 'no frame lost, repeated or reordered across chunks');
      // Every frame the device handed over reached the callback, but for what
      // PortAudio had read and not yet handed on when the stop came: a thread
      // that wakes late (a busy machine) reads all the device holds, up to its
      // whole buffer, at once, then hands it on a chunk at a time.
      const transferred = stats.framesTransferred - (before?.framesTransferred ?? 0);
      assert.ok(
        transferred >= content.frames && transferred <= content.frames + stats.bufferSize + settings.framesPerBuffer,
        `the device delivered ${transferred} frames, the callback got ${content.frames}`,
      );
    });
  }

  test('the same bytes reach JavaScript as the device produced, at full speed', async () => {
    const mic = new Vantelo({ device: FAST, framesPerBuffer: 16384, channels: 3, format: 'float32' });
    const calls = await capture(mic, { chunks: 8 });
    const content = checkCounter(
      calls.map(({ args }) => args[1]),
      { format: 'float32', channels: 3 },
    );
    assert.deepEqual(content.errors, []);
    assert.deepEqual(content.gaps, []);
    assert.equal(content.frames, calls.length * 16384);
  });
});

describe('states', () => {
  test('isOpen is false before start, true while capturing and false after stop', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    assert.equal(mic.isOpen(), false);
    assert.equal(
      mic.start(() => {}),
      undefined,
    );
    assert.equal(mic.isOpen(), true);
    await sleep(50);
    assert.equal(mic.isOpen(), true);
    assert.equal(mic.stop(), undefined);
    assert.equal(mic.isOpen(), false);
  });

  test('stop on a never-started object, and twice in a row, does nothing and returns undefined', async () => {
    const idle = new Vantelo({ device: MIC });
    assert.equal(idle.stop(), undefined);
    assert.equal(idle.stop('extra', 'arguments'), undefined);
    assert.equal(idle.isOpen(), false);

    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    await capture(mic, { chunks: 2 });
    assert.equal(mic.stop(), undefined);
    assert.equal(mic.stop(), undefined);
    assert.equal(mic.isOpen(), false);
  });

  test('a capture restarts after stop with a fresh stream', async () => {
    const options = { sampleRate: 48000, framesPerBuffer: 480 };
    const mic = new Vantelo({ ...options, device: MIC });
    for (let round = 0; round < 3; round++) {
      const calls = await capture(mic, { chunks: 5 });
      const content = checkDelivered(
        calls.map(({ args }) => args[1]),
        calls.map(({ args }) => args[2]),
      );
      // Each round's stream numbers its frames from its own start.
      assertDelivered(content, `round ${round}:`);
      assert.equal(mic.isOpen(), false);
    }
    assert.equal(scenario.stats('mic').opens >= 3, true);
  });

  test('a second start while capturing raises the running error and leaves the capture undisturbed', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    const chunks = [];
    const infos = [];
    mic.start((error, chunk, info) => {
      chunks.push(chunk);
      infos.push(info);
    });
    const running = { name: 'Error', message: 'Vantelo is already running. Call stop() first.' };
    for (const args of [[() => assert.fail('second callback called')], [], ['not a function']]) {
      assert.throws(
        () => mic.start(...args),
        (error) => error.constructor === Error && error.message === running.message,
      );
      assert.equal(mic.isOpen(), true);
    }
    await until('15 chunks after the refused starts', () => chunks.length >= 15);
    mic.stop();
    await drain();
    assertDelivered(checkDelivered(chunks, infos));
  });
});

describe('stopping', () => {
  test('chunks queued before stop reach the callback of the start that made them, in order, even when a new start follows at once', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    const first = [];
    const second = [];
    const transferred = () => scenario.stats('mic')?.framesTransferred ?? 0;
    const infos = { first: [], second: [] };
    mic.start((error, chunk, info) => {
      first.push(chunk);
      infos.first.push(info);
    });
    await until('the first chunk', () => first.length > 0);
    const before = first.length;
    // The JavaScript thread busy while the device delivers 31 more periods:
    // their chunks queue up, but for the one the stop may cut short.
    const target = transferred() + 31 * 480;
    busyUntil('30 periods from the device', () => transferred() >= target);
    mic.stop();
    assert.equal(first.length, before, 'nothing is delivered inside stop()');
    mic.start((error, chunk, info) => {
      second.push(chunk);
      infos.second.push(info);
    });
    await until('10 chunks of the second capture', () => second.length >= 10);
    mic.stop();
    await drain();

    assert.ok(first.length - before >= 30, `${first.length - before} queued chunks delivered after stop`);
    assertDelivered(checkDelivered(first, infos.first), 'the first capture:');
    assertDelivered(checkDelivered(second, infos.second), 'the second capture:');
  });

  test('after stop returns, the device produces nothing more', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    const chunks = [];
    mic.start((error, chunk) => chunks.push(chunk));
    await sleep(200);
    mic.stop();
    const produced = scenario.stats('mic').framesProduced;
    await drain();
    const delivered = chunks.length;
    await sleep(300);
    assert.equal(chunks.length, delivered, 'no chunk after the queue drained');
    assert.equal(scenario.stats('mic').framesProduced, produced, 'the device stopped producing');
    assert.equal(scenario.stats('mic').stateName, 'closed');
  });
});

describe('devices', () => {
  test('a capture uses the default input device when device is negative', async () => {
    for (const device of [-1, -7, -(2 ** 31)]) {
      const before = scenario.stats('mic').opens;
      const calls = await capture(new Vantelo({ device, sampleRate: 48000, framesPerBuffer: 480 }), { chunks: 2 });
      // Chunks queued before the stop still come (several, on a slow machine).
      assert.ok(calls.length >= 2, `${calls.length} chunks`);
      assert.ok(scenario.stats('mic').opens > before, `device ${device} opened the first input device`);
    }
  });

  test('every listed device passes the device checks of start', async () => {
    const listed = Vantelo.devices();
    assert.deepEqual(
      listed.map((device) => device.name),
      ['mic', 'fast'],
    );
    for (const { index } of listed) {
      const calls = await capture(new Vantelo({ device: index, framesPerBuffer: 4096 }), { chunks: 1 });
      assert.ok(calls.length >= 1);
    }
  });

  test('devices() during a capture leaves it undisturbed', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    const chunks = [];
    const infos = [];
    mic.start((error, chunk, info) => {
      chunks.push(chunk);
      infos.push(info);
    });
    let listings = 0;
    await until('15 chunks while listing', () => {
      assert.equal(Vantelo.devices().length, 2);
      listings++;
      return listings >= 5 && chunks.length >= 15;
    });
    mic.stop();
    await drain();
    // PortAudio is still initialised for the object: it can capture again.
    assert.ok((await capture(mic, { chunks: 2 })).length >= 2);
    assertDelivered(checkDelivered(chunks, infos));
  });

  test('two objects capture from two devices at once', async () => {
    // Emulated, beside the unpaced device's flood on a busy machine, an audio
    // thread with 10 ms periods is not always scheduled before the device's
    // buffer overruns; 100 ms periods leave it the time.
    const framesPerBuffer = emulated ? 4800 : 480;
    const paced = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer });
    const fast = new Vantelo({ device: FAST, framesPerBuffer: 8192 });
    const [a, b] = await Promise.all([capture(paced, { chunks: 25 }), capture(fast, { chunks: 6 })]);
    assertDelivered(
      checkDelivered(
        a.map(({ args }) => args[1]),
        a.map(({ args }) => args[2]),
      ),
    );
    assert.deepEqual(checkCounter(b.map(({ args }) => args[1])).gaps, []);
  });
});

test('the speaker is not a capture device', () => {
  assert.throws(
    () => new Vantelo({ device: SPEAKER }).start(() => {}),
    (error) => error.constructor === Error && error.message === 'Selected device is not a valid input device.',
  );
});
