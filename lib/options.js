'use strict';
// The capture options, read exactly as `new Vantelo(options)` reads them, so
// that one options object means the same capture to the class, the stream,
// the WAV writers and the level meter:
//
// - an option counts when `name in options` holds, so inherited properties and
//   getters count; each is tested and read once, in the class's order
//   (sampleRate, channels, framesPerBuffer, device, format);
// - a number is converted as ToInt32 (truncated; NaN and infinities become 0;
//   only the low 32 bits are kept), then range-checked at once;
// - a value of another type (a numeric string, a BigInt, a Number object, null)
//   is ignored and the default stays, except that `device` also takes a string
//   (a device's id or name, or an ALSA PCM name), kept as it is and resolved
//   by the class when a capture starts;
// - `format` counts only as a string, and must then be 'int16' or 'float32';
// - anything but an object or a function as `options` gives the defaults;
// - whatever a getter or proxy trap throws reaches the caller unchanged.
//
// The limits and defaults below are the package's one table of them (the
// native class keeps the same in src/capture_limits.h, and the tests prove the
// two agree); the stream, the command line, the WAV writers and the level
// meter take theirs from here. Beside them, the class's own errors, which it
// throws with fixed messages and no code, are recognised here, once, by those
// messages, so that the package can pass them on with a code.
const { CODES, withCode, portaudioErrorNumber } = require('./errors');

/** @typedef {'int16' | 'float32'} SampleFormat */

/**
 * @typedef {object} CaptureSettings
 * @property {number} sampleRate
 * @property {number} channels
 * @property {number} framesPerBuffer
 * @property {number | string} device an index (negative: the default input), or an id or name
 * @property {SampleFormat} format
 */

/** The integer options' defaults and inclusive ranges; the device index is checked only when a capture starts. */
const LIMITS = Object.freeze({
  sampleRate: Object.freeze({ default: 16000, min: 1000, max: 384000 }),
  channels: Object.freeze({ default: 1, min: 1, max: 32 }),
  framesPerBuffer: Object.freeze({ default: 1600, min: 64, max: 65536 }),
  device: Object.freeze({ default: -1, min: null, max: null }),
});

/** The sample formats, the default first. */
const FORMATS = Object.freeze(['int16', 'float32']);

const DEFAULTS = Object.freeze({
  ...Object.fromEntries(Object.entries(LIMITS).map(([name, limit]) => [name, limit.default])),
  format: FORMATS[0],
});

/** The class's message for an integer option out of its range. */
function rangeMessage(name) {
  return `${name} must be between ${LIMITS[name].min} and ${LIMITS[name].max}`;
}

const FORMAT_MESSAGE = `format must be ${FORMATS.map((format) => `'${format}'`).join(' or ')}`;

// The class's own errors: each by its whole message, or by the fixed prefix that PortAudio's
// text follows; with the code the package gives it, and what else it can tell.
const CLASS_ERRORS = [
  ...['sampleRate', 'channels', 'framesPerBuffer'].map((option) => ({
    message: rangeMessage(option),
    code: CODES.INVALID_OPTION,
    option,
  })),
  { message: FORMAT_MESSAGE, code: CODES.INVALID_OPTION, option: 'format' },
  { prefix: 'PortAudio init failed: ', code: CODES.PORTAUDIO_INIT },
  { message: 'Vantelo is already running. Call stop() first.', code: CODES.ALREADY_RUNNING },
  { message: 'start(callback): callback function required', code: CODES.CALLBACK_REQUIRED },
  { message: 'start(callback, onEnd): onEnd must be a function', code: CODES.CALLBACK_REQUIRED },
  { message: 'No microphone found. Check system audio input settings.', code: CODES.NO_DEVICE },
  {
    message: 'device index out of range \u2014 call Vantelo.devices() to list available devices',
    code: CODES.DEVICE_OUT_OF_RANGE,
  },
  { message: 'Selected device is not a valid input device.', code: CODES.NOT_AN_INPUT },
  { prefix: 'Failed to open audio stream: ', code: CODES.OPEN_FAILED },
  { prefix: 'Failed to start audio stream: ', code: CODES.START_FAILED },
];

/**
 * Gives an error that the class threw the code the package gives it when it passes it on: `code`;
 * `option` for an option error; `portaudioError` and `portaudioErrorText` for a PortAudio failure.
 * Any other value, and an error that already has a code, is returned as it is.
 * @param {unknown} error
 * @returns {unknown} the same value
 */
function addErrorCode(error) {
  if (!(error instanceof Error) || error.code !== undefined) return error;
  for (const { message, prefix, code, option } of CLASS_ERRORS) {
    if (message !== undefined && error.message === message) {
      return withCode(error, code, option === undefined ? {} : { option });
    }
    if (prefix !== undefined && error.message.startsWith(prefix)) {
      const text = error.message.slice(prefix.length);
      const number = portaudioErrorNumber(text);
      return withCode(error, code, number === undefined ? {} : { portaudioError: number, portaudioErrorText: text });
    }
  }
  return error;
}

/**
 * Reads the capture options and tells which of them were given (present with a value of the type
 * that counts).
 * @param {unknown} options
 * @returns {{ settings: CaptureSettings, given: Set<string> }}
 * @throws {RangeError | TypeError} with the class's own messages, and `code`
 *   ERR_VANTELO_INVALID_OPTION with `option` naming the option
 */
function readCaptureOptions(options) {
  const settings = { ...DEFAULTS };
  const given = new Set();
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) {
    return { settings: Object.freeze(settings), given };
  }
  for (const [name, { min, max }] of Object.entries(LIMITS)) {
    // The device, an index or a string, is read after them, below.
    if (name === 'device' || !(name in options)) continue;
    const value = options[name];
    if (typeof value !== 'number') continue;
    const converted = value | 0;
    settings[name] = converted;
    given.add(name);
    if (converted < min || converted > max) {
      throw addErrorCode(new RangeError(rangeMessage(name)));
    }
  }
  // Checked against the devices only when a capture starts.
  if ('device' in options) {
    const value = options.device;
    if (typeof value === 'number' || typeof value === 'string') {
      settings.device = typeof value === 'number' ? value | 0 : value;
      given.add('device');
    }
  }
  if ('format' in options) {
    const value = options.format;
    if (typeof value === 'string') {
      if (!FORMATS.includes(value)) throw addErrorCode(new TypeError(FORMAT_MESSAGE));
      settings.format = value;
      given.add('format');
    }
  }
  return { settings: Object.freeze(settings), given };
}

/**
 * The settings a `new Vantelo(options)` would capture with, as a frozen plain object. Passing
 * that object to `new Vantelo()` captures exactly the same way.
 * @param {unknown} [options]
 * @returns {Readonly<CaptureSettings>}
 * @throws {RangeError | TypeError} where `new Vantelo(options)` throws, with the same message
 */
function resolveCaptureOptions(options) {
  return readCaptureOptions(options).settings;
}

module.exports = { DEFAULTS, LIMITS, FORMATS, resolveCaptureOptions, readCaptureOptions, addErrorCode };
