'use strict';
// How `new Vantelo(options)` reads, converts and checks its options.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { useScenario, capture, bytesPerFrame } = require('./helpers/capture');
const cases = require('./fixtures/option-cases');
const { DEFAULTS, predict } = require('./fixtures/option-model');

// Device 0 is output-only and device 1 the default input, so that a start
// tells which device an object was given.
const scenario = useScenario({
  devices: [
    { name: 'speaker', outputOnly: true },
    { name: 'mic', signal: 'counter' },
  ],
});

const { Vantelo } = require(path.resolve(__dirname, '..'));
const { recording } = require('./fixtures/recording-options');

function isExpectedError(expected) {
  return (error) =>
    error instanceof globalThis[expected.name] &&
    error.constructor === globalThis[expected.name] &&
    error.message === expected.message &&
    !Object.hasOwn(error, 'code');
}

describe('option cases', () => {
  for (const { title, args, expect } of cases) {
    test(title, () => {
      const isError = typeof expect.message === 'string';
      assert.deepEqual(predict(args), isError ? { error: expect } : { settings: { ...DEFAULTS, ...expect } }, 'model');
      if (isError) {
        assert.throws(() => new Vantelo(...args), isExpectedError(expect));
      } else {
        const mic = new Vantelo(...args);
        assert.equal(mic.isOpen(), false);
      }
    });
  }
});

describe('the settings reach the stream', () => {
  const deviceOutcome = (device) => {
    if (device < 0 || device === 1) return 'mic';
    if (device === 0) return 'Selected device is not a valid input device.';
    return 'device index out of range \u2014 call Vantelo.devices() to list available devices';
  };
  for (const { title, args, expect } of cases.filter((row) => typeof row.expect.message !== 'string')) {
    test(title, async () => {
      const settings = { ...DEFAULTS, ...expect };
      const mic = new Vantelo(...args);
      const outcome = deviceOutcome(settings.device);
      if (outcome !== 'mic') {
        assert.throws(() => mic.start(() => {}), { message: outcome });
        return;
      }
      const [first] = await capture(mic, { chunks: 1 });
      assert.equal(first.args[1].length, settings.framesPerBuffer * bytesPerFrame(settings));
      const stats = scenario.stats('mic');
      assert.deepEqual(
        { sampleRate: stats.rate, channels: stats.channels, format: stats.formatName },
        { sampleRate: settings.sampleRate, channels: settings.channels, format: settings.format },
      );
    });
  }
});

describe('reading the options', () => {
  test('options are tested and read once each, in a fixed order, and nothing else is touched', () => {
    const { proxy, log } = recording({
      format: 'int16',
      device: 0,
      framesPerBuffer: 480,
      channels: 2,
      sampleRate: 48000,
      extra: 1,
    });
    new Vantelo(proxy);
    assert.deepEqual(log, [
      'has sampleRate',
      'get sampleRate',
      'has channels',
      'get channels',
      'has framesPerBuffer',
      'get framesPerBuffer',
      'has device',
      'get device',
      'has format',
      'get format',
    ]);
  });

  test('an absent option is tested but not read', () => {
    const { proxy, log } = recording({ channels: 2 });
    new Vantelo(proxy);
    assert.deepEqual(log, [
      'has sampleRate',
      'has channels',
      'get channels',
      'has framesPerBuffer',
      'has device',
      'has format',
    ]);
  });

  test('a range error ends the reading', () => {
    const { proxy, log } = recording({ sampleRate: 48000, channels: 0, framesPerBuffer: 480, format: 'bogus' });
    assert.throws(
      () => new Vantelo(proxy),
      isExpectedError({ name: 'RangeError', message: 'channels must be between 1 and 32' }),
    );
    assert.deepEqual(log, ['has sampleRate', 'get sampleRate', 'has channels', 'get channels']);
  });

  for (const throwOn of ['has sampleRate', 'get channels', 'has format', 'get format']) {
    test(`a trap that throws on "${throwOn}" ends construction with its own exception`, () => {
      const { proxy, log } = recording(
        { sampleRate: 48000, channels: 2, framesPerBuffer: 480, device: 0, format: 'int16' },
        { throwOn },
      );
      let caught;
      assert.throws(
        () => new Vantelo(proxy),
        (error) => {
          caught = error;
          return true;
        },
      );
      assert.equal(caught.message, `trap for ${throwOn.split(' ')[1]}`);
      assert.equal(log.at(-1), throwOn, 'nothing is read after the throwing trap');
    });
  }

  test('whatever a getter throws reaches the caller unchanged, also when it is not an Error', () => {
    for (const value of [new RangeError('mine'), 'a string', 42, Symbol('s'), null, undefined, { plain: true }]) {
      const options = {
        get framesPerBuffer() {
          throw value;
        },
      };
      let caught = 'nothing';
      try {
        new Vantelo(options);
      } catch (error) {
        caught = error;
      }
      assert.equal(caught, value);
    }
  });

  test('a getter that is only present on the prototype runs, with the options object as receiver', () => {
    let receiver;
    const proto = {
      get channels() {
        receiver = this;
        return 2;
      },
    };
    const options = Object.create(proto);
    new Vantelo(options);
    assert.equal(receiver, options);
  });

  test('a proxy that claims every option but yields undefined leaves the defaults', () => {
    const liar = new Proxy({}, { has: () => true, get: () => undefined });
    assert.equal(new Vantelo(liar).isOpen(), false);
  });
});

// The limits and defaults have one home in JavaScript (lib/options.js) and one in C++
// (src/capture_limits.h): the class keeps exactly the JavaScript table.
describe('the class keeps the limits and defaults of lib/options.js', () => {
  const { LIMITS, FORMATS, DEFAULTS: TABLE } = require('../lib/options');
  for (const [name, { min, max }] of Object.entries(LIMITS).filter(([, limit]) => limit.min !== null)) {
    test(`${name}: ${min} to ${max}`, () => {
      for (const value of [min, max]) assert.equal(new Vantelo({ [name]: value }).isOpen(), false);
      for (const value of [min - 1, max + 1]) {
        assert.throws(
          () => new Vantelo({ [name]: value }),
          isExpectedError({ name: 'RangeError', message: `${name} must be between ${min} and ${max}` }),
        );
      }
    });
  }
  test(`format: ${FORMATS.join(', ')}`, () => {
    for (const format of FORMATS) assert.equal(new Vantelo({ format }).isOpen(), false);
    assert.throws(
      () => new Vantelo({ format: `${FORMATS[0]}x` }),
      isExpectedError({ name: 'TypeError', message: `format must be ${FORMATS.map((f) => `'${f}'`).join(' or ')}` }),
    );
  });
  test('the defaults, as a capture shows them', async () => {
    const [first] = await capture(new Vantelo(), { chunks: 1 });
    assert.equal(first.args[1].length, TABLE.framesPerBuffer * bytesPerFrame(TABLE));
    const stats = scenario.stats('mic');
    assert.deepEqual(
      { sampleRate: stats.rate, channels: stats.channels, format: stats.formatName },
      { sampleRate: TABLE.sampleRate, channels: TABLE.channels, format: TABLE.format },
    );
    assert.equal(TABLE.device, -1, 'the default input device');
  });
});
