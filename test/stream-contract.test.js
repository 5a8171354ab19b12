'use strict';
// vantelo/stream against a stand-in for the class that a test drives chunk by
// chunk: how the stream reacts to a capture that ends by itself, to drops, and
// to its own options, independent of any device's timing.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

// The stand-in keeps the class's contract: chunks come through start()'s
// callback as (null, chunk, info), info placing each chunk in the capture and
// telling what the device lost before it; after the last chunk, the end
// callback gets (null, totals) after stop(), or the device's error.
const instances = [];
class FakeVantelo {
  constructor(options) {
    this.options = options;
    this.open = false;
    this.callback = null;
    this.onEnd = null;
    this.totals = null;
    instances.push(this);
  }

  start(callback, onEnd) {
    this.open = true;
    this.callback = callback;
    this.onEnd = onEnd;
    this.totals = { frames: 0, framesLost: 0, overruns: 0, inputOverflows: 0 };
  }

  stop() {
    if (!this.open) return;
    this.open = false;
    this.#end(null);
  }

  isOpen() {
    return this.open;
  }

  deliver(...chunks) {
    for (const chunk of chunks) this.lose(0, 0, chunk);
  }

  // A chunk after `overruns` device overruns that lost `framesLost` frames.
  lose(overruns, framesLost, chunk) {
    const { totals } = this;
    totals.overruns += overruns;
    totals.framesLost += framesLost;
    const info = { frame: totals.frames + totals.framesLost, time: 0n, overruns, framesLost };
    totals.frames += chunk.length / 2;
    this.callback(null, chunk, info);
  }

  // Overruns after the last chunk, which only the totals tell.
  loseAtEnd(overruns, framesLost) {
    this.totals.overruns += overruns;
    this.totals.framesLost += framesLost;
  }

  fail() {
    this.open = false;
    const error = Object.assign(new Error('the device stopped delivering audio'), {
      code: 'ERR_VANTELO_DEVICE_STOPPED',
      portaudioError: -9985,
      portaudioErrorText: 'Device unavailable',
    });
    this.#end(error);
  }

  // As the class: on a later turn, after every chunk already delivered.
  #end(error) {
    const { onEnd, totals } = this;
    setImmediate(() => onEnd?.(error, { ...totals }));
  }
}
const entry = require.resolve(path.resolve(__dirname, '..'));
require.cache[entry] = { id: entry, filename: entry, loaded: true, exports: { Vantelo: FakeVantelo } };

const { MicrophoneStream, DEVICE_STOPPED } = require('../lib/stream');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frames = (first, count) => {
  const chunk = Buffer.alloc(count * 2);
  for (let i = 0; i < count; i++) chunk.writeInt16LE((first + i) % 32768, i * 2);
  return chunk;
};
const started = (stream) => new Promise((resolve) => setImmediate(resolve)).then(() => instances.at(-1));

test('a device that stops: every chunk first, then one error with its code, and for await throws', async () => {
  const stream = new MicrophoneStream({ sampleRate: 16000, framesPerBuffer: 160 });
  const mic = await started(stream);
  const errors = [];
  stream.on('error', (error) => errors.push(error));
  mic.deliver(frames(0, 160), frames(160, 160), frames(320, 160));
  mic.fail();
  const received = [];
  await assert.rejects(
    (async () => {
      for await (const chunk of stream) received.push(chunk);
    })(),
    (error) => error.code === DEVICE_STOPPED && error.message === 'the device stopped delivering audio',
  );
  assert.deepEqual(Buffer.concat(received), frames(0, 480));
  assert.equal(errors.length, 1);
  assert.equal(stream.capturing, false);
  assert.equal(stream.destroyed, true);
});

test('a reader that falls behind gets every chunk before the error', async () => {
  const stream = new MicrophoneStream({ sampleRate: 16000, framesPerBuffer: 160, highWaterMark: 2 });
  const mic = await started(stream);
  for (let i = 0; i < 20; i++) mic.deliver(frames(i * 160, 160));
  mic.fail();
  const received = [];
  let caught = null;
  try {
    for await (const chunk of stream) {
      received.push(chunk);
      await sleep(20);
    }
  } catch (error) {
    caught = error;
  }
  assert.equal(caught?.code, DEVICE_STOPPED);
  assert.deepEqual(Buffer.concat(received), frames(0, 3200));
});

test('a paused stream with nothing buffered fails without a read', async () => {
  const stream = new MicrophoneStream({ sampleRate: 16000 });
  const mic = await started(stream);
  mic.fail();
  const [error] = await new Promise((resolve) => stream.once('error', (...args) => resolve(args)));
  assert.equal(error.code, DEVICE_STOPPED);
});

test('stop() and destroy() are not device failures', async () => {
  for (const end of ['stop', 'destroy']) {
    const stream = new MicrophoneStream({ sampleRate: 16000, framesPerBuffer: 160 });
    const mic = await started(stream);
    let failed = false;
    stream.on('error', () => {
      failed = true;
    });
    mic.deliver(frames(0, 160));
    stream.resume();
    stream[end]();
    await sleep(300);
    assert.equal(failed, false, end);
    assert.equal(mic.isOpen(), false);
  }
});

test('stop() before the capture started ends the stream with nothing, and opens nothing', async () => {
  const stream = new MicrophoneStream({ sampleRate: 16000 });
  stream.stop();
  const received = [];
  for await (const chunk of stream) received.push(chunk);
  assert.deepEqual(received, []);
  assert.equal(instances.at(-1).callback, null, 'never started');
});

test('a silent but open capture and a blocked event loop raise nothing', async () => {
  const stream = new MicrophoneStream({ sampleRate: 16000, framesPerBuffer: 160 });
  const mic = await started(stream);
  let failed = false;
  stream.on('error', () => {
    failed = true;
  });
  stream.resume();
  await sleep(400); // no chunk at all
  const until = Date.now() + 500;
  while (Date.now() < until); // the loop blocked
  await sleep(200);
  assert.equal(failed, false);
  assert.equal(stream.capturing, true);
  stream.destroy();
  assert.equal(mic.isOpen(), false);
});

test('the tail after a device fault follows lastChunk', async () => {
  for (const [lastChunk, expected] of [
    ['keep', [320, 320, 60]],
    ['drop', [320, 320]],
    ['pad', [320, 320, 320]],
  ]) {
    const stream = new MicrophoneStream({ sampleRate: 16000, chunkDuration: 20, framesPerBuffer: 100, lastChunk });
    const mic = await started(stream);
    for (let i = 0; i < 7; i++) mic.deliver(frames(i * 100, 100));
    mic.fail();
    const received = [];
    await assert.rejects(async () => {
      for await (const chunk of stream) received.push(chunk);
    });
    assert.deepEqual(
      received.map((chunk) => chunk.length / 2),
      expected,
      lastChunk,
    );
    const kept = Math.min(
      700,
      received.reduce((sum, chunk) => sum + chunk.length / 2, 0),
    );
    assert.deepEqual(Buffer.concat(received).subarray(0, kept * 2), frames(0, kept));
    if (lastChunk === 'pad')
      assert.ok(
        received
          .at(-1)
          .subarray(120)
          .every((byte) => byte === 0),
        'padded with silence',
      );
  }
});

test('the tail after stop() follows lastChunk', async () => {
  for (const [lastChunk, expected] of [
    ['keep', [320, 60]],
    ['drop', [320]],
    ['pad', [320, 320]],
  ]) {
    const stream = new MicrophoneStream({ sampleRate: 16000, chunkDuration: 20, framesPerBuffer: 64, lastChunk });
    const mic = await started(stream);
    mic.deliver(frames(0, 380));
    stream.stop();
    const received = [];
    for await (const chunk of stream) received.push(chunk);
    assert.deepEqual(
      received.map((chunk) => chunk.length / 2),
      expected,
      lastChunk,
    );
  }
});

test('re-chunking: any input sizes give the same frames in chunks of exactly chunkDuration', async () => {
  const sizes = [1, 7, 320, 319, 321, 1000, 2, 640, 3];
  const stream = new MicrophoneStream({ sampleRate: 16000, chunkDuration: 20, framesPerBuffer: 64 });
  const mic = await started(stream);
  let first = 0;
  for (const size of sizes) {
    mic.deliver(frames(first, size));
    first += size;
  }
  stream.stop();
  const received = [];
  for await (const chunk of stream) received.push(chunk);
  assert.ok(received.slice(0, -1).every((chunk) => chunk.length === 640));
  assert.deepEqual(Buffer.concat(received), frames(0, first));
});

test("'overflow' comes at most once per turn of the event loop, with the turn's drops and the total", async () => {
  const stream = new MicrophoneStream({ sampleRate: 16000, framesPerBuffer: 160, maxBufferedSeconds: 0.02 });
  const mic = await started(stream);
  const events = [];
  stream.on('overflow', (info) => events.push(info));
  for (let i = 0; i < 50; i++) mic.deliver(frames(0, 160)); // 48 chunks too many, in one turn
  await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setImmediate(resolve));
  for (let i = 0; i < 10; i++) mic.deliver(frames(0, 160));
  await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(events, [
    { framesDropped: 48 * 160, totalFramesDropped: 48 * 160 },
    { framesDropped: 10 * 160, totalFramesDropped: 58 * 160 },
  ]);
  assert.equal(stream.framesDropped, 58 * 160);
  stream.destroy();
});

test('highWaterMark counts chunks held by the Readable; objectMode cannot be turned off', async () => {
  const stream = new MicrophoneStream({ highWaterMark: 4 });
  assert.equal(stream.readableHighWaterMark, 4);
  assert.equal(stream.readableObjectMode, true);
  stream.destroy();
  for (const [options, message] of [
    [{ highWaterMark: -1 }, 'highWaterMark must be a non-negative integer (a number of chunks)'],
    [{ highWaterMark: 1.5 }, 'highWaterMark must be a non-negative integer (a number of chunks)'],
    [{ highWaterMark: '16' }, 'highWaterMark must be a non-negative integer (a number of chunks)'],
    [{ objectMode: false }, 'objectMode cannot be turned off: the stream always reads whole chunks'],
    [{ signal: {} }, 'signal must be an AbortSignal'],
    [{ lastChunk: 'trim' }, "lastChunk must be 'keep', 'drop' or 'pad'"],
  ]) {
    assert.throws(() => new MicrophoneStream(options), { message });
  }
});

test('read(n) returns one whole chunk, whatever n', async () => {
  const stream = new MicrophoneStream({ sampleRate: 16000, framesPerBuffer: 160, highWaterMark: 4 });
  const mic = await started(stream);
  mic.deliver(frames(0, 160), frames(160, 160));
  await new Promise((resolve) => stream.once('readable', resolve));
  assert.equal(stream.read(3).length, 320);
  stream.destroy();
});

test('an AbortSignal ends the capture with an AbortError, also when it is aborted already', async () => {
  const controller = new AbortController();
  const stream = new MicrophoneStream({ signal: controller.signal });
  const mic = await started(stream);
  assert.equal(mic.isOpen(), true);
  controller.abort();
  const [error] = await new Promise((resolve) => stream.once('error', (...args) => resolve(args)));
  assert.equal(error.name, 'AbortError');
  assert.equal(mic.isOpen(), false);

  const early = new MicrophoneStream({ signal: AbortSignal.abort() });
  const [earlyError] = await new Promise((resolve) => early.once('error', (...args) => resolve(args)));
  assert.equal(earlyError.name, 'AbortError');
  assert.equal(instances.at(-1).isOpen(), false, 'never started');
});

test('the class gets the resolved settings; inherited options and getters count', async () => {
  const options = Object.create({
    sampleRate: 48000.7,
    get channels() {
      return 2 ** 32 + 2;
    },
  });
  options.format = 'float32';
  options.framesPerBuffer = '480'; // ignored, as the class ignores it
  const stream = new MicrophoneStream(options);
  const expected = { sampleRate: 48000, channels: 2, framesPerBuffer: 1600, device: -1, format: 'float32' };
  assert.deepEqual(instances.at(-1).options, expected);
  assert.deepEqual({ ...stream.settings }, expected);
  assert.deepEqual(
    [stream.sampleRate, stream.channels, stream.format, stream.framesPerBuffer, stream.device, stream.bytesPerFrame],
    [48000, 2, 'float32', 1600, -1, 8],
  );
  stream.destroy();
});

// Every accepted value of every stream option, read in every way, delivers every chunk and then
// ends (after stop()) or fails (when the device stops) as the defaults do.
test('every stream option value delivers, ends and fails as the defaults do', async (t) => {
  const controller = new AbortController();
  const optionValues = [
    {},
    { highWaterMark: 0 },
    { highWaterMark: 1 },
    { highWaterMark: 16 },
    { maxBufferedSeconds: 0.05 },
    { maxBufferedSeconds: 3600 },
    { chunkDuration: 20, lastChunk: 'keep' },
    { chunkDuration: 20, lastChunk: 'drop' },
    { chunkDuration: 20, lastChunk: 'pad' },
    { chunkDuration: 5, highWaterMark: 0 },
    { signal: controller.signal },
    { objectMode: true },
  ];
  // Each collects into `chunks` and settles when the stream ends or fails.
  const readers = {
    'for await': async (stream, chunks) => {
      for await (const chunk of stream) chunks.push(chunk);
    },
    "'data'": (stream, chunks) =>
      new Promise((resolve, reject) => {
        stream.on('data', (chunk) => chunks.push(chunk));
        stream.on('end', resolve);
        stream.on('error', reject);
      }),
    "'readable'": (stream, chunks) =>
      new Promise((resolve, reject) => {
        stream.on('readable', () => {
          for (let chunk = stream.read(); chunk !== null; chunk = stream.read()) chunks.push(chunk);
        });
        stream.on('end', resolve);
        stream.on('error', reject);
      }),
    pipeline: (stream, chunks) =>
      pipeline(
        stream,
        new Writable({
          objectMode: true,
          write(chunk, encoding, done) {
            chunks.push(chunk);
            done();
          },
        }),
      ),
  };
  for (const options of optionValues) {
    for (const [how, read] of Object.entries(readers)) {
      for (const end of ['stop', 'fail']) {
        await t.test(`${JSON.stringify(options)}, read by ${how}, ${end}`, async () => {
          const stream = new MicrophoneStream({ sampleRate: 16000, framesPerBuffer: 160, ...options });
          const chunks = [];
          const reading = read(stream, chunks).then(
            () => null,
            (error) => error,
          );
          const mic = await started(stream);
          // One chunk a turn, as a device delivers them: 960 frames, three 20 ms chunks.
          for (let i = 0; i < 6; i++) {
            mic.deliver(frames(i * 160, 160));
            await new Promise((resolve) => setImmediate(resolve));
          }
          if (end === 'stop') stream.stop();
          else mic.fail();
          const error = await reading;
          if (end === 'stop') assert.equal(error, null);
          else assert.deepEqual([error?.code, error?.portaudioError], [DEVICE_STOPPED, -9985]);
          assert.deepEqual(Buffer.concat(chunks), frames(0, 960));
          assert.equal(stream.framesDropped, 0);
          assert.equal(mic.isOpen(), false);
        });
      }
    }
  }
});
