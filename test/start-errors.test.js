'use strict';
// Every way start() can fail: the exact error, nothing left half-open, and an
// object that can start again.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const { runChild } = require('./helpers/child');
const { useScenario, capture, until, processResources } = require('./helpers/harness');

const SPEAKER = 0;
const MIC = 1;
const PICKY = 2;
const DEVICE_COUNT = 3;

useScenario({
  devices: [
    { name: 'speaker', outputOnly: true },
    { name: 'mic' },
    { name: 'picky', rates: [48000], channels: [1, 2] },
  ],
});

const { Vantelo } = require(path.resolve(__dirname, '..'));
const { addErrorCode } = require('../lib/options');

// Each with the code the package gives it when it passes it on.
const callbackError = {
  type: TypeError,
  message: 'start(callback): callback function required',
  code: 'ERR_VANTELO_CALLBACK_REQUIRED',
};
const endCallbackError = {
  type: TypeError,
  message: 'start(callback, onEnd): onEnd must be a function',
  code: 'ERR_VANTELO_CALLBACK_REQUIRED',
};
const rangeError = {
  type: RangeError,
  message: 'device index out of range \u2014 call Vantelo.devices() to list available devices',
  code: 'ERR_VANTELO_DEVICE_OUT_OF_RANGE',
};
const notInput = {
  type: Error,
  message: 'Selected device is not a valid input device.',
  code: 'ERR_VANTELO_NOT_AN_INPUT',
};

const cases = [
  { title: 'no callback', options: { device: MIC }, args: [], expect: callbackError },
  { title: 'a string for a callback', options: { device: MIC }, args: ['onChunk'], expect: callbackError },
  { title: 'an object for a callback', options: { device: MIC }, args: [{ call() {} }], expect: callbackError },
  { title: 'null for a callback', options: { device: MIC }, args: [null], expect: callbackError },
  { title: 'null for an end callback', options: { device: MIC }, args: [() => {}, null], expect: endCallbackError },
  {
    title: 'an end callback that is not a function, on a device that would fail',
    options: { device: SPEAKER },
    args: [() => {}, 'onEnd'],
    expect: endCallbackError,
  },
  { title: 'the device count as index', options: { device: DEVICE_COUNT }, args: [() => {}], expect: rangeError },
  { title: 'a large device index', options: { device: 2 ** 31 - 1 }, args: [() => {}], expect: rangeError },
  { title: 'an output-only device', options: { device: SPEAKER }, args: [() => {}], expect: notInput },
  {
    title: 'a sample rate the device refuses',
    options: { device: PICKY, sampleRate: 44100 },
    args: [() => {}],
    expect: {
      type: Error,
      message: 'Failed to open audio stream: Invalid sample rate',
      code: 'ERR_VANTELO_OPEN_FAILED',
      portaudioError: -9997,
    },
  },
  {
    title: 'a channel count the device refuses',
    options: { device: PICKY, sampleRate: 48000, channels: 3 },
    args: [() => {}],
    expect: {
      type: Error,
      message: 'Failed to open audio stream: Invalid number of channels',
      code: 'ERR_VANTELO_OPEN_FAILED',
      portaudioError: -9998,
    },
  },
];

function assertRaises(fn, { type, message, code, portaudioError }) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, type);
    assert.equal(error.message, message);
    assert.equal(Object.hasOwn(error, 'code'), false);
    addErrorCode(error);
    assert.deepEqual([error.code, error.portaudioError], [code, portaudioError]);
    return true;
  });
}

describe('start() failures', () => {
  for (const { title, options, args, expect } of cases) {
    test(title, () => {
      const mic = new Vantelo(options);
      assertRaises(() => mic.start(...args), expect);
      assert.equal(mic.isOpen(), false);
      // Nothing was left half-open: the same start fails the same way, not with "already running".
      assertRaises(() => mic.start(...args), expect);
      assert.equal(mic.stop(), undefined);
    });
  }

  test('the message of the device check uses an em dash', () => {
    assert.ok(Buffer.from(rangeError.message).includes(Buffer.from([0xe2, 0x80, 0x94])));
  });

  test('repeated failures leave no file descriptor or thread behind', async () => {
    const before = processResources();
    for (let round = 0; round < 20; round++) {
      for (const { options, args } of cases) {
        try {
          new Vantelo(options).start(...args);
        } catch {
          // expected
        }
      }
    }
    global.gc?.();
    // Not more than before: a thread of an earlier test's capture (its stream
    // closing in the background) may end meanwhile, and 20 rounds of failures
    // that each left something would leave 20 of it.
    const after = processResources();
    assert.ok(after.fds <= before.fds && after.threads <= before.threads, JSON.stringify({ before, after }));
  });

  test('after a failed start the object captures once the cause is gone', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    assertRaises(() => mic.start(), callbackError);
    const calls = await capture(mic, { chunks: 3 });
    assert.ok(calls.length >= 3);
  });

  test('a failed start on one object leaves another object capturing', async () => {
    const mic = new Vantelo({ device: MIC, sampleRate: 48000, framesPerBuffer: 480 });
    const chunks = [];
    mic.start((error, chunk) => chunks.push(chunk));
    for (const { options, args, expect } of cases) assertRaises(() => new Vantelo(options).start(...args), expect);
    const atFailures = chunks.length;
    await until('10 chunks after the failed starts', () => chunks.length >= atFailures + 10);
    mic.stop();
  });
});

test('with no input device, a default-device start finds no microphone and stays idle', async () => {
  const empty = vmic.scenario({ devices: [{ name: 'speaker', outputOnly: true }] });
  try {
    const { value } = await runChild(
      empty,
      (Vantelo, root) => {
        const mic = new Vantelo();
        const errors = [];
        for (let i = 0; i < 2; i++) {
          try {
            mic.start(() => {});
          } catch (error) {
            errors.push(`${error.constructor.name}: ${error.message}`);
            if (i === 1) errors.push(require(`${root}/lib/options`).addErrorCode(error).code);
          }
        }
        return { errors, isOpen: mic.isOpen() };
      },
      { args: [path.resolve(__dirname, '..')] },
    );
    const message = 'Error: No microphone found. Check system audio input settings.';
    assert.deepEqual(value, { errors: [message, message, 'ERR_VANTELO_NO_DEVICE'], isOpen: false });
  } finally {
    empty.cleanup();
  }
});
