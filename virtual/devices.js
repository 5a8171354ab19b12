'use strict';
// One virtual device's options, checked and turned into the fields of its
// ALSA PCM definition (the plugin's configuration; plugin/vmic.c says what
// each field does). Every mistake is an error with a code and the option's
// name, before any file is written.

const path = require('node:path');
const { CODES } = require('../lib/errors');

const { virtualError } = require('./errors');
const { DEVICE_FORMATS } = require('./signals');
const { ENCODINGS, MAX_FILE_CHANNELS, readWavFile, rawFileBytes } = require('./source');

const SIGNALS = ['sine', 'silence', 'noise', 'counter', 'timestamp'];
const DEFAULT_NAME = 'virtual';
const NAME_RE = /^[A-Za-z][A-Za-z0-9_]*$/;
// `default` is the alias; `null` and `vmic_absent` are defined beside the devices (config.js).
const RESERVED_NAMES = ['default', 'null', 'vmic_absent'];
// The longest list of rates or channel counts the plugin takes.
const MAX_LIST = 64;

const OPTION_NAMES = [
  'name',
  'play',
  'data',
  'signal',
  'frequency',
  'amplitude',
  'seed',
  'sampleRate',
  'channels',
  'format',
  'formats',
  'paced',
  'loop',
  'mmap',
  'unplugAfterFrames',
  'unplugAfterSeconds',
  'unplugAtEnd',
  'refuseOpen',
  'refuseStart',
  'refuseRecovery',
  'overrunEveryPeriods',
  'measureCpu',
  'stats',
  'outputOnly',
  'pcm',
];
const BOOLEAN_FIELDS = {
  paced: 'paced',
  mmap: 'mmap',
  refuseStart: 'fail_start',
  refuseRecovery: 'fail_prepare_after_xrun',
  measureCpu: 'cpu_time',
};

function show(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'bigint') return `${value}n`;
  if (Array.isArray(value)) return 'an array';
  if (value === null) return 'null';
  if (typeof value === 'object') return 'an object';
  return String(value);
}

function editDistance(a, b) {
  const row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    let diagonal = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const above = row[j];
      row[j] = Math.min(
        row[j] + 1,
        row[j - 1] + 1,
        diagonal + (a[i - 1].toLowerCase() === b[j - 1].toLowerCase() ? 0 : 1),
      );
      diagonal = above;
    }
  }
  return row[b.length];
}

/** The error for an option nobody knows, naming the closest known one. */
function unknownOption(key, known, where) {
  const [closest] = known
    .map((name) => [name, editDistance(key, name)])
    .filter(([, distance]) => distance <= 2)
    .sort((a, b) => a[1] - b[1]);
  const hint = closest ? ` (did you mean '${closest[0]}'?)` : `; the options are ${known.join(', ')}`;
  return virtualError(TypeError, CODES.VIRTUAL_UNKNOWN_OPTION, `unknown option '${key}'${where}${hint}`, {
    option: key,
  });
}

function invalidOption(Type, option, message) {
  return virtualError(Type, CODES.VIRTUAL_INVALID_OPTION, message, { option });
}

/** Checks and returns the options as one device's definition. */
function normalizeDevice(options, { dir, single }) {
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw invalidOption(TypeError, 'devices', `a device's options must be an object, not ${show(options)}`);
  }
  const named = typeof options.name === 'string' ? ` of device '${options.name}'` : '';
  for (const key of Object.keys(options))
    if (!OPTION_NAMES.includes(key)) throw unknownOption(key, OPTION_NAMES, named);
  const given = (key) => options[key] !== undefined;
  const where = named ? `device '${options.name}': ` : '';
  const fail = (Type, key, what) =>
    invalidOption(Type, key, `${where}${key} must be ${what}, not ${show(options[key])}`);
  const conflict = (key, why) => invalidOption(TypeError, key, `${where}${key} ${why}`);

  const name = given('name') ? options.name : single ? DEFAULT_NAME : undefined;
  if (name === undefined) throw invalidOption(TypeError, 'name', 'each of several devices needs a name');
  const badName = (Type, what) => invalidOption(Type, 'name', `name must be ${what}, not ${show(name)}`);
  if (typeof name !== 'string' || !NAME_RE.test(name)) throw badName(TypeError, 'a letter, then letters, digits or _');
  if (RESERVED_NAMES.includes(name)) throw badName(RangeError, `other than ${RESERVED_NAMES.join(', ')}`);

  const boolean = (key) => {
    if (given(key) && typeof options[key] !== 'boolean') throw fail(TypeError, key, 'true or false');
    return options[key];
  };
  const alone = (key, body) => {
    const others = Object.keys(options).filter((k) => k !== key && k !== 'name' && given(k));
    if (others.length) throw conflict(others[0], `cannot be given with ${key}`);
    return { name, kind: 'other', body, writes: [] };
  };
  if (boolean('outputOnly')) return alone('outputOnly', 'type asym playback.pcm "null"');
  if (given('pcm')) {
    if (typeof options.pcm !== 'string' || !options.pcm.trim()) throw fail(TypeError, 'pcm', 'an ALSA PCM definition');
    return alone('pcm', options.pcm);
  }

  const fields = [];
  const field = (key, value) => fields.push([key, value]);
  const writes = [];
  const sources = ['play', 'data', 'signal'].filter(given);
  if (sources.length > 1) throw conflict(sources[1], `cannot be given with ${sources[0]}`);
  const source = sources[0] ?? 'signal';
  const signal = source === 'signal' ? (options.signal ?? 'sine') : 'file';
  if (source === 'signal' && !SIGNALS.includes(signal)) throw fail(TypeError, 'signal', `one of ${SIGNALS.join(', ')}`);
  field('signal', signal);

  // What the source offers: its own rate and channels for a file or data;
  // for a generated signal, what the options say (any by default).
  let frames = null;
  if (source === 'signal') {
    for (const key of ['format', 'loop', 'unplugAtEnd']) {
      if (given(key)) throw conflict(key, 'applies to play and data, not to a generated signal');
    }
    rangeOption(options, 'sampleRate', ['rates', 'rate_min', 'rate_max'], fail, field);
    rangeOption(options, 'channels', ['channels', 'channels_min', 'channels_max'], fail, field);
  } else {
    let description;
    const raw = source === 'data' || given('format');
    if (raw) {
      const format = options.format ?? 'int16';
      if (!Object.hasOwn(ENCODINGS, format))
        throw fail(TypeError, 'format', `one of ${Object.keys(ENCODINGS).join(', ')}`);
      for (const key of ['sampleRate', 'channels']) {
        if (!given(key)) throw conflict(key, `is needed to play raw ${source === 'data' ? 'data' : 'files'}`);
        if (!Number.isSafeInteger(options[key]) || options[key] < 1) throw fail(RangeError, key, 'a positive integer');
      }
      if (options.channels > MAX_FILE_CHANNELS) throw fail(RangeError, 'channels', `at most ${MAX_FILE_CHANNELS}`);
      let file;
      let bytes;
      if (source === 'data') {
        const data = bytesOf(options.data);
        if (!data) throw fail(TypeError, 'data', 'a Buffer, a typed array or an ArrayBuffer');
        file = path.join(dir, `${name}.raw`);
        bytes = data.length;
        writes.push({ file, data });
      } else {
        if (typeof options.play !== 'string' || !options.play) throw fail(TypeError, 'play', 'a file name');
        file = path.resolve(options.play);
        bytes = rawFileBytes(file);
      }
      description = {
        file,
        offset: 0,
        bytes,
        encoding: format,
        sampleRate: options.sampleRate,
        channels: options.channels,
      };
    } else {
      if (typeof options.play !== 'string' || !options.play) throw fail(TypeError, 'play', 'a file name');
      for (const key of ['sampleRate', 'channels']) {
        if (given(key)) throw conflict(key, 'comes from the WAV file (give format too to play a raw file)');
      }
      description = readWavFile(path.resolve(options.play));
    }
    const { bytes: sampleBytes, plugin } = ENCODINGS[description.encoding];
    frames = Math.floor(description.bytes / (sampleBytes * description.channels));
    field('file', { path: description.file });
    field('file_offset', description.offset);
    field('file_bytes', frames * sampleBytes * description.channels);
    field('file_encoding', plugin);
    field('file_channels', description.channels);
    field('rates', [description.sampleRate]);
    field('channels', [description.channels]);
    field('loop', boolean('loop') === true);
    if (boolean('unplugAtEnd')) {
      if (options.loop) throw conflict('unplugAtEnd', 'cannot be given with loop: a looped source has no end');
      field('unplug_at_end', true);
    }
  }

  if (given('frequency')) {
    if (signal !== 'sine') throw conflict('frequency', "applies to signal 'sine'");
    if (typeof options.frequency !== 'number' || !(options.frequency > 0) || !Number.isFinite(options.frequency)) {
      throw fail(RangeError, 'frequency', 'a positive number of Hz');
    }
    field('frequency', options.frequency);
  }
  if (given('amplitude')) {
    if (signal !== 'sine' && signal !== 'noise') throw conflict('amplitude', "applies to signals 'sine' and 'noise'");
    if (typeof options.amplitude !== 'number' || !(options.amplitude >= 0 && options.amplitude <= 1)) {
      throw fail(RangeError, 'amplitude', 'a number from 0 to 1');
    }
    field('amplitude', options.amplitude);
  }
  if (given('seed')) {
    if (signal !== 'noise') throw conflict('seed', "applies to signal 'noise'");
    if (!Number.isSafeInteger(options.seed) || options.seed < 0) throw fail(RangeError, 'seed', 'an integer ≥ 0');
    field('seed', options.seed);
  }
  if (given('formats')) {
    const formats = options.formats;
    const known = Object.keys(DEVICE_FORMATS);
    if (
      !Array.isArray(formats) ||
      formats.length === 0 ||
      !formats.every((f) => known.includes(f)) ||
      new Set(formats).size !== formats.length
    ) {
      throw fail(TypeError, 'formats', `a list of different ones of ${known.join(', ')}`);
    }
    field(
      'formats',
      formats.map((f) => DEVICE_FORMATS[f].alsa),
    );
  }
  for (const [key, plugin] of Object.entries(BOOLEAN_FIELDS)) if (given(key)) field(plugin, boolean(key));
  for (const [key, plugin] of [
    ['unplugAfterFrames', 'fail_after_frames'],
    ['overrunEveryPeriods', 'xrun_every_periods'],
  ]) {
    if (!given(key)) continue;
    if (!Number.isSafeInteger(options[key]) || options[key] < 1) throw fail(RangeError, key, 'a positive integer');
    field(plugin, options[key]);
  }
  if (given('unplugAfterSeconds')) {
    const seconds = options.unplugAfterSeconds;
    if (typeof seconds !== 'number' || !(seconds > 0) || !Number.isFinite(seconds)) {
      throw fail(RangeError, 'unplugAfterSeconds', 'a positive number');
    }
    field('fail_after_seconds', seconds);
  }
  const stats = boolean('stats') !== false;
  // Listed, never opened: its counters stay null.
  if (boolean('refuseOpen')) return { name, kind: 'vmic', body: 'type vmic\n  absent true', stats, writes };
  return { name, kind: 'vmic', fields, stats, writes, frames };
}

// sampleRate or channels of a generated signal: one value, a list, or { min, max }.
function rangeOption(options, key, [listField, minField, maxField], fail, field) {
  const value = options[key];
  if (value === undefined) return;
  const valid = (n) => Number.isSafeInteger(n) && n >= 1 && n <= 2 ** 31 - 1;
  if (typeof value === 'number') {
    if (!valid(value)) throw fail(RangeError, key, 'a positive integer');
    field(listField, [value]);
  } else if (Array.isArray(value)) {
    if (value.length === 0 || value.length > MAX_LIST || !value.every(valid)) {
      throw fail(RangeError, key, `a list of 1 to ${MAX_LIST} positive integers`);
    }
    field(listField, value);
  } else if (value && typeof value === 'object') {
    const keys = Object.keys(value);
    if (keys.length === 0 || !keys.every((k) => k === 'min' || k === 'max') || !keys.every((k) => valid(value[k]))) {
      throw fail(RangeError, key, 'a positive integer, a list of them or { min, max }');
    }
    if (value.min !== undefined && value.max !== undefined && value.min > value.max) {
      throw fail(RangeError, key, '{ min, max } with min ≤ max');
    }
    if (value.min !== undefined) field(minField, value.min);
    if (value.max !== undefined) field(maxField, value.max);
  } else {
    throw fail(TypeError, key, 'a positive integer, a list of them or { min, max }');
  }
}

function bytesOf(data) {
  if (Buffer.isBuffer(data)) return data;
  if (ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && data instanceof SharedArrayBuffer)) {
    return Buffer.from(data);
  }
  return null;
}

module.exports = { normalizeDevice, unknownOption, invalidOption, show, OPTION_NAMES, SIGNALS, DEFAULT_NAME };
