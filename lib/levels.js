'use strict';
// Peak and RMS levels of captured audio, per channel, for a live meter and an
// end-of-recording summary. push() runs on every chunk, so it reads the samples
// through a typed-array view and keeps only per-channel sums.
const { samples, bytesPerSample } = require('./samples');
const { resolveCaptureOptions } = require('./options');

/** @typedef {import('./samples').SampleFormat} SampleFormat */

/**
 * The level of one channel over a stretch of audio. Linear values are fractions of full scale
 * (int16: 32768, float32: 1.0), so -32768 is a peak of 1 and 32767 one of 0.99997; float32 samples
 * beyond ±1.0 give values above 1.
 * @typedef {object} ChannelLevel
 * @property {number} peak largest absolute sample, linear (0 for no samples)
 * @property {number} rms root mean square, linear (0 for no samples)
 * @property {number} peakDbfs `peak` in dBFS; -Infinity for silence
 * @property {number} rmsDbfs `rms` in dBFS; -Infinity for silence
 * @property {number} clipped how many samples were at full scale: int16 -32768 or 32767, float32
 *   |x| >= 1.0
 */

/**
 * @typedef {object} LevelTotals
 * @property {number} frames frames pushed since the meter was created
 * @property {ChannelLevel[]} channels one entry per channel, in channel order
 */

const FULL_SCALE = { int16: 32768, float32: 1 };

class Sums {
  constructor(channels) {
    this.frames = 0;
    this.squares = new Float64Array(channels);
    this.peaks = new Float64Array(channels);
    this.clips = new Float64Array(channels);
  }

  reset() {
    this.frames = 0;
    this.squares.fill(0);
    this.peaks.fill(0);
    this.clips.fill(0);
  }

  add(frames, squares, peaks, clips) {
    this.frames += frames;
    for (let c = 0; c < squares.length; c++) {
      this.squares[c] += squares[c];
      if (peaks[c] > this.peaks[c]) this.peaks[c] = peaks[c];
      this.clips[c] += clips[c];
    }
  }

  levels(fullScale) {
    return Array.from(this.squares, (squares, c) => {
      const peak = this.peaks[c] / fullScale;
      const rms = this.frames === 0 ? 0 : Math.sqrt(squares / this.frames) / fullScale;
      return { peak, rms, peakDbfs: dbfs(peak), rmsDbfs: dbfs(rms), clipped: this.clips[c] };
    });
  }
}

function dbfs(linear) {
  return 20 * Math.log10(linear);
}

// The kernels sum one chunk per channel, striding through the interleaved samples; int16 sums stay
// in integer sample units (exact) and are scaled when reported.
function measureInt16(view, channels, squares, peaks, clips) {
  for (let c = 0; c < channels; c++) {
    let sum = 0;
    let peak = 0;
    let clipped = 0;
    for (let i = c; i < view.length; i += channels) {
      const sample = view[i];
      sum += sample * sample;
      const magnitude = sample < 0 ? -sample : sample;
      if (magnitude > peak) peak = magnitude;
      if (sample === -32768 || sample === 32767) clipped++;
    }
    squares[c] = sum;
    peaks[c] = peak;
    clips[c] = clipped;
  }
}

function measureFloat32(view, channels, squares, peaks, clips) {
  for (let c = 0; c < channels; c++) {
    let sum = 0;
    let peak = 0;
    let clipped = 0;
    for (let i = c; i < view.length; i += channels) {
      const sample = view[i];
      sum += sample * sample;
      const magnitude = sample < 0 ? -sample : sample;
      if (magnitude > peak) peak = magnitude;
      if (magnitude >= 1) clipped++;
    }
    squares[c] = sum;
    peaks[c] = peak;
    clips[c] = clipped;
  }
}

/** Per-channel levels of the chunks pushed into it; made by {@link createLevelMeter}. */
class LevelMeter {
  #channels;
  #format;
  #frameBytes;
  #measure;
  #period;
  #totals;
  // Per-chunk results, reused so that push() allocates nothing per sample.
  #squares;
  #peaks;
  #clips;

  constructor(channels, format) {
    this.#channels = channels;
    this.#format = format;
    this.#frameBytes = channels * bytesPerSample(format);
    this.#measure = format === 'int16' ? measureInt16 : measureFloat32;
    this.#period = new Sums(channels);
    this.#totals = new Sums(channels);
    this.#squares = new Float64Array(channels);
    this.#peaks = new Float64Array(channels);
    this.#clips = new Float64Array(channels);
  }

  /**
   * Adds a chunk of interleaved little-endian samples of the meter's format.
   * @param {Uint8Array} chunk a whole number of frames (an empty chunk is fine); a `Buffer` is a
   *   `Uint8Array`
   * @returns {void}
   * @throws {TypeError} if `chunk` is not a Uint8Array.
   * @throws {RangeError} if its length is not a whole number of frames.
   */
  push(chunk) {
    if (!(chunk instanceof Uint8Array)) throw new TypeError('chunk must be a Buffer or Uint8Array');
    if (chunk.byteLength % this.#frameBytes !== 0) {
      throw new RangeError(
        `chunk length ${chunk.byteLength} is not a whole number of frames (${this.#frameBytes} bytes each)`,
      );
    }
    const view = samples(chunk, this.#format);
    this.#measure(view, this.#channels, this.#squares, this.#peaks, this.#clips);
    const frames = view.length / this.#channels;
    this.#period.add(frames, this.#squares, this.#peaks, this.#clips);
    this.#totals.add(frames, this.#squares, this.#peaks, this.#clips);
  }

  /**
   * The levels of the samples pushed since the last `read()` (or since creation), and the start of
   * a new period.
   * @returns {ChannelLevel[]} one entry per channel, in channel order
   */
  read() {
    const levels = this.#period.levels(FULL_SCALE[this.#format]);
    this.#period.reset();
    return levels;
  }

  /**
   * The levels of everything pushed since creation, for an end-of-recording summary. Does not
   * start a new period.
   * @returns {LevelTotals}
   */
  total() {
    return { frames: this.#totals.frames, channels: this.#totals.levels(FULL_SCALE[this.#format]) };
  }
}

/**
 * A level meter for chunks of interleaved samples, as the addon delivers them.
 *
 * The options are read exactly as `new Vantelo()` reads them (see lib/options.js), so the
 * microphone's options object can be passed as it is (other keys are ignored).
 *
 * @param {object} [options]
 * @param {number} [options.channels=1] an integer from 1 to 32
 * @param {SampleFormat} [options.format='int16']
 * @returns {LevelMeter}
 * @throws {TypeError | RangeError} for invalid options.
 */
function createLevelMeter(options) {
  const { channels, format } = resolveCaptureOptions(options);
  return new LevelMeter(channels, format);
}

/**
 * A dBFS value as 5 columns of text for a meter: one decimal ("-12.3", " -3.0", "  0.0"), whole
 * decibels when one decimal does not fit (" -120"), " -inf" for silence.
 * @param {number} value
 * @returns {string}
 * @throws {TypeError} if `value` is not a number.
 */
function formatDbfs(value) {
  if (typeof value !== 'number') throw new TypeError('value must be a number');
  if (value === -Infinity) return ' -inf';
  if (Number.isNaN(value)) return '  nan';
  const text = value.toFixed(1);
  return (text.length <= 5 ? text : value.toFixed(0)).padStart(5);
}

/**
 * A bar of exactly `width` columns for a level in dBFS: empty at or below `floor`, full at 0 dBFS
 * or above, linear in decibels in between (rounded to the nearest column).
 * @param {number} dbfs the level; -Infinity and NaN give an empty bar
 * @param {number} width columns, a non-negative integer
 * @param {object} [options]
 * @param {number} [options.floor=-60] the level of an empty bar, a finite negative number
 * @param {boolean} [options.ascii=false] draw with '#' and '-' instead of '█' and '·'
 * @returns {string}
 * @throws {TypeError | RangeError} for a `dbfs` that is not a number, or an invalid width or floor.
 */
function meterBar(dbfs, width, { floor = -60, ascii = false } = {}) {
  if (typeof dbfs !== 'number') throw new TypeError('dbfs must be a number');
  if (typeof width !== 'number' || !Number.isInteger(width)) throw new TypeError('width must be an integer');
  if (width < 0) throw new RangeError('width must not be negative');
  if (typeof floor !== 'number' || !Number.isFinite(floor) || floor >= 0) {
    throw new RangeError('floor must be a finite negative number of dBFS');
  }
  const fraction = Number.isNaN(dbfs) ? 0 : Math.min(Math.max((dbfs - floor) / -floor, 0), 1);
  const filled = Math.round(fraction * width);
  const [full, empty] = ascii ? ['#', '-'] : ['█', '·'];
  return full.repeat(filled) + empty.repeat(width - filled);
}

module.exports = { createLevelMeter, formatDbfs, meterBar };
