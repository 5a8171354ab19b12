'use strict';
// A Readable over one capture, for pipe(), pipeline() and `for await`.
//
// A microphone cannot be paused: when the consumer stops reading, the audio
// keeps coming. The stream therefore holds at most `maxBufferedSeconds` of it
// and drops the oldest chunks beyond that, reporting them through 'overflow'
// and its counters, instead of growing without bound.

const { Readable } = require('node:stream');
const { Vantelo } = require('..');
const { samples, bytesPerSample } = require('./samples');

const DEFAULT_MAX_BUFFERED_SECONDS = 10;

class MicrophoneStream extends Readable {
  /**
   * @param {object} [options] the capture options of `new Vantelo()`, plus:
   * @param {number} [options.maxBufferedSeconds=10] most audio held for a slow reader
   * @param {number} [options.chunkDuration] milliseconds of audio per chunk; chunks are then cut to exactly that many frames
   */
  constructor(options = {}) {
    const { maxBufferedSeconds = DEFAULT_MAX_BUFFERED_SECONDS, chunkDuration, ...captureOptions } = options ?? {};
    if (typeof maxBufferedSeconds !== 'number' || !(maxBufferedSeconds > 0)) {
      throw new RangeError('maxBufferedSeconds must be a positive number');
    }
    const sampleRate = typeof captureOptions.sampleRate === 'number' ? captureOptions.sampleRate | 0 : 16000;
    let chunkFrames = null;
    if (chunkDuration !== undefined) {
      chunkFrames = (sampleRate * chunkDuration) / 1000;
      if (!Number.isInteger(chunkFrames) || chunkFrames < 1) {
        throw new RangeError(`chunkDuration must give a whole number of frames at ${sampleRate} Hz`);
      }
      // Capture in chunks of that size when the device allows it, so nothing needs cutting.
      if (captureOptions.framesPerBuffer === undefined && chunkFrames >= 64 && chunkFrames <= 65536) {
        captureOptions.framesPerBuffer = chunkFrames;
      }
    }
    // Invalid options throw here, synchronously, as `new Vantelo()` does, before
    // the stream exists.
    const mic = new Vantelo(captureOptions);

    super({ objectMode: true, highWaterMark: 1 });
    this._mic = mic;
    this.sampleRate = sampleRate;
    this.channels = typeof captureOptions.channels === 'number' ? captureOptions.channels | 0 : 1;
    this.format = captureOptions.format === 'float32' ? 'float32' : 'int16';
    this.bytesPerFrame = this.channels * bytesPerSample(this.format);
    this.chunkFrames = chunkFrames;

    /** Frames dropped because the reader fell more than maxBufferedSeconds behind. */
    this.framesDropped = 0;
    /** Frames handed to the reader so far. */
    this.framesRead = 0;

    this._maxBufferedBytes = Math.max(1, Math.floor(maxBufferedSeconds * this.sampleRate)) * this.bytesPerFrame;
    this._queue = [];
    this._queuedBytes = 0;
    this._partial = null;
    this._wanted = false;
    this._stopping = false;
    this._ending = false;
    this._ended = false;
    this._arrivedSinceCheck = false;
  }

  _construct(callback) {
    try {
      this._mic.start((error, chunk) => this._onChunk(chunk));
    } catch (error) {
      callback(error);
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
    if (this._stopping || this.destroyed) return;
    this._stopping = true;
    this._mic.stop();
    this._endWhenDrained();
  }

  _onChunk(chunk) {
    if (this.destroyed) return;
    this._arrivedSinceCheck = true;
    if (this.chunkFrames === null) {
      this._enqueue(chunk);
      return;
    }
    const wanted = this.chunkFrames * this.bytesPerFrame;
    let bytes = this._partial ? Buffer.concat([this._partial, chunk]) : chunk;
    while (bytes.length >= wanted) {
      this._enqueue(bytes.subarray(0, wanted));
      bytes = bytes.subarray(wanted);
    }
    this._partial = bytes.length > 0 ? Buffer.from(bytes) : null;
  }

  _enqueue(chunk) {
    this._queue.push(chunk);
    this._queuedBytes += chunk.length;
    this._flush();
    let dropped = 0;
    while (this._queuedBytes > this._maxBufferedBytes && this._queue.length > 0) {
      const oldest = this._queue.shift();
      this._queuedBytes -= oldest.length;
      dropped += oldest.length / this.bytesPerFrame;
    }
    if (dropped > 0) {
      this.framesDropped += dropped;
      this.emit('overflow', { framesDropped: dropped, totalFramesDropped: this.framesDropped });
    }
  }

  // Hands queued chunks to the Readable only while it asks for more, so that
  // the queue here, which is bounded, is where a slow reader's backlog waits.
  _flush() {
    while (this._wanted && this._queue.length > 0) {
      const chunk = this._queue.shift();
      this._queuedBytes -= chunk.length;
      this.framesRead += chunk.length / this.bytesPerFrame;
      this._wanted = this.push(chunk);
    }
    if (this._ending && !this._ended && this._queue.length === 0) {
      this._ended = true;
      this.push(null);
    }
  }

  _read() {
    this._wanted = true;
    this._flush();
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
      if (this._partial) {
        // A tail shorter than chunkDuration is still audio: deliver it too.
        const rest = this._partial;
        this._partial = null;
        this._enqueue(rest);
      }
      this._ending = true;
      this._flush();
    });
  }

  _destroy(error, callback) {
    this._mic.stop();
    this._queue.length = 0;
    this._queuedBytes = 0;
    this._partial = null;
    callback(error);
  }
}

/** Creates a MicrophoneStream; the same as `new MicrophoneStream(options)`. */
function createMicrophoneStream(options) {
  return new MicrophoneStream(options);
}

module.exports = { MicrophoneStream, createMicrophoneStream, samples };
