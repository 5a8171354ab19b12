'use strict';
// vantelo/stream: a Readable over a capture, with bounded memory.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const { useScenario, checkCounter, until } = require('./helpers/capture');
const { deviceOverran } = require('./helpers/timing');

const MIC = 0;

const scenario = useScenario({ devices: [{ name: 'mic', signal: 'counter' }] });

const { MicrophoneStream, createMicrophoneStream, samples } = require('vantelo/stream');

const fast = { device: MIC, sampleRate: 48000, framesPerBuffer: 480 };

test('for await reads chunks exactly as captured, and stop() ends the loop after them', async (t) => {
  const device = scenario.stats('mic');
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
  const content = checkCounter(chunks, { format: 'float32', channels: 2 });
  assert.deepEqual(content.errors, []);
  assert.equal(mic.capturing, false);
  assert.equal(mic.framesRead, chunks.length * 480);
  if (deviceOverran(t, device, scenario.stats('mic'))) return;
  assert.deepEqual(content.gaps, []);
});

test('pipeline() into a writer finishes once the stream is stopped', async (t) => {
  const device = scenario.stats('mic');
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
  if (deviceOverran(t, device, scenario.stats('mic'))) return;
  assert.deepEqual(checkCounter(received).gaps, []);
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
  });
  assert.throws(() => new MicrophoneStream({ maxBufferedSeconds: 0 }), RangeError);
  assert.throws(() => new MicrophoneStream({ chunkDuration: 0.01 }), RangeError);
  const mic = new MicrophoneStream({ device: 7 });
  const [error] = await Promise.all([new Promise((resolve) => mic.once('error', resolve))]);
  assert.equal(error.message, 'device index out of range \u2014 call Vantelo.devices() to list available devices');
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
  // What the reader gets starts where the dropped audio ends, and runs on
  // without a gap: unless a busy machine let the device itself overrun.
  if (deviceOverran(t, device, scenario.stats('mic'))) return;
  const content = checkCounter(chunks);
  assert.deepEqual(content.gaps, []);
  const skipped = content.first - mic.framesDropped;
  assert.ok(skipped >= 0 && skipped <= 2 * 480, `first frame read ${content.first}, ${mic.framesDropped} dropped`);
  assert.ok(chunks.length * 480 >= 0.2 * 48000, 'the bound of audio was kept');
});

test('chunkDuration cuts the audio into exact pieces, whatever the device delivers', async (t) => {
  const device = scenario.stats('mic');
  const contents = [];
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
    contents.push([options, checkCounter(chunks)]);
  }
  if (deviceOverran(t, device, scenario.stats('mic'))) return;
  for (const [options, content] of contents) assert.deepEqual(content.gaps, [], JSON.stringify(options));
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
