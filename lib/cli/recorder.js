'use strict';
// One capture from start to summary, shared by `record` and `meter`.
//
// The audio comes through lib/stream.js rather than the class directly: when
// the output falls behind (a slow pipe on stdout, a stalled disk), the stream
// holds a bounded amount of audio and counts what it had to drop, and after
// stop() it still delivers the chunks captured before it, so a recording cut
// short by Ctrl-C keeps its last fraction of a second. Every chunk that goes
// into the output first goes through a tap that cuts the recording at the
// exact frame count of --seconds and feeds the level meter, so the summary
// describes exactly what was written.
const { Transform, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const { Vantelo } = require('../..');
const { MicrophoneStream } = require('../stream');
const { createLevelMeter } = require('../levels');
const { createWavFileWriter, createWavStream } = require('../wav');
const { optionError } = require('./args');
const { selectDevice } = require('./select');
const { createLiveMeter } = require('./live-meter');
const { summaryLine } = require('./summary');
const { createStdoutWriter } = require('./stdout');

// Enough for any hiccup of a disk or a reader; beyond it the oldest audio goes.
const MAX_BUFFERED_SECONDS = 5;
// A device delivers in real time; one that is this far behind --seconds has stopped.
const STALL_GRACE_MS = 3000;
// After a stop, the output gets this long to take what is still queued; then the capture is cut.
const DRAIN_MS = 5000;
const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

/** Chunks of about 20 ms keep the live meter smooth at its redraw rate. */
function defaultFramesPerBuffer(sampleRate) {
  return Math.min(65536, Math.max(64, Math.round(sampleRate / 50)));
}

class Capture {
  /**
   * @param {object} options the options of `new Vantelo()`
   * @param {object} settings
   * @param {number} [settings.seconds] stop after this much audio; otherwise at stop()
   * @param {string} [settings.command] for usage errors
   */
  constructor(options, { seconds, command } = {}) {
    try {
      this.mic = new MicrophoneStream({ ...options, maxBufferedSeconds: MAX_BUFFERED_SECONDS });
    } catch (error) {
      throw optionError(error, command);
    }
    this.sampleRate = this.mic.sampleRate;
    this.channels = this.mic.channels;
    this.format = this.mic.format;
    this.limitFrames = seconds === undefined ? Infinity : Math.max(1, Math.round(seconds * this.sampleRate));
    this.meter = createLevelMeter({ channels: this.channels, format: this.format });
    this.framesRecorded = 0;
    /** Why the capture ended: 'limit', 'SIGINT', 'SIGTERM', 'SIGHUP', 'stalled' or 'output closed'. */
    this.stopReason = null;
    /** Why the capture was cut without its queued audio (a second signal, 'output stalled'), or null. */
    this.aborted = null;
    this.sink = null;
    this.drainTimer = null;
  }

  get framesDropped() {
    return this.mic.framesDropped;
  }

  get secondsRecorded() {
    return this.framesRecorded / this.sampleRate;
  }

  /**
   * Resolves once the device is open. The stream opens it on the next tick and reports a failure
   * (no device, index out of range, a format the device refuses) as its error.
   */
  async started() {
    await new Promise((resolve, reject) => {
      const onError = (error) => reject(error);
      this.mic.once('error', onError);
      setImmediate(() => {
        this.mic.off('error', onError);
        if (this.mic.destroyed) reject(this.mic.errored ?? new Error('the capture ended before it started'));
        else resolve();
      });
    });
  }

  /** Ends the capture after the chunks already captured; safe to call more than once. */
  stop(reason) {
    this.stopReason ??= reason;
    this.mic.stop();
    if (this.sink !== null && this.drainTimer === null) {
      this.drainTimer = setTimeout(() => this.abort('output stalled'), DRAIN_MS);
    }
  }

  /** Ends at once, discarding what is queued; a file output still gets its sizes patched. */
  abort(reason) {
    this.stopReason ??= reason;
    this.aborted ??= reason;
    this.mic.destroy();
    this.sink?.destroy();
  }

  /**
   * Runs the capture into `output` until it ends.
   * @param {'-' | string | null} output a file path, '-' for a WAV stream on stdout, null for none
   * @returns {Promise<void>} rejects on a write error; a reader that goes away ends it quietly
   */
  async run(output) {
    const wavOptions = { sampleRate: this.sampleRate, channels: this.channels, format: this.format };
    const stages = [this.mic, this.#tap()];
    const fileOutput = output !== null && output !== '-';
    if (output === null) {
      this.sink = new Writable({ write: (chunk, encoding, callback) => callback() });
    } else if (output === '-') {
      stages.push(createWavStream(wavOptions));
      this.sink = createStdoutWriter();
    } else {
      this.sink = createWavFileWriter(output, wavOptions);
    }
    stages.push(this.sink);

    // (Timers cannot wait beyond 2^31 ms; a recording that long needs no watchdog.)
    const stallMs = (this.limitFrames / this.sampleRate) * 1000 + STALL_GRACE_MS;
    const stall = stallMs < 2 ** 31 - 1 ? setTimeout(() => this.stop('stalled'), stallMs) : null;
    try {
      await pipeline(stages);
    } catch (error) {
      if (error.code === 'EPIPE') {
        this.stopReason ??= 'output closed';
      } else if (!(error.code === 'ERR_STREAM_PREMATURE_CLOSE' && this.stopReason !== null)) {
        throw error;
      }
    } finally {
      clearTimeout(stall);
      clearTimeout(this.drainTimer);
      this.mic.destroy();
      // After an abort the pipeline settles before the file writer has patched its header.
      if (fileOutput && !this.sink.closed) await new Promise((resolve) => this.sink.once('close', resolve));
    }
  }

  #tap() {
    const bytesPerFrame = this.mic.bytesPerFrame;
    return new Transform({
      writableObjectMode: true,
      transform: (chunk, encoding, callback) => {
        const room = this.limitFrames - this.framesRecorded;
        if (room <= 0) {
          callback(); // drained after the limit: not part of the recording
          return;
        }
        let data = chunk;
        if (data.length / bytesPerFrame > room) data = data.subarray(0, room * bytesPerFrame);
        this.meter.push(data);
        this.framesRecorded += data.length / bytesPerFrame;
        if (this.framesRecorded >= this.limitFrames) this.stop('limit');
        callback(null, data);
      },
    });
  }
}

/**
 * Ends `capture` on SIGINT, SIGTERM or SIGHUP: the first one stops it cleanly, a second one
 * aborts it. Returns a function that removes the handlers.
 */
function handleSignals(capture) {
  let received = 0;
  const handler = (signal) => {
    received += 1;
    if (received === 1) capture.stop(signal);
    else capture.abort(signal);
  };
  for (const signal of SIGNALS) process.on(signal, handler);
  return () => {
    for (const signal of SIGNALS) process.off(signal, handler);
  };
}

// Devices report rates such as 44100 or 48000; anything the capture cannot take falls back.
function usableRate(rate) {
  return typeof rate === 'number' && rate >= 1000 && rate <= 384000 ? Math.round(rate) : null;
}

// What went wrong with a capture that ended, for the line after the summary; null when nothing did.
function trouble(capture, settings) {
  if (capture.aborted === 'output stalled') return 'the output stopped taking audio; the end of the recording is cut off';
  if (capture.stopReason !== 'stalled') return null;
  if (capture.framesDropped > 0) return `the output did not keep up: ${capture.framesDropped} frames dropped`;
  const got = capture.secondsRecorded.toFixed(2);
  return `the device stopped delivering audio: ${got} s of the ${settings.seconds} s asked for`;
}

/**
 * Selects the device, captures with the live meter (on a terminal) until the capture ends, and
 * prints the summary.
 * @param {{ stdout: NodeJS.WritableStream, stderr: NodeJS.WritableStream }} io
 * @param {object} settings what the command's options gave (undefined where not given), and:
 * @param {'-' | string | null} settings.output
 * @param {(device: string, shape: string) => string} settings.title the line above the meter
 * @param {string} settings.verb
 * @param {(device: string) => string} settings.destination
 * @returns {Promise<number>} the exit status
 */
async function runCapture(io, settings) {
  const device = selectDevice(settings.device, Vantelo.devices());
  const sampleRate = settings.sampleRate ?? usableRate(device.defaultSampleRate) ?? 16000;
  const options = {
    device: device.index,
    sampleRate,
    channels: settings.channels ?? 1,
    format: settings.format ?? 'int16',
    framesPerBuffer: settings.framesPerBuffer ?? defaultFramesPerBuffer(sampleRate),
  };
  const capture = new Capture(options, { seconds: settings.seconds, command: settings.command });
  await capture.started();

  let label = 'the default input';
  if (device.name !== null) label = `"${device.name}"`;
  else if (device.index >= 0) label = `device ${device.index}`;
  const shape = `${capture.sampleRate} Hz, ${capture.channels} ch, ${capture.format}`;
  const live = createLiveMeter(io.stderr, capture, { title: settings.title(label, shape), hint: 'Ctrl-C to stop' });
  const removeSignalHandlers = handleSignals(capture);
  live?.start();
  try {
    await capture.run(settings.output);
  } finally {
    removeSignalHandlers();
    live?.finish();
  }
  io.stderr.write(summaryLine(capture, settings.verb, settings.destination(label)));
  const problem = trouble(capture, settings);
  if (problem === null) return 0;
  io.stderr.write(`vantelo: ${problem}\n`);
  return 1;
}

module.exports = { Capture, runCapture, handleSignals, defaultFramesPerBuffer };
