'use strict';
// vantelo/stream: a Readable over a capture, with bounded memory.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const { useScenario, checkCounter, assertLostReported, until } = require('./helpers/harness');
const { deviceOverran } = require('./helpers/timing');

const MIC = 0;
const BROKEN = 1;

const scenario = useScenario({
  devices: [
    { name: 'mic', signal: 'counter' },
    { name: 'broken', failAfterFrames: 9600 },
  ],
});

const { MicrophoneStream, createMicrophoneStream, samples } = require('vantelo/stream');

const fast = { device: MIC, sampleRate: 48000, framesPerBuffer: 480 };

test('for await reads chunks exactly as captured, and stop() ends the loop after them', async () => {
  const mic = new MicrophoneStream({ ...fast, channels: 2, format: 'float32' });
  assert.deepEqual(
    { sampleRate: mic.sampleRate, channels: mic.channels, format: mic.format, bytesPerFrame: mic.bytesPerFrame },
    { sampleRate: 48000, channels: 2, format: 'float32', bytesPerFrame: 8 },
  );
  const chunks = [];
  for await (const chunk of mic) {
    chunks.push(chunk);
    if (chunks.length === 20) mic.stop();
  }
  assert.ok(chunks.length >= 20, `${chunks.length} chunks`);
  assert.ok(chunks.every((chunk) => chunk.length === 480 * 8));
  // On a busy machine the device may overrun: every frame missing was reported lost.
  assertLostReported(checkCounter(chunks, { format: 'float32', channels: 2 }), mic.framesLost);
  assert.equal(mic.capturing, false);
  assert.equal(mic.framesRead, chunks.length * 480);
});

test('pipeline() into a writer finishes once the stream is stopped', async () => {
  const mic = createMicrophoneStream(fast);
  const received = [];
  const sink = new Writable({
    objectMode: true,
    write(chunk, encoding, callback) {
      received.push(chunk);
      if (received.length === 10) mic.stop();
      callback();
    },
  });
  await pipeline(mic, sink);
  assert.ok(received.length >= 10);
  assertLostReported(checkCounter(received), mic.framesLost);
});

test('destroy() releases the device at once', async () => {
  const mic = new MicrophoneStream(fast);
  await new Promise((resolve) => mic.once('data', resolve));
  assert.equal(mic.capturing, true);
  mic.destroy();
  assert.equal(mic.capturing, false);
  await new Promise((resolve) => mic.once('close', resolve));
  assert.equal(scenario.stats('mic').stateName, 'closed');
});

test('errors: invalid options throw at once, a device failure destroys the stream with its error', async () => {
  assert.throws(() => new MicrophoneStream({ channels: 0 }), {
    name: 'RangeError',
    message: 'channels must be between 1 and 32',
    code: 'ERR_VANTELO_INVALID_OPTION',
    option: 'channels',
  });
  assert.throws(() => new MicrophoneStream({ maxBufferedSeconds: 0 }), {
    name: 'RangeError',
    option: 'maxBufferedSeconds',
  });
  assert.throws(() => new MicrophoneStream({ chunkDuration: 0.01 }), { name: 'RangeError', option: 'chunkDuration' });
  const mic = new MicrophoneStream({ device: 7 });
  const [error] = await Promise.all([new Promise((resolve) => mic.once('error', resolve))]);
  assert.equal(error.message, 'device index out of range \u2014 call Vantelo.devices() to list available devices');
  assert.equal(error.code, 'ERR_VANTELO_DEVICE_OUT_OF_RANGE', 'the class’s error, passed on with its code');
  assert.equal(mic.destroyed, true);
});

test('a reader that stops reading gets the newest audio; older audio beyond the bound is dropped and reported', async (t) => {
  const transferred = () => scenario.stats('mic')?.framesTransferred ?? 0;
  const device = scenario.stats('mic');
  const before = transferred();
  const mic = new MicrophoneStream({ ...fast, maxBufferedSeconds: 0.2 });
  const overflows = [];
  mic.on('overflow', (info) => overflows.push(info));
  // Nobody reads while the device delivers 0.8 s of audio: more than half a
  // second of it must go.
  await until('0.8 s of audio from the device', () => transferred() - before >= 0.8 * 48000);
  const chunks = [];
  setTimeout(() => mic.stop(), 100);
  for await (const chunk of mic) chunks.push(chunk);

  assert.ok(overflows.length > 0);
  assert.equal(overflows.at(-1).totalFramesDropped, mic.framesDropped);
  assert.ok(mic.framesDropped >= 0.5 * 48000, `${mic.framesDropped} frames dropped`);
  // Every frame the device delivered was read or reported dropped, but for
  // the device's period that the stop cut short.
  const delivered = transferred() - before;
  const accounted = mic.framesRead + mic.framesDropped;
  assert.ok(
    accounted <= delivered && accounted >= delivered - 2 * scenario.stats('mic').periodSize,
    `${mic.framesRead} read and ${mic.framesDropped} dropped of ${delivered} delivered`,
  );
  // What the reader gets runs on without a gap but where the device's own
  // overruns (a busy machine) lost frames, which the stream reports; it
  // starts where the dropped audio ends, unless the device overran.
  const content = checkCounter(chunks);
  assertLostReported(content, mic.framesLost);
  if (deviceOverran(t, device, scenario.stats('mic'))) return;
  const skipped = content.first - mic.framesDropped - mic.framesLost;
  assert.ok(skipped >= 0 && skipped <= 2 * 480, `first frame read ${content.first}, ${mic.framesDropped} dropped`);
  assert.ok(chunks.length * 480 >= 0.2 * 48000, 'the bound of audio was kept');
});

test('chunkDuration cuts the audio into exact pieces, whatever the device delivers', async () => {
  for (const options of [{ chunkDuration: 20 }, { chunkDuration: 20, framesPerBuffer: 1000 }]) {
    const mic = new MicrophoneStream({ ...options, device: MIC, sampleRate: 16000 });
    assert.equal(mic.chunkFrames, 320);
    const chunks = [];
    for await (const chunk of mic) {
      chunks.push(chunk);
      if (chunks.length === 12) mic.stop();
    }
    const whole = chunks.slice(0, -1);
    assert.ok(whole.length >= 10);
    assert.ok(
      whole.every((chunk) => chunk.length === 640),
      JSON.stringify(options),
    );
    assert.ok(chunks.at(-1).length <= 640 && chunks.at(-1).length % 2 === 0);
    assertLostReported(checkCounter(chunks), mic.framesLost, JSON.stringify(options));
  }
});

test('samples() views a chunk in its format without copying', async () => {
  const mic = new MicrophoneStream(fast);
  const [chunk] = await new Promise((resolve) => mic.once('data', (...args) => resolve(args)));
  mic.destroy();
  const view = mic.samples(chunk);
  assert.ok(view instanceof Int16Array);
  assert.equal(view.length, 480);
  view[0] = 1234;
  assert.equal(chunk.readInt16LE(0), 1234, 'the view shares the chunk memory');
  assert.ok(samples(Buffer.alloc(8), 'float32') instanceof Float32Array);
});

test('highWaterMark 0: for await reads every chunk, stop() ends the loop, a failing device throws', async () => {
  const mic = new MicrophoneStream({ ...fast, highWaterMark: 0 });
  const chunks = [];
  for await (const chunk of mic) {
    chunks.push(chunk);
    if (chunks.length === 20) mic.stop();
  }
  assert.ok(chunks.length >= 20, `${chunks.length} chunks`);
  assertLostReported(checkCounter(chunks), mic.framesLost);
  assert.equal(mic.framesRead, chunks.length * 480);

  const failing = new MicrophoneStream({ ...fast, device: BROKEN, highWaterMark: 0 });
  const received = [];
  await assert.rejects(
    (async () => {
      for await (const chunk of failing) received.push(chunk);
    })(),
    { code: 'ERR_VANTELO_DEVICE_STOPPED', portaudioError: -9985 },
  );
  assert.ok(received.length >= 1);
  assert.equal(received.length * 480 + failing.framesLost <= 9600, true);
});
