'use strict';
// Reading back what the generated signals put into a capture: the counter
// signal, which numbers every frame and channel so that a capture can be
// checked for exactness (nothing lost, duplicated, reordered or altered),
// and the timestamp signal's period headers, for latency.

const { CODES } = require('../lib/errors');
const { virtualError } = require('./errors');

/** The sample formats a virtual device offers, with their ALSA names and sizes. */
const DEVICE_FORMATS = {
  int16: { alsa: 'S16_LE', bytes: 2 },
  int32: { alsa: 'S32_LE', bytes: 4 },
  float32: { alsa: 'FLOAT_LE', bytes: 4 },
  uint8: { alsa: 'U8', bytes: 1 },
};

function formatBytes(format) {
  if (!Object.hasOwn(DEVICE_FORMATS, format)) {
    const known = Object.keys(DEVICE_FORMATS).join(', ');
    throw virtualError(TypeError, CODES.VIRTUAL_INVALID_OPTION, `format must be one of ${known}, not ${format}`);
  }
  return DEVICE_FORMATS[format].bytes;
}

// ---- counter signal ----
//
// With C channels, M = 65536 (int16), 2^32 (int32), 2^24 (float32) or 256
// (uint8) and P = floor(M / C), the sample of channel ch in absolute frame f
// holds v = (f mod P) * C + ch: the integers as the raw bit pattern (read as
// unsigned), float32 as v / 2^24.

const COUNTER_MODULUS = { int16: 65536, int32: 2 ** 32, float32: 2 ** 24, uint8: 256 };

/** The number of frames after which the counter signal repeats. */
function counterPeriod({ format, channels }) {
  formatBytes(format);
  return Math.floor(COUNTER_MODULUS[format] / channels);
}

function sampleReader(format) {
  if (format === 'float32') {
    return (buf, off) => {
      const x = buf.readFloatLE(off) * 16777216;
      return Number.isInteger(x) && x >= 0 && x < 16777216 ? x : -1;
    };
  }
  if (format === 'int32') return (buf, off) => buf.readUInt32LE(off);
  if (format === 'uint8') return (buf, off) => buf[off];
  formatBytes(format);
  return (buf, off) => buf.readUInt16LE(off);
}

/**
 * Decodes the whole frames of one buffer: frames[i] is f mod P of frame i;
 * errors lists the samples whose channel index or frame number is wrong.
 */
function decodeCounter(buf, { format, channels }) {
  const read = sampleReader(format);
  const sb = formatBytes(format);
  const fb = sb * channels;
  const n = Math.floor(buf.length / fb);
  const frames = new Array(n);
  const errors = [];
  for (let i = 0; i < n; i++) {
    const base = i * fb;
    const v0 = read(buf, base);
    if (v0 < 0 || v0 % channels !== 0) {
      errors.push({ frame: i, channel: 0, value: v0 });
      frames[i] = v0 < 0 ? -1 : Math.floor(v0 / channels);
      continue;
    }
    for (let c = 1; c < channels; c++) {
      const v = read(buf, base + c * sb);
      if (v !== v0 + c) errors.push({ frame: i, channel: c, value: v });
    }
    frames[i] = v0 / channels;
  }
  return { frames, errors };
}

/**
 * Checks continuity across chunks: no loss, duplication or reordering, and
 * the channel order within each frame. gaps[].at is the index (in frames
 * pushed so far) of the first frame after the jump; missing is how many
 * frames were skipped, modulo P (a duplicate or a step back shows up as a
 * jump of nearly P). Bytes of a partial frame are carried to the next push.
 */
function createCounterChecker({ format, channels }) {
  const P = counterPeriod({ format, channels });
  const fb = formatBytes(format) * channels;
  let carry = Buffer.alloc(0);
  let count = 0;
  let first = null;
  let last = null;
  const gaps = [];
  const errors = [];
  return {
    period: P,
    push(chunk) {
      let buf = carry.length ? Buffer.concat([carry, chunk]) : chunk;
      const whole = buf.length - (buf.length % fb);
      carry = Buffer.from(buf.subarray(whole));
      buf = buf.subarray(0, whole);
      const d = decodeCounter(buf, { format, channels });
      for (const e of d.errors) errors.push({ ...e, frame: e.frame + count });
      for (let i = 0; i < d.frames.length; i++) {
        const fm = d.frames[i];
        if (fm < 0) continue;
        if (last === null) first = fm;
        else {
          const expected = (last + 1) % P;
          if (fm !== expected) gaps.push({ at: count + i, missing: (fm - expected + P) % P });
        }
        last = fm;
      }
      count += d.frames.length;
    },
    result() {
      return { frames: count, first, last, gaps, errors, partialBytes: carry.length };
    },
  };
}

// ---- timestamp signal ----

/**
 * Each period of the timestamp signal starts with uint64 LE CLOCK_MONOTONIC
 * ns (the moment the period became available: its exact deadline when
 * paced, its generation time when unpaced; comparable with
 * process.hrtime.bigint()), then uint64 LE the period's index since the
 * device was opened. Reads the header at byteOffset.
 */
function readTimestampHeader(buf, byteOffset = 0) {
  return { ns: buf.readBigUInt64LE(byteOffset), period: buf.readBigUInt64LE(byteOffset + 8) };
}

module.exports = {
  DEVICE_FORMATS,
  counterPeriod,
  decodeCounter,
  createCounterChecker,
  readTimestampHeader,
};
