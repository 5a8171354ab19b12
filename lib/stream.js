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
// A capture whose device fails ends by itself (isOpen() turns false after the
// chunks captured before the fault). The stream watches for exactly that, a
// capture that ended without stop() or destroy(), and then fails with
// ERR_VANTELO_DEVICE_STOPPED once the reader has taken those chunks. It never
// guesses from the timing of chunks, so a slow reader or a blocked event loop
// cannot raise it.

const { Readable, addAbortSignal } = require('node:stream');
const { Vantelo } = require('..');
const { samples, bytesPerSample } = require('./samples');
const { readCaptureOptions } = require('./options');
const { Rechunker } = require('./rechunk');

const DEFAULT_MAX_BUFFERED_SECONDS = 10;
const DEVICE_STOPPED = 'ERR_VANTELO_DEVICE_STOPPED';
// How often a running capture is asked whether it is still open.
const WATCH_MS = 100;
// How often, after a device fault, the stream looks whether the reader has taken the last chunk.
const FAIL_CHECK_MS = 10;
const LAST_CHUNK = ['keep', 'drop', 'pad'];

function streamOption(options, name) {
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) return undefined;
  return options[name];
}

function deviceStoppedError() {
  const error = new Error('the device stopped delivering audio');
  error.code = DEVICE_STOPPED;
  return error;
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
      throw new RangeError('maxBufferedSeconds must be a positive number');
    }
    if (!LAST_CHUNK.includes(lastChunk)) throw new TypeError("lastChunk must be 'keep', 'drop' or 'pad'");
    if (typeof highWaterMark !== 'number' || !Number.isInteger(highWaterMark) || highWaterMark < 0) {
      throw new RangeError('highWaterMark must be a non-negative integer (a number of chunks)');
    }
    if (objectMode !== undefined && objectMode !== true) {
      throw new TypeError('objectMode cannot be turned off: the stream always reads whole chunks');
    }
    if (signal !== undefined && !(signal instanceof AbortSignal)) throw new TypeError('signal must be an AbortSignal');

    const { sampleRate } = settings;
    let chunkFrames = null;
    const capture = { ...settings };
    if (chunkDuration !== undefined) {
      chunkFrames = (sampleRate * chunkDuration) / 1000;
      if (typeof chunkDuration !== 'number' || !Number.isInteger(chunkFrames) || chunkFrames < 1) {
        throw new RangeError(`chunkDuration must give a whole number of frames at ${sampleRate} Hz`);
      }
      // Capture in chunks of that size when the device allows it, so nothing needs cutting.
      if (!given.has('framesPerBuffer') && chunkFrames >= 64 && chunkFrames <= 65536) {
        capture.framesPerBuffer = chunkFrames;
      }
    }
    // The class gets the resolved values only, so that nothing is read from `options` twice.
    const mic = new Vantelo(capture);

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

    this._maxBufferedBytes = Math.max(1, Math.floor(maxBufferedSeconds * this.sampleRate)) * this.bytesPerFrame;
    this._queue = [];
    this._queueHead = 0;
    this._queuedBytes = 0;
    this._rechunker = chunkFrames === null ? null : new Rechunker(chunkFrames * this.bytesPerFrame);
    this._emitChunk = (chunk) => this._enqueue(chunk);
    this._overflowFrames = 0;
    this._overflowScheduled = false;
    this._wanted = false;
    this._stopping = false;
    this._ending = false;
    this._ended = false;
    this._arrivedSinceCheck = false;
    this._watch = null;
    /** The error waiting for the reader to take the last chunks, once the device has stopped. */
    this._fault = null;
    this._failTimer = null;
    // Taken here rather than by the Readable, so that an aborted signal finds the stream complete.
    if (signal !== undefined) addAbortSignal(signal, this);
  }

  _construct(callback) {
    if (this.destroyed) {
      callback();
      return;
    }
    try {
      this._mic.start((error, chunk) => this._onChunk(chunk));
    } catch (error) {
      callback(error);
      return;
    }
    this._watch = setInterval(() => this._checkDevice(), WATCH_MS);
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
    this._stopWatching();
    this._mic.stop();
    this._endWhenDrained();
  }

  _stopWatching() {
    clearInterval(this._watch);
    this._watch = null;
  }

  // The capture ended without stop(): its device failed. Every chunk captured before the fault
  // has been delivered by now, so the end is known.
  _checkDevice() {
    if (this._stopping || this.destroyed || this._mic.isOpen()) return;
    this._stopWatching();
    this._fault = deviceStoppedError();
    this._takeRest();
    this._failWhenRead();
  }

  // The error waits until the reader has every chunk; destroy() would discard them. The Readable
  // asks for no more once a _read() went unanswered, so its buffer is watched until it is empty.
  _failWhenRead() {
    if (this._fault === null || this.destroyed || this._failTimer !== null) return;
    if (this._queuedLength() === 0 && this.readableLength === 0) {
      this.destroy(this._fault);
      return;
    }
    this._failTimer = setTimeout(() => {
      this._failTimer = null;
      this._failWhenRead();
    }, FAIL_CHECK_MS);
    // A stream that nobody reads (no 'readable' or 'data' consumer) does not keep the process
    // alive for an error it would only give to a reader.
    const consumed = this.readableFlowing === true || this.listenerCount('readable') > 0;
    if (!consumed) this._failTimer.unref();
  }

  _onChunk(chunk) {
    if (this.destroyed) return;
    this._arrivedSinceCheck = true;
    if (this._rechunker === null) this._enqueue(chunk);
    else this._rechunker.push(chunk, this._emitChunk);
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
      this.push(null);
    }
  }

  _read() {
    this._wanted = true;
    // A reader has come: the pending error is now for someone.
    this._failTimer?.ref();
    this._flush();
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

  // After stop(), the chunks captured before it still arrive on later turns of
  // the event loop; the stream ends once a whole turn brings none.
  _endWhenDrained() {
    this._arrivedSinceCheck = false;
    setImmediate(() => {
      if (this.destroyed) return;
      if (this._arrivedSinceCheck) {
        this._endWhenDrained();
        return;
      }
      this._takeRest();
      this._ending = true;
      this._flush();
    });
  }

  _destroy(error, callback) {
    this._stopWatching();
    clearTimeout(this._failTimer);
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
