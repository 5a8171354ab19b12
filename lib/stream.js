'use strict';
// A Readable over one capture, for pipe(), pipeline() and `for await`.
//
// A microphone cannot be paused: when the consumer stops reading, the audio
// keeps coming. The stream therefore holds at most `maxBufferedSeconds` of it
// and drops the oldest chunks beyond that, reporting them through 'overflow'
// and its counters. That bound applies to what has reached JavaScript: while
// the event loop is blocked, the audio waits in the addon's own queue, which
// only the next turns of the loop can empty into this one.
//
// The class tells the stream how its capture ended, after the last chunk: at
// stop(), or because the device stopped delivering (then the stream fails with
// that error, ERR_VANTELO_DEVICE_STOPPED, once the reader has taken the chunks
// captured before it). Nothing is polled and nothing is guessed from the timing
// of chunks, so a slow reader or a blocked event loop cannot raise it. Audio
// the device itself lost (an overrun: the capture fell a buffer behind) is
// reported with the chunk after it, and the stream passes that on as
// 'overrun', apart from its own 'overflow'.

const { Readable, addAbortSignal } = require('node:stream');
const { Vantelo } = require('..');
const { samples, bytesPerSample } = require('./samples');
const { readCaptureOptions, addErrorCode, LIMITS } = require('./options');
const { CODES, withCode } = require('./errors');
const { Rechunker } = require('./rechunk');

const DEFAULT_MAX_BUFFERED_SECONDS = 10;
const DEVICE_STOPPED = CODES.DEVICE_STOPPED;
const LAST_CHUNK = ['keep', 'drop', 'pad'];

function streamOption(options, name) {
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) return undefined;
  return options[name];
}

function optionError(Kind, option, message) {
  return withCode(new Kind(message), CODES.INVALID_OPTION, { option });
}

class MicrophoneStream extends Readable {
  /**
   * @param {object} [options] the capture options of `new Vantelo()`, read as the class reads
   *   them (see lib/options.js), plus:
   * @param {number} [options.maxBufferedSeconds=10] most audio held for a slow reader
   * @param {number} [options.chunkDuration] milliseconds of audio per chunk; chunks are then cut to exactly that many frames
   * @param {'keep' | 'drop' | 'pad'} [options.lastChunk='keep'] with chunkDuration, what happens to
   *   a last chunk shorter than that when the capture ends: delivered as it is, dropped, or padded
   *   with silence to the full length
   * @param {number} [options.highWaterMark=1] chunks the Readable itself buffers ahead of the reader
   * @param {AbortSignal} [options.signal] aborting it destroys the stream with an AbortError
   */
  constructor(options = {}) {
    // The capture options first, so that their errors are the class's own, in its order.
    const { settings, given } = readCaptureOptions(options);
    const maxBufferedSeconds = streamOption(options, 'maxBufferedSeconds') ?? DEFAULT_MAX_BUFFERED_SECONDS;
    const chunkDuration = streamOption(options, 'chunkDuration');
    const lastChunk = streamOption(options, 'lastChunk') ?? 'keep';
    const highWaterMark = streamOption(options, 'highWaterMark') ?? 1;
    const signal = streamOption(options, 'signal');
    const objectMode = streamOption(options, 'objectMode');
    if (typeof maxBufferedSeconds !== 'number' || !(maxBufferedSeconds > 0)) {
      throw optionError(RangeError, 'maxBufferedSeconds', 'maxBufferedSeconds must be a positive number');
    }
    if (!LAST_CHUNK.includes(lastChunk)) {
      throw optionError(TypeError, 'lastChunk', "lastChunk must be 'keep', 'drop' or 'pad'");
    }
    if (typeof highWaterMark !== 'number' || !Number.isInteger(highWaterMark) || highWaterMark < 0) {
      throw optionError(
        RangeError,
        'highWaterMark',
        'highWaterMark must be a non-negative integer (a number of chunks)',
      );
    }
    if (objectMode !== undefined && objectMode !== true) {
      throw optionError(
        TypeError,
        'objectMode',
        'objectMode cannot be turned off: the stream always reads whole chunks',
      );
    }
    if (signal !== undefined && !(signal instanceof AbortSignal)) {
      throw optionError(TypeError, 'signal', 'signal must be an AbortSignal');
    }

    const { sampleRate } = settings;
    let chunkFrames = null;
    const capture = { ...settings };
    if (chunkDuration !== undefined) {
      chunkFrames = (sampleRate * chunkDuration) / 1000;
      if (typeof chunkDuration !== 'number' || !Number.isInteger(chunkFrames) || chunkFrames < 1) {
        throw optionError(
          RangeError,
          'chunkDuration',
          `chunkDuration must give a whole number of frames at ${sampleRate} Hz`,
        );
      }
      // Capture in chunks of that size when the class allows it, so nothing needs cutting.
      const { min, max } = LIMITS.framesPerBuffer;
      if (!given.has('framesPerBuffer') && chunkFrames >= min && chunkFrames <= max) {
        capture.framesPerBuffer = chunkFrames;
      }
    }
    // The class gets the resolved values only, so that nothing is read from `options` twice.
    let mic;
    try {
      mic = new Vantelo(capture);
    } catch (error) {
      throw addErrorCode(error);
    }

    super({ objectMode: true, highWaterMark });
    this._mic = mic;
    /** The settings the capture runs with, resolved as the class resolves them. */
    this.settings = Object.freeze(capture);
    this.sampleRate = capture.sampleRate;
    this.channels = capture.channels;
    this.format = capture.format;
    this.framesPerBuffer = capture.framesPerBuffer;
    this.device = capture.device;
    this.bytesPerFrame = this.channels * bytesPerSample(this.format);
    this.chunkFrames = chunkFrames;
    this.lastChunk = lastChunk;
    this.maxBufferedSeconds = maxBufferedSeconds;

    /** Frames dropped because the reader fell more than maxBufferedSeconds behind. */
    this.framesDropped = 0;
    /** Frames handed to the reader so far. */
    this.framesRead = 0;
    /** Device overruns so far: the device lost audio because the capture fell a buffer behind. */
    this.overruns = 0;
    /** Frames the device's overruns lost (never captured into any chunk). */
    this.framesLost = 0;

    this._maxBufferedBytes = Math.max(1, Math.floor(maxBufferedSeconds * this.sampleRate)) * this.bytesPerFrame;
    this._queue = [];
    this._queueHead = 0;
    this._queuedBytes = 0;
    this._rechunker = chunkFrames === null ? null : new Rechunker(chunkFrames * this.bytesPerFrame);
    this._emitChunk = (chunk) => this._enqueue(chunk);
    this._overflowFrames = 0;
    this._overflowScheduled = false;
    this._overrun = null;
    this._wanted = false;
    this._stopping = false;
    this._ending = false;
    this._ended = false;
    /** The error waiting for the reader to take the last chunks, once the device has stopped. */
    this._fault = null;
    // Taken here rather than by the Readable, so that an aborted signal finds the stream complete.
    if (signal !== undefined) addAbortSignal(signal, this);
  }

  _construct(callback) {
    if (this.destroyed) {
      callback();
      return;
    }
    // Stopped before it started: it ends with nothing, and nothing is opened.
    if (this._stopping) {
      callback();
      this._ending = true;
      process.nextTick(() => this._flush());
      return;
    }
    try {
      this._mic.start(
        (error, chunk, info) => this._onChunk(chunk, info),
        (error, totals) => this._onEnd(error, totals),
      );
    } catch (error) {
      callback(addErrorCode(error));
      return;
    }
    callback();
  }

  /** Whether the device is still capturing. */
  get capturing() {
    return this._mic.isOpen();
  }

  /** A typed view of one of this stream's chunks (Int16Array or Float32Array), without copying. */
  samples(chunk) {
    return samples(chunk, this.format);
  }

  /**
   * Stops capturing and ends the stream after the chunks already captured.
   * Use destroy() to end at once and discard them.
   */
  stop() {
    if (this._stopping || this.destroyed || this._fault !== null) return;
    this._stopping = true;
    this._mic.stop();
  }

  // The class's end notification, after the capture's last chunk: the end of the stream once
  // the reader has what is queued, or, when the device stopped, its error then. An error that
  // comes after stop() was asked for ends the stream as the stop would.
  _onEnd(error, totals) {
    this._noteOverrun(totals.overruns - this.overruns, totals.framesLost - this.framesLost);
    if (this.destroyed) return;
    this._takeRest();
    if (error !== null && !this._stopping) {
      this._fault = error;
      this._failWhenRead();
      return;
    }
    this._ending = true;
    this._flush();
  }

  // The error waits until the reader has every chunk (destroy() would discard them), that is
  // until a read takes the last one (see read()). A stream nobody reads never fails, and holds
  // nothing that keeps the process alive.
  _failWhenRead() {
    if (this._fault === null || this.destroyed) return;
    if (this._queuedLength() === 0 && this.readableLength === 0) {
      this._emitOverrun();
      this.destroy(this._fault);
    }
  }

  _onChunk(chunk, info) {
    if (this.destroyed) return;
    if (info.overruns > 0 || info.framesLost > 0) this._noteOverrun(info.overruns, info.framesLost);
    if (this._rechunker === null) this._enqueue(chunk);
    else this._rechunker.push(chunk, this._emitChunk);
  }

  // At most one 'overrun' per turn of the event loop, with what that turn brought; what is
  // pending when the stream ends comes before its end.
  _noteOverrun(overruns, framesLost) {
    if (overruns === 0 && framesLost === 0) return;
    this.overruns += overruns;
    this.framesLost += framesLost;
    if (this._overrun !== null) {
      this._overrun.overruns += overruns;
      this._overrun.framesLost += framesLost;
      return;
    }
    this._overrun = { overruns, framesLost };
    setImmediate(() => this._emitOverrun());
  }

  _emitOverrun() {
    const pending = this._overrun;
    if (pending === null) return;
    this._overrun = null;
    if (this.destroyed) return;
    this.emit('overrun', {
      ...pending,
      totalOverruns: this.overruns,
      totalFramesLost: this.framesLost,
    });
  }

  _queuedLength() {
    return this._queue.length - this._queueHead;
  }

  _shift() {
    const chunk = this._queue[this._queueHead];
    this._queue[this._queueHead] = undefined;
    this._queueHead += 1;
    // Compact now and then, so that shifting stays O(1) and the array does not keep its old length.
    if (this._queueHead >= 1024 && this._queueHead * 2 >= this._queue.length) {
      this._queue = this._queue.slice(this._queueHead);
      this._queueHead = 0;
    }
    this._queuedBytes -= chunk.length;
    return chunk;
  }

  _enqueue(chunk) {
    this._queue.push(chunk);
    this._queuedBytes += chunk.length;
    this._flush();
    let dropped = 0;
    while (this._queuedBytes > this._maxBufferedBytes && this._queuedLength() > 0) {
      dropped += this._shift().length / this.bytesPerFrame;
    }
    if (this._queuedLength() === 0 && this._queueHead > 0) {
      this._queue = [];
      this._queueHead = 0;
    }
    if (dropped > 0) this._reportOverflow(dropped);
  }

  // At most one 'overflow' per turn of the event loop, with what that turn dropped.
  _reportOverflow(frames) {
    this.framesDropped += frames;
    this._overflowFrames += frames;
    if (this._overflowScheduled) return;
    this._overflowScheduled = true;
    setImmediate(() => {
      this._overflowScheduled = false;
      const framesDropped = this._overflowFrames;
      this._overflowFrames = 0;
      if (this.destroyed) return;
      this.emit('overflow', { framesDropped, totalFramesDropped: this.framesDropped });
    });
  }

  // Hands queued chunks to the Readable only while it asks for more, so that
  // the queue here, which is bounded, is where a slow reader's backlog waits.
  _flush() {
    while (this._wanted && this._queuedLength() > 0) {
      const chunk = this._shift();
      this.framesRead += chunk.length / this.bytesPerFrame;
      this._wanted = this.push(chunk);
    }
    if (this._ending && !this._ended && this._queuedLength() === 0) {
      this._ended = true;
      this._emitOverrun();
      this.push(null);
    }
  }

  _read() {
    this._wanted = true;
    this._flush();
  }

  // Every way of reading goes through read() (for await, 'data' and pipe(), 'readable'). A read
  // that finds the Readable empty wants the next chunk, even where the Readable does not pass
  // that on to _read(): while it is still being constructed, and with highWaterMark 0 after that.
  // And since it asks for no more after a _read() it found nothing for, this is also where the
  // stream learns that the reader has taken the last chunk before a pending error.
  read(size) {
    if (this.readableLength === 0) {
      this._wanted = true;
      this._flush();
    }
    const chunk = super.read(size);
    if (this._fault !== null) this._failWhenRead();
    return chunk;
  }

  // The tail shorter than chunkDuration, as `lastChunk` says.
  _takeRest() {
    if (this._rechunker === null) return;
    const rest = this._rechunker.takeRest();
    if (rest === null || this.lastChunk === 'drop') return;
    if (this.lastChunk === 'keep') {
      this._enqueue(rest);
      return;
    }
    const padded = Buffer.alloc(this._rechunker.size);
    padded.set(rest);
    this._enqueue(padded);
  }

  _destroy(error, callback) {
    this._mic.stop();
    // Dropping every reference lets V8 free the chunks' memory as soon as it collects.
    this._queue = [];
    this._queueHead = 0;
    this._queuedBytes = 0;
    this._rechunker?.clear();
    callback(error);
  }
}

/** Creates a MicrophoneStream; the same as `new MicrophoneStream(options)`. */
function createMicrophoneStream(options) {
  return new MicrophoneStream(options);
}

module.exports = { MicrophoneStream, createMicrophoneStream, samples, DEVICE_STOPPED };
