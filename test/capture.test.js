'use strict';
// start(), stop(), isOpen() and the chunks they deliver, on virtual microphones
// whose counter signal numbers every frame.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const {
  useScenario,
  capture,
  checkCounter,
  checkDelivered,
  assertDelivered,
  bytesPerFrame,
  busyWait,
  sleep,
  drain,
} = require('./helpers/harness');
const { emulated, underEmulation } = require('./helpers/emulation');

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
    { title: 'the defaults: 3200-byte chunks, ten a second', options: {}, ms: 1500 },
    {
      title: '48 kHz stereo float32 with 480 frames: 3840-byte chunks of interleaved pairs',
      options: { sampleRate: 48000, channels: 2, framesPerBuffer: 480, format: 'float32' },
      ms: 800,
    },
    { title: '32 channels of int16', options: { sampleRate: 48000, channels: 32, framesPerBuffer: 480 }, ms: 500 },
    {
      title: '32 channels of float32',
      options: { sampleRate: 48000, channels: 32, framesPerBuffer: 480, format: 'float32' },
      ms: 500,
    },
    { title: '64 frames per buffer', options: { sampleRate: 48000, framesPerBuffer: 64 }, ms: 500 },
    { title: '65536 frames per buffer at 384 kHz', options: { sampleRate: 384000, framesPerBuffer: 65536 }, chunks: 3 },
    {
      title: '384 kHz with 64 frames, 6000 callbacks a second',
      options: { sampleRate: 384000, framesPerBuffer: 64 },
      ms: 600,
      skip: underEmulation(
        '6000 periods a second of 0.17 ms: the emulated audio thread (about ten times slower) ' +
          'misses some whenever the machine is busy, and the device really overruns',
      ),
    },
  ];

  for (const { title, options, ms, chunks, skip = false } of cases) {
    test(title, { skip }, async () => {
      const settings = { sampleRate: 16000, channels: 1, framesPerBuffer: 1600, format: 'int16', ...options };
      const mic = new Vantelo({ ...options, device: MIC });
      const calls = await capture(mic, { ms, chunks });
      const chunkBytes = settings.framesPerBuffer * bytesPerFrame(settings);

      assert.ok(calls.length > 0, 'chunks arrived');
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

      const stats = scenario.stats('mic');
      assert.equal(stats.rate, settings.sampleRate);
      assert.equal(stats.channels, settings.channels);
      assert.equal(stats.formatName, settings.format);

      if (ms !== undefined) {
        // Paced: about one chunk per framesPerBuffer / sampleRate seconds.
        const expected = (ms / 1000) * (settings.sampleRate / settings.framesPerBuffer);
        assert.ok(
          calls.length >= expected * 0.6 && calls.length <= expected * 1.2,
          `${calls.length} chunks, expected about ${expected}`,
        );
      }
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
      const content = checkCounter(calls.map(({ args }) => args[1]));
      assert.deepEqual(content.gaps, [], `round ${round}`);
      assert.equal(mic.isOpen(), false);
    }
    assert.equal(scenario.stats('mic').opens >= 3, true);
  });

  test('a second start while capturing raises the running error and leaves the capture undisturbed', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    const chunks = [];
    mic.start((error, chunk) => chunks.push(chunk));
    const running = { name: 'Error', message: 'Vantelo is already running. Call stop() first.' };
    for (const args of [[() => assert.fail('second callback called')], [], ['not a function']]) {
      assert.throws(
        () => mic.start(...args),
        (error) => error.constructor === Error && error.message === running.message,
      );
      assert.equal(mic.isOpen(), true);
    }
    await sleep(300);
    mic.stop();
    await drain();
    const content = checkCounter(chunks);
    assert.ok(chunks.length >= 15, `${chunks.length} chunks`);
    assert.deepEqual(content.gaps, []);
  });
});

describe('stopping', () => {
  test('chunks queued before stop reach the callback of the start that made them, in order, even when a new start follows at once', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    const first = [];
    const second = [];
    mic.start((error, chunk) => first.push(chunk));
    await sleep(50);
    const before = first.length;
    busyWait(400); // about 40 chunks queue up meanwhile
    mic.stop();
    assert.equal(first.length, before, 'nothing is delivered inside stop()');
    mic.start((error, chunk) => second.push(chunk));
    await sleep(200);
    mic.stop();
    await drain();

    assert.ok(first.length - before >= 30, `${first.length - before} queued chunks delivered after stop`);
    assert.deepEqual(checkCounter(first).gaps, [], 'the first capture is whole and in order');
    assert.ok(second.length >= 10);
    assert.deepEqual(checkCounter(second).gaps, [], 'the second capture is whole and in order');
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
    mic.start((error, chunk) => chunks.push(chunk));
    for (let i = 0; i < 5; i++) {
      assert.equal(Vantelo.devices().length, 2);
      await sleep(40);
    }
    mic.stop();
    await drain();
    assert.ok(chunks.length >= 15);
    assert.deepEqual(checkCounter(chunks).gaps, []);
    // PortAudio is still initialised for the object: it can capture again.
    assert.ok((await capture(mic, { chunks: 2 })).length >= 2);
  });

  test('two objects capture from two devices at once', async () => {
    // Emulated, beside the unpaced device's flood on a busy machine, an audio
    // thread with 10 ms periods is not always scheduled before the device's
    // buffer overruns; 100 ms periods leave it the time.
    const periods = emulated ? { framesPerBuffer: 4800, ms: 3000 } : { framesPerBuffer: 480, ms: 400 };
    const paced = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: periods.framesPerBuffer });
    const fast = new Vantelo({ device: FAST, framesPerBuffer: 8192 });
    const [a, b] = await Promise.all([capture(paced, { ms: periods.ms }), capture(fast, { chunks: 6 })]);
    assert.deepEqual(checkCounter(a.map(({ args }) => args[1])).gaps, []);
    assert.deepEqual(checkCounter(b.map(({ args }) => args[1])).gaps, []);
    assert.ok(a.length >= 25 && b.length >= 6);
  });
});

test('the speaker is not a capture device', () => {
  assert.throws(
    () => new Vantelo({ device: SPEAKER }).start(() => {}),
    (error) => error.constructor === Error && error.message === 'Selected device is not a valid input device.',
  );
});
