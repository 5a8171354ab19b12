'use strict';
// lib/options.js against the class itself: for every case, the same settings
// (as the opened stream shows them), the same error, the same reads in the
// same order; and every module that takes capture options agrees with it.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { useScenario, capture, bytesPerFrame } = require('./helpers/capture');
const cases = require('./fixtures/option-cases');

const scenario = useScenario({ devices: [{ name: 'mic', signal: 'counter' }] });

const { Vantelo } = require(path.resolve(__dirname, '..'));
const { resolveCaptureOptions, DEFAULTS, addErrorCode } = require('../lib/options');
const { wavHeader } = require('../lib/wav');
const { createLevelMeter } = require('../lib/levels');
const { MicrophoneStream } = require('../lib/stream');
const { recording } = require('./fixtures/recording-options');

// What a call throws, or null.
function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  return null;
}

// The class's error has its message only; the package's has the same kind and message, and the
// code (and option) the class's error gets when the package passes it on.
function sameError(actual, expected) {
  assert.ok(actual !== null, `expected ${expected.name}: ${expected.message}`);
  assert.equal(actual.constructor, expected.constructor);
  assert.equal(actual.message, expected.message);
  assert.equal(Object.hasOwn(expected, 'code'), false);
  const passed = addErrorCode(new expected.constructor(expected.message));
  assert.equal(passed.code, 'ERR_VANTELO_INVALID_OPTION');
  assert.deepEqual({ code: actual.code, option: actual.option }, { code: passed.code, option: passed.option });
}

const extraCases = [
  { title: 'sampleRate 44100.5', args: [{ sampleRate: 44100.5 }] },
  {
    title: 'channels 2**32 + 2 from a getter',
    args: [
      {
        get channels() {
          return 2 ** 32 + 2;
        },
      },
    ],
  },
  {
    title: 'an inherited getter',
    args: [
      Object.create({
        get sampleRate() {
          return 48000.9;
        },
      }),
    ],
  },
  { title: 'NaN everywhere', args: [{ sampleRate: NaN, channels: NaN }] },
  { title: 'negative zero frames', args: [{ framesPerBuffer: -0 }] },
  { title: '-2**32 + 480 frames', args: [{ framesPerBuffer: -(2 ** 32) + 480 }] },
  { title: 'a symbol and an object', args: [{ sampleRate: Symbol('x'), channels: {} }] },
  { title: 'a proxy over an inherited rate', args: [new Proxy(Object.create({ sampleRate: 22050 }), {})] },
];

describe('the resolver and the class agree', () => {
  for (const { title, args } of [...cases, ...extraCases]) {
    test(title, async () => {
      const classError = thrown(() => new Vantelo(...args));
      const resolverError = thrown(() => resolveCaptureOptions(...args));
      if (classError !== null) {
        sameError(resolverError, classError);
        return;
      }
      assert.equal(resolverError, null);
      const settings = resolveCaptureOptions(...args);
      assert.deepEqual(Object.keys(settings).sort(), Object.keys(DEFAULTS).sort());
      // What the class captures with shows on the device (index 0, or the default); other indices
      // are only checked at start.
      if (settings.device >= 1) return;
      const [first] = await capture(new Vantelo(...args), { chunks: 1 });
      assert.equal(first.args[1].length, settings.framesPerBuffer * bytesPerFrame(settings));
      const stats = scenario.stats('mic');
      assert.deepEqual(
        { sampleRate: stats.rate, channels: stats.channels, format: stats.formatName },
        { sampleRate: settings.sampleRate, channels: settings.channels, format: settings.format },
      );
    });
  }
});

describe('reads in the class order, and traps that throw', () => {
  const values = [
    { format: 'int16', device: 0, framesPerBuffer: 480, channels: 2, sampleRate: 48000, extra: 1 },
    { channels: 2 },
    { sampleRate: 48000, channels: 0, framesPerBuffer: 480, format: 'bogus' },
    { format: 'x' },
  ];
  for (const value of values) {
    test(`the same log for ${JSON.stringify(value)}`, () => {
      const byClass = recording(value);
      const byResolver = recording(value);
      const classError = thrown(() => new Vantelo(byClass.proxy));
      const resolverError = thrown(() => resolveCaptureOptions(byResolver.proxy));
      assert.deepEqual(byResolver.log, byClass.log);
      if (classError !== null) sameError(resolverError, classError);
      else assert.equal(resolverError, null);
    });
  }
  for (const throwOn of ['has sampleRate', 'get channels', 'has format', 'get format']) {
    test(`a trap that throws on "${throwOn}" reaches the caller, and nothing is read after it`, () => {
      const value = { sampleRate: 48000, channels: 2, framesPerBuffer: 480, device: 0, format: 'int16' };
      const byClass = recording(value, { throwOn });
      const byResolver = recording(value, { throwOn });
      const classError = thrown(() => new Vantelo(byClass.proxy));
      const resolverError = thrown(() => resolveCaptureOptions(byResolver.proxy));
      assert.equal(resolverError.message, classError.message);
      assert.deepEqual(byResolver.log, byClass.log);
    });
  }
});

describe('every module reads one options object the same way', () => {
  const inherited = Object.create({ sampleRate: 48000, channels: 2 ** 32 + 2, format: 'float32' });
  const odd = { sampleRate: 44100.5, channels: '2', format: 'int16' };
  for (const [title, options] of [
    ['inherited options', inherited],
    ['odd numbers and a wrong type', odd],
  ]) {
    test(title, () => {
      const expected = resolveCaptureOptions(options);
      const header = wavHeader(options);
      assert.equal(header.readUInt32LE(24), expected.sampleRate, 'WAV rate');
      assert.equal(header.readUInt16LE(22), expected.channels, 'WAV channels');
      assert.equal(header.readUInt16LE(34), expected.format === 'float32' ? 32 : 16, 'WAV bits');
      const meter = createLevelMeter(options);
      assert.equal(meter.total().channels.length, expected.channels, 'meter channels');
      const stream = new MicrophoneStream(options);
      assert.deepEqual({ ...stream.settings }, { ...expected });
      stream.destroy();
    });
  }
  test('the same errors', () => {
    for (const options of [
      { sampleRate: 999 },
      { channels: 2 ** 32 },
      { format: 'f32' },
      Object.create({ channels: 40 }),
    ]) {
      const expected = thrown(() => new Vantelo(options));
      for (const make of [
        () => resolveCaptureOptions(options),
        () => wavHeader(options),
        () => createLevelMeter(options),
        () => new MicrophoneStream(options),
      ]) {
        sameError(thrown(make), expected);
      }
    }
  });
});
