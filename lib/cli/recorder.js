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
//
// A device that stops delivering is known from the stream's own error, raised
// when the capture has ended by itself; it ends the recording like a stop, so
// the output keeps everything captured before the fault. Audio the device lost
// on the way (an overrun) is reported as it happens, as arecord reports it.
const fs = require('node:fs');
const { Transform, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const { Vantelo } = require('../..');
const { MicrophoneStream, DEVICE_STOPPED } = require('../stream');
const { CODES, withCode } = require('../errors');
const { LIMITS } = require('../options');
const { createLevelMeter } = require('../levels');
const { createWavFileWriter, createWavStream, wavHeader } = require('../wav');
const { optionError, UsageError } = require('./args');
const { selectDevice, isDeviceChoiceError } = require('./select');
const { reason } = require('./output');
const { printable } = require('./terminal-text');
const { alsaName } = require('./formats');
const { createLiveMeter } = require('./live-meter');
const { summaryLine } = require('./summary');
const { createStdoutWriter, openFifoWriter } = require('./stdout');

// Enough for any hiccup of a disk or a reader; beyond it the oldest audio goes.
const MAX_BUFFERED_SECONDS = 5;
// After a stop, the output gets this long to take what is still queued; then the capture is cut.
const DRAIN_MS = 5000;
// After an abort, a file still opening (a FIFO nobody reads) is not waited for longer than this.
const CLOSE_WAIT_MS = 500;
const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

function isFifo(file) {
  try {
    return fs.statSync(file).isFIFO();
  } catch {
    return false;
  }
}

/** Chunks of about 20 ms keep the live meter smooth at its redraw rate. */
function defaultFramesPerBuffer(sampleRate) {
  const { min, max } = LIMITS.framesPerBuffer;
  return Math.min(max, Math.max(min, Math.round(sampleRate / 50)));
}

/** arecord's words for audio the device lost. */
function overrunWarning(framesLost, sampleRate) {
  return `overrun!!! (at least ${((framesLost / sampleRate) * 1000).toFixed(3)} ms long)`;
}

class Capture {
  /**
   * @param {object} options the options of `new Vantelo()`
   * @param {object} settings
   * @param {number} [settings.seconds] stop after this much audio; otherwise at stop()
   * @param {number} [settings.frames] stop after this many frames, when seconds is not given
   * @param {string} [settings.command] for usage errors
   */
  constructor(options, { seconds, frames, command } = {}) {
    try {
      this.mic = new MicrophoneStream({ ...options, maxBufferedSeconds: MAX_BUFFERED_SECONDS });
    } catch (error) {
      throw optionError(error, command);
    }
    this.sampleRate = this.mic.sampleRate;
    this.channels = this.mic.channels;
    this.format = this.mic.format;
    this.limitFrames =
      seconds !== undefined ? Math.max(1, Math.round(seconds * this.sampleRate)) : (frames ?? Infinity);
    this.meter = createLevelMeter({ channels: this.channels, format: this.format });
    this.framesRecorded = 0;
    /** Why the capture ended: 'limit', 'SIGINT', 'SIGTERM', 'SIGHUP', 'device stopped' or 'output closed'. */
    this.stopReason = null;
    /** Why the capture was cut without its queued audio (a second signal, 'output stalled'), or null. */
    this.aborted = null;
    this.sink = null;
    this.outputIsFifo = false;
    this.drainTimer = null;
  }

  get framesDropped() {
    return this.mic.framesDropped;
  }

  /** Device overruns, and the frames they lost (never captured, unlike framesDropped). */
  get overruns() {
    return this.mic.overruns;
  }

  get framesLost() {
    return this.mic.framesLost;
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
        if (this.mic.destroyed) {
          reject(this.mic.errored ?? withCode(new Error('the capture ended before it started'), CODES.START_FAILED));
        } else resolve();
      });
    });
  }

  /** Ends the capture after the chunks already captured; safe to call more than once. */
  stop(reason) {
    this.stopReason ??= reason;
    this.mic.stop();
    // A FIFO that nobody has opened for reading yet will take nothing: end now.
    if (this.outputIsFifo && this.sink === null) {
      this.abort('no reader');
      return;
    }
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
    this.#abortNow();
  }

  #abortNow = () => {};
  // Settles when abort() is called: a sink still opening (a FIFO nobody reads) would hold the
  // pipeline forever, since a stream's destroy waits for its construction.
  #aborting = new Promise((resolve) => {
    this.#abortNow = resolve;
  });

  /**
   * Runs the capture into `output` until it ends.
   * @param {'-' | string | null} output a file path, '-' for stdout, null for none
   * @param {'wav' | 'raw'} [type='wav'] what to write
   * @returns {Promise<void>} rejects on a write error; a reader that goes away ends it quietly
   */
  async run(output, type = 'wav') {
    const wavOptions = { sampleRate: this.sampleRate, channels: this.channels, format: this.format };
    // A known length: a pipe's header says it (as arecord's does), and a file that it fits into a
    // RIFF header gets the plain header; an unknown one keeps room for RF64's 64-bit sizes.
    const expectedBytes = Number.isFinite(this.limitFrames) ? this.limitFrames * this.mic.bytesPerFrame : null;
    const stages = [this.#source(), this.#tap()];
    const fifo = output !== null && output !== '-' && isFifo(output);
    const fileOutput = output !== null && output !== '-' && !fifo;
    this.outputIsFifo = fifo;
    if (output === null) {
      this.sink = new Writable({ write: (chunk, encoding, callback) => callback() });
    } else if (output === '-' || fifo) {
      // A pipe cannot have its header patched: a WAV goes as a stream, its sizes those of the
      // limit when there is one (as arecord's), otherwise unknown.
      if (type === 'wav') stages.push(createWavStream({ ...wavOptions, dataBytes: expectedBytes ?? undefined }));
      if (fifo) {
        // Until a reader comes, the audio waits in the stream, within its bound.
        this.sink = await openFifoWriter(output, this.#aborting);
        if (this.sink === null) {
          this.mic.destroy();
          return;
        }
      } else {
        this.sink = createStdoutWriter();
      }
    } else if (type === 'wav') {
      const fits =
        expectedBytes !== null &&
        wavHeader({ ...wavOptions, dataBytes: expectedBytes }).toString('latin1', 0, 4) === 'RIFF';
      const rf64 = fits ? 'never' : 'auto';
      this.sink = createWavFileWriter(output, { ...wavOptions, rf64 });
    } else {
      this.sink = fs.createWriteStream(output);
    }
    stages.push(this.sink);

    try {
      await Promise.race([pipeline(stages), this.#aborting]);
    } catch (error) {
      if (error.code === 'EPIPE') {
        this.stopReason ??= 'output closed';
      } else if (error.syscall === 'write') {
        // "ENOSPC: no space left on device, write" says neither what nor where.
        const failed = new Error(`cannot write to ${output === '-' ? 'stdout' : output}: ${reason(error)}`, {
          cause: error,
        });
        failed.code = CODES.OUTPUT_FAILED;
        throw failed;
      } else if (!(error.code === 'ERR_STREAM_PREMATURE_CLOSE' && this.stopReason !== null)) {
        throw error;
      }
    } finally {
      clearTimeout(this.drainTimer);
      this.mic.destroy();
      // After an abort the pipeline settles before the file writer has patched its header; a
      // file that is still opening (a FIFO nobody reads) is not waited for.
      if (fileOutput && !this.sink.closed) {
        await new Promise((resolve) => {
          this.sink.once('close', resolve);
          if (this.aborted !== null) setTimeout(resolve, CLOSE_WAIT_MS).unref();
        });
      }
    }
  }

  // The stream's chunks; its device-stopped error ends them like a stop, so that the outputs
  // finish normally with every chunk captured before the fault.
  async *#source() {
    try {
      for await (const chunk of this.mic) yield chunk;
    } catch (error) {
      if (error.code !== DEVICE_STOPPED) throw error;
      this.stopReason ??= 'device stopped';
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
 *
 * Stopping a capture can hang inside the sound server's client library (a frozen PulseAudio
 * keeps ALSA's pulse plugin waiting), and then no JavaScript runs to see a second signal. So
 * while the first stop is under way the handlers are off and the signals have their default
 * action: a second Ctrl-C ends the process at once, leaving a file whose header still reads
 * "unknown length", which players accept.
 * @param {Capture} capture
 * @param {() => void} [beforeStop] runs first, e.g. to give a terminal its cursor back
 */
function handleSignals(capture, beforeStop = () => {}) {
  let received = 0;
  let listening = false;
  const listen = (on) => {
    if (on === listening) return;
    listening = on;
    for (const signal of SIGNALS) process[on ? 'on' : 'off'](signal, handler);
  };
  function handler(signal) {
    received += 1;
    if (received > 1) {
      capture.abort(signal);
      return;
    }
    beforeStop();
    listen(false);
    try {
      capture.stop(signal);
    } finally {
      listen(true);
    }
  }
  listen(true);
  return () => listen(false);
}

// Devices report rates such as 44100 or 48000; anything the capture cannot take falls back.
function usableRate(rate) {
  const { min, max } = LIMITS.sampleRate;
  return typeof rate === 'number' && rate >= min && rate <= max ? Math.round(rate) : null;
}

// What went wrong with a capture that ended, for the last line; null when nothing did.
function trouble(capture) {
  if (capture.stopReason === 'device stopped') {
    return `the device stopped delivering audio after ${capture.secondsRecorded.toFixed(2)} s`;
  }
  if (capture.aborted === 'output stalled')
    return 'the output stopped taking audio; the end of the recording is cut off';
  if (capture.aborted === 'no reader') return 'nobody opened the FIFO for reading; nothing was written';
  return null;
}

const NO_DEVICE_HINT =
  'no input device found; connect a microphone, or check that the sound server (PulseAudio, PipeWire) ' +
  "is running, then see 'vantelo devices'";

// Whether the capture's `device` option takes names (ids and ALSA PCM names) as well as indices.
const CHANNEL_WORDS = { 1: 'Mono', 2: 'Stereo' };

// What -v prints before the capture starts: arecord's line, unless quiet, and the setup.
function parameters(capture, device, settings) {
  const format = alsaName(capture.format);
  const description = { S16_LE: 'Signed 16 bit Little Endian', FLOAT_LE: 'Float 32 bit Little Endian' }[format];
  const channels = CHANNEL_WORDS[capture.channels] ?? `Channels ${capture.channels}`;
  const mic = capture.mic;
  let name = 'the default input';
  if (device.name !== null) name = `${printable(device.name)} (index ${device.index})`;
  else if (typeof device.device === 'string') name = `${printable(device.device)} (an ALSA PCM)`;
  const lines = [];
  if (!settings.quiet) {
    const shape = `${description}, Rate ${capture.sampleRate} Hz, ${channels}`;
    if (settings.output === null) lines.push(`Metering ${name} : ${shape}`);
    else {
      const what = settings.type === 'raw' ? 'raw data' : 'WAVE';
      const target = settings.output === '-' ? 'stdout' : settings.output;
      lines.push(`Recording ${what} '${printable(target)}' : ${shape}`);
    }
  }
  lines.push(
    `vantelo ${Vantelo.version().vantelo}, ${Vantelo.version().portaudio}`,
    'Its setup is:',
    `  device       : ${name}`,
    '  stream       : CAPTURE',
    `  format       : ${format} (${capture.format})`,
    `  channels     : ${capture.channels}`,
    `  rate         : ${capture.sampleRate}`,
    `  chunk_size   : ${mic.framesPerBuffer} frames (${((mic.framesPerBuffer / capture.sampleRate) * 1000).toFixed(1)} ms)`,
    `  frame_bytes  : ${mic.bytesPerFrame}`,
    `  limit        : ${Number.isFinite(capture.limitFrames) ? `${capture.limitFrames} frames` : 'none'}`,
  );
  return `${lines.join('\n')}\n`;
}

/**
 * Selects the device, captures with the live meter (on a terminal) until the capture ends, and
 * prints the summary.
 * @param {{ stdout: NodeJS.WritableStream, stderr: NodeJS.WritableStream }} io
 * @param {object} settings what the command's options gave (undefined where not given), and:
 * @param {'-' | string | null} settings.output
 * @param {'wav' | 'raw'} [settings.type]
 * @param {boolean} [settings.quiet] no meter, no summary; only errors
 * @param {(device: string, shape: string) => string} settings.title the line above the meter
 * @param {string} settings.verb
 * @param {(device: string) => string} settings.destination
 * @returns {Promise<number>} the exit status
 */
async function runCapture(io, settings) {
  const devices = Vantelo.devices();
  if (devices.length === 0 && settings.device === undefined) throw withCode(new Error(NO_DEVICE_HINT), CODES.NO_DEVICE);
  const device = selectDevice(settings.device, devices);
  const sampleRate = settings.sampleRate ?? usableRate(device.defaultSampleRate) ?? 16000;
  const options = {
    device: device.device,
    sampleRate,
    channels: settings.channels ?? 1,
    format: settings.format ?? 'int16',
    framesPerBuffer: settings.framesPerBuffer ?? defaultFramesPerBuffer(sampleRate),
  };
  const capture = new Capture(options, {
    seconds: settings.seconds,
    frames: settings.frames,
    command: settings.command,
  });
  try {
    await capture.started();
  } catch (error) {
    throw isDeviceChoiceError(error) ? new UsageError(error.message) : error;
  }
  if (settings.verbose) io.stderr.write(parameters(capture, device, settings));

  let label = 'the default input';
  if (device.name !== null) label = `"${printable(device.name)}"`;
  else if (typeof device.device === 'string') label = printable(device.device);
  const shape = `${capture.sampleRate} Hz, ${capture.channels} ch, ${capture.format}`;
  const live = settings.quiet
    ? null
    : createLiveMeter(io.stderr, capture, { title: settings.title(label, shape), hint: 'Ctrl-C to stop' });
  const removeSignalHandlers = handleSignals(capture, () => live?.restoreCursor());
  // Even with --quiet: lost audio is never silent.
  capture.mic.on('overrun', ({ framesLost }) => {
    const warning = overrunWarning(framesLost, capture.sampleRate);
    if (live) live.note(warning);
    else io.stderr.write(`${warning}\n`);
  });
  live?.start();
  try {
    await capture.run(settings.output, settings.type);
  } finally {
    removeSignalHandlers();
    live?.finish();
  }
  const problem = trouble(capture);
  // A device that stopped ends it all with one line: what was captured is in the output.
  if (!settings.quiet && capture.stopReason !== 'device stopped' && capture.aborted !== 'no reader') {
    io.stderr.write(summaryLine(capture, settings.verb, settings.destination(label)));
  }
  if (problem === null) return 0;
  io.stderr.write(`vantelo: ${problem}\n`);
  return 1;
}

module.exports = { Capture, runCapture, handleSignals, defaultFramesPerBuffer, overrunWarning, NO_DEVICE_HINT };
