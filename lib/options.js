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

/** @typedef {'int16' | 'float32'} SampleFormat */

/**
 * @typedef {object} CaptureSettings
 * @property {number} sampleRate
 * @property {number} channels
 * @property {number} framesPerBuffer
 * @property {number | string} device an index (negative: the default input), or an id or name
 * @property {SampleFormat} format
 */

const DEFAULTS = Object.freeze({ sampleRate: 16000, channels: 1, framesPerBuffer: 1600, device: -1, format: 'int16' });

// [name, lowest, highest], read in this order, then `device`, then `format`.
const INTEGER_OPTIONS = [
  ['sampleRate', 1000, 384000],
  ['channels', 1, 32],
  ['framesPerBuffer', 64, 65536],
];

/**
 * Reads the capture options and tells which of them were given (present with a value of the type
 * that counts).
 * @param {unknown} options
 * @returns {{ settings: CaptureSettings, given: Set<string> }}
 * @throws {RangeError | TypeError} with the class's own messages
 */
function readCaptureOptions(options) {
  const settings = { ...DEFAULTS };
  const given = new Set();
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) {
    return { settings: Object.freeze(settings), given };
  }
  for (const [name, min, max] of INTEGER_OPTIONS) {
    if (!(name in options)) continue;
    const value = options[name];
    if (typeof value !== 'number') continue;
    const converted = value | 0;
    settings[name] = converted;
    given.add(name);
    if (converted < min || converted > max) {
      throw new RangeError(`${name} must be between ${min} and ${max}`);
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
      if (value !== 'int16' && value !== 'float32') throw new TypeError("format must be 'int16' or 'float32'");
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

module.exports = { DEFAULTS, resolveCaptureOptions, readCaptureOptions };
