'use strict';
// Peak and RMS levels of captured audio, per channel, for a live meter and an
// end-of-recording summary. push() runs on every chunk, so it reads the samples
// through a typed-array view and keeps only per-channel sums.
const { samples, bytesPerSample } = require('./samples');
const { resolveCaptureOptions } = require('./options');
const { CODES, withCode } = require('./errors');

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
    for (let channel = 0; channel < squares.length; channel++) {
      this.squares[channel] += squares[channel];
      if (peaks[channel] > this.peaks[channel]) this.peaks[channel] = peaks[channel];
      this.clips[channel] += clips[channel];
    }
  }

  levels(fullScale) {
    return Array.from(this.squares, (squares, channel) => {
      const peak = this.peaks[channel] / fullScale;
      const rms = this.frames === 0 ? 0 : Math.sqrt(squares / this.frames) / fullScale;
      return { peak, rms, peakDbfs: dbfs(peak), rmsDbfs: dbfs(rms), clipped: this.clips[channel] };
    });
  }
}

function dbfs(linear) {
  return 20 * Math.log10(linear);
}

// The kernel sums one chunk per channel, striding through the interleaved samples; int16 sums stay
// in integer sample units (exact) and are scaled when reported. A sample counts as clipped at or
// beyond the format's limits: int16 -32768 and 32767, float32 -1.0 and 1.0.
const CLIP_LIMITS = { int16: [-32768, 32767], float32: [-1, 1] };

function measure(view, channels, [low, high], squares, peaks, clips) {
  for (let channel = 0; channel < channels; channel++) {
    let sum = 0;
    let peak = 0;
    let clipped = 0;
    for (let index = channel; index < view.length; index += channels) {
      const sample = view[index];
      sum += sample * sample;
      const magnitude = sample < 0 ? -sample : sample;
      if (magnitude > peak) peak = magnitude;
      if (sample <= low || sample >= high) clipped++;
    }
    squares[channel] = sum;
    peaks[channel] = peak;
    clips[channel] = clipped;
  }
}

/** Per-channel levels of the chunks pushed into it; made by {@link createLevelMeter}. */
class LevelMeter {
  #channels;
  #format;
  #frameBytes;
  #limits;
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
    this.#limits = CLIP_LIMITS[format];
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
    if (!(chunk instanceof Uint8Array)) {
      throw withCode(new TypeError('chunk must be a Buffer or Uint8Array'), CODES.INVALID_ARGUMENT);
    }
    if (chunk.byteLength % this.#frameBytes !== 0) {
      throw withCode(
        new RangeError(
          `chunk length ${chunk.byteLength} is not a whole number of frames (${this.#frameBytes} bytes each)`,
        ),
        CODES.INVALID_ARGUMENT,
      );
    }
    const view = samples(chunk, this.#format);
    measure(view, this.#channels, this.#limits, this.#squares, this.#peaks, this.#clips);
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

module.exports = { createLevelMeter };
