'use strict';
// RIFF/WAVE output for captured audio: a file writer that leaves an exact file
// behind even when a recording is cut short, and a header-then-data stream for
// pipes, where the length is not known in advance.
const fs = require('node:fs');
const { Transform, Writable } = require('node:stream');
const { bytesPerSample } = require('./samples');
const { resolveCaptureOptions, LIMITS } = require('./options');
const { CODES, withCode } = require('./errors');

/** @typedef {import('./samples').SampleFormat} SampleFormat */

/**
 * Read exactly as `new Vantelo()` reads them (lib/options.js): numbers truncated to 32-bit
 * integers, values of other types ignored, inherited properties counted.
 * @typedef {object} WavOptions
 * @property {number} [sampleRate=16000] frames per second, an integer from 1000 to 384000
 * @property {number} [channels=1] an integer from 1 to 32
 * @property {SampleFormat} [format='int16'] 'int16' (16-bit PCM) or 'float32' (32-bit IEEE float)
 */

/** `wFormatTag` of plain 16-bit PCM. */
const WAVE_FORMAT_PCM = 0x0001;
/** `wFormatTag` of IEEE floating point samples. */
const WAVE_FORMAT_IEEE_FLOAT = 0x0003;
/** `wFormatTag` of the extended header, used above two channels. */
const WAVE_FORMAT_EXTENSIBLE = 0xfffe;
/** The largest value of a RIFF size field, and what streams put in the fields they cannot know. */
const UNKNOWN_SIZE = 0xffffffff;

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, as their bytes appear in a file.
const GUID_TAIL = Buffer.from('000000001000800000aa00389b71', 'hex');
const SUBFORMAT_GUID = {
  [WAVE_FORMAT_PCM]: Buffer.concat([Buffer.from([0x01, 0x00]), GUID_TAIL]),
  [WAVE_FORMAT_IEEE_FLOAT]: Buffer.concat([Buffer.from([0x03, 0x00]), GUID_TAIL]),
};

// The usual speaker layouts: 3.0, quad, 5.0, 5.1, 6.1 and 7.1 (with side speakers).
const LAYOUT_MASKS = { 3: 0x7, 4: 0x33, 5: 0x37, 6: 0x3f, 7: 0x13f, 8: 0x63f };
// dwChannelMask defines 18 speaker positions; more channels than that get none.
const SPEAKER_POSITIONS = 18;

const EMPTY = Buffer.alloc(0);

/**
 * The `dwChannelMask` written for a channel count: the usual layout for 3 to 8 channels
 * (e.g. 6 → 5.1 = 0x3F, 8 → 7.1 = 0x63F), the first N speaker positions for 9 to 18, and 0 (no
 * speaker assignment) above 18. Files with one or two channels use the plain header, which has
 * no mask; for them this returns front center (0x4) and front left + right (0x3).
 * @param {number} channels an integer from 1 to 32
 * @returns {number}
 * @throws {TypeError | RangeError} for a channel count that is not an integer from 1 to 32.
 */
function channelMask(channels) {
  checkInteger('channels', channels, LIMITS.channels.min, LIMITS.channels.max);
  if (channels === 1) return 0x4;
  if (channels === 2) return 0x3;
  if (Object.hasOwn(LAYOUT_MASKS, channels)) return LAYOUT_MASKS[channels];
  return channels <= SPEAKER_POSITIONS ? 2 ** channels - 1 : 0;
}

function checkInteger(name, value, min, max) {
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw withCode(new TypeError(`${name} must be an integer`), CODES.INVALID_ARGUMENT);
  }
  if (value < min || value > max) {
    throw withCode(new RangeError(`${name} must be between ${min} and ${max}`), CODES.INVALID_ARGUMENT);
  }
}

// Reads the options as `new Vantelo()` does and works out the header's layout: where its size
// fields sit.
/** @param {WavOptions} [options] */
function layout(options) {
  const { sampleRate, channels, format } = resolveCaptureOptions(options);
  const sampleBytes = bytesPerSample(format);
  const formatTag = format === 'float32' ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  const extensible = channels > 2;
  // Non-PCM headers carry cbSize (18 bytes); the extensible one adds 22 more.
  const fmtBytes = extensible ? 40 : formatTag === WAVE_FORMAT_PCM ? 16 : 18;
  // fact is required for every format but plain PCM; sox and libsndfile write it for extensible too.
  const hasFact = formatTag !== WAVE_FORMAT_PCM || extensible;
  const factOffset = 12 + 8 + fmtBytes;
  const dataSizeOffset = factOffset + (hasFact ? 12 : 0) + 4;
  return {
    sampleRate,
    channels,
    format,
    formatTag,
    extensible,
    sampleBytes,
    blockAlign: channels * sampleBytes,
    fmtBytes,
    hasFact,
    factOffset,
    dataSizeOffset,
    headerBytes: dataSizeOffset + 4,
  };
}

// The size fields for `dataBytes` of samples. Past 4 GiB the data size stops at the last whole
// frame that a RIFF size can still cover, so the declared chunks stay consistent; the bytes beyond
// are in the file but outside the RIFF chunk, where readers that trust the sizes won't look.
function sizeFields(shape, dataBytes) {
  if (dataBytes === UNKNOWN_SIZE) return { riff: UNKNOWN_SIZE, data: UNKNOWN_SIZE, frames: UNKNOWN_SIZE };
  const room = UNKNOWN_SIZE - (shape.headerBytes - 8);
  const data = Math.min(dataBytes, room - (room % shape.blockAlign));
  return { riff: shape.headerBytes - 8 + data, data, frames: data / shape.blockAlign };
}

function buildHeader(shape, dataBytes) {
  const { riff, data, frames } = sizeFields(shape, dataBytes);
  const header = Buffer.alloc(shape.headerBytes);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(riff, 4);
  header.write('WAVE', 8, 'latin1');
  header.write('fmt ', 12, 'latin1');
  header.writeUInt32LE(shape.fmtBytes, 16);
  header.writeUInt16LE(shape.extensible ? WAVE_FORMAT_EXTENSIBLE : shape.formatTag, 20);
  header.writeUInt16LE(shape.channels, 22);
  header.writeUInt32LE(shape.sampleRate, 24);
  header.writeUInt32LE(shape.sampleRate * shape.blockAlign, 28);
  header.writeUInt16LE(shape.blockAlign, 32);
  header.writeUInt16LE(shape.sampleBytes * 8, 34);
  if (shape.fmtBytes > 16) header.writeUInt16LE(shape.fmtBytes - 18, 36);
  if (shape.extensible) {
    header.writeUInt16LE(shape.sampleBytes * 8, 38);
    header.writeUInt32LE(channelMask(shape.channels), 40);
    SUBFORMAT_GUID[shape.formatTag].copy(header, 44);
  }
  if (shape.hasFact) {
    header.write('fact', shape.factOffset, 'latin1');
    header.writeUInt32LE(4, shape.factOffset + 4);
    header.writeUInt32LE(frames, shape.factOffset + 8);
  }
  header.write('data', shape.dataSizeOffset - 4, 'latin1');
  header.writeUInt32LE(data, shape.dataSizeOffset);
  return header;
}

/**
 * A complete WAV header for `dataBytes` bytes of samples that follow it.
 *
 * One or two channels get the plain header (`WAVE_FORMAT_PCM` for int16, `WAVE_FORMAT_IEEE_FLOAT`
 * for float32), more get `WAVE_FORMAT_EXTENSIBLE` with the matching sub-format and
 * {@link channelMask}. float32 and extensible headers carry a `fact` chunk with the frame count.
 * The header is 44 bytes for int16 mono or stereo, 58 for float32 mono or stereo, and 80 above two
 * channels.
 *
 * Pass `dataBytes: UNKNOWN_SIZE` (0xFFFFFFFF) for a stream of unknown length: the RIFF size, data
 * size and fact count are then all 0xFFFFFFFF. Sizes that do not fit are capped as described for
 * {@link createWavFileWriter}.
 *
 * @param {WavOptions & { dataBytes?: number }} [options] `dataBytes` defaults to 0 and must be a
 *   non-negative integer (a whole number of frames, or UNKNOWN_SIZE)
 * @returns {Buffer}
 * @throws {TypeError | RangeError} for invalid options.
 */
function wavHeader(options = {}) {
  const shape = layout(options);
  const { dataBytes = 0 } = options;
  if (typeof dataBytes !== 'number' || !Number.isSafeInteger(dataBytes) || dataBytes < 0) {
    throw withCode(new TypeError('dataBytes must be a non-negative integer'), CODES.INVALID_OPTION, {
      option: 'dataBytes',
    });
  }
  if (dataBytes !== UNKNOWN_SIZE && dataBytes % shape.blockAlign !== 0) {
    throw withCode(
      new RangeError(`dataBytes must be a multiple of the frame size (${shape.blockAlign} bytes)`),
      CODES.INVALID_OPTION,
      { option: 'dataBytes' },
    );
  }
  return buildHeader(shape, dataBytes);
}

async function writeFully(handle, buffer, position) {
  let done = 0;
  while (done < buffer.length) {
    const { bytesWritten } = await handle.write(buffer, done, buffer.length - done, position + done);
    done += bytesWritten;
  }
}

/**
 * A Writable that records raw samples (as the addon delivers them) into a WAV file; made by
 * {@link createWavFileWriter}.
 *
 * The file is opened (and truncated) at once, with a stream header (sizes 0xFFFFFFFF) so that even
 * a process killed outright leaves a file that sox can read. When the writer finishes, or is
 * destroyed (say on Ctrl-C), it waits for the write in progress and rewrites the header in place
 * with the exact sizes, then closes the file; 'finish' and 'close' come after that.
 *
 * Chunks may have any length: a partial frame at the end of one is kept until the next completes
 * it. A partial frame left at the end is not written; `droppedBytes` tells how many bytes that was.
 *
 * Past 4 GiB of data (about 3.1 hours of 48 kHz float32 stereo, 37 of 16 kHz int16 mono) the
 * samples are still written, but the header's sizes stay at the last whole frame that a RIFF size
 * field can cover, so readers that trust the header see only the first 4 GiB.
 */
class WavFileWriter extends Writable {
  #path;
  #shape;
  /** @type {import('node:fs/promises').FileHandle | null} */
  #handle = null;
  #pending = EMPTY;
  #writing = Promise.resolve();
  #bytesWritten = 0;
  #droppedBytes = 0;
  #closed = false;

  constructor(path, options) {
    if (typeof path !== 'string' || path === '') {
      throw withCode(new TypeError('path must be a non-empty string'), CODES.INVALID_ARGUMENT);
    }
    // Checked before super(), which would already schedule the file's opening.
    const shape = layout(options);
    super();
    this.#shape = shape;
    this.#path = path;
  }

  /** The file's path, as given. @type {string} */
  get path() {
    return this.#path;
  }

  /** Bytes of samples in the file so far: whole frames, header not counted. @type {number} */
  get bytesWritten() {
    return this.#bytesWritten;
  }

  /** Frames in the file so far. @type {number} */
  get framesWritten() {
    return this.#bytesWritten / this.#shape.blockAlign;
  }

  /**
   * Bytes of an incomplete last frame, left out when the writer ended (0 until then).
   * @type {number}
   */
  get droppedBytes() {
    return this.#droppedBytes;
  }

  _construct(callback) {
    fs.promises
      .open(this.path, 'w')
      .then(async (handle) => {
        this.#handle = handle;
        await writeFully(handle, buildHeader(this.#shape, UNKNOWN_SIZE), 0);
      })
      .then(() => callback(), callback);
  }

  _write(chunk, encoding, callback) {
    const data = this.#pending.length > 0 ? Buffer.concat([this.#pending, chunk]) : chunk;
    const whole = data.length - (data.length % this.#shape.blockAlign);
    // Copied: the caller may reuse its buffer once we call back.
    this.#pending = whole === data.length ? EMPTY : Buffer.from(data.subarray(whole));
    this.#writing = whole === 0 ? Promise.resolve() : this.#append(data.subarray(0, whole));
    this.#writing.then(() => callback(), callback);
  }

  async #append(data) {
    await writeFully(this.#handle, data, this.#shape.headerBytes + this.#bytesWritten);
    this.#bytesWritten += data.length;
  }

  _final(callback) {
    this.#close().then(() => callback(), callback);
  }

  _destroy(error, callback) {
    this.#close().then(
      () => callback(error),
      (closeError) => callback(error ?? closeError),
    );
  }

  // Patches the sizes and closes the file; safe to call twice (final, then destroy).
  async #close() {
    if (this.#closed || this.#handle === null) return;
    this.#closed = true;
    const handle = this.#handle;
    try {
      await this.#writing.catch(() => {});
      this.#droppedBytes = this.#pending.length;
      this.#pending = EMPTY;
      await writeFully(handle, buildHeader(this.#shape, this.#bytesWritten), 0);
    } finally {
      await handle.close();
    }
  }
}

/**
 * Records raw samples into a WAV file at `path`; see {@link WavFileWriter}.
 *
 * The options take the same names and defaults as `new Vantelo()`, so the microphone's options
 * object can be passed as it is (other keys are ignored).
 *
 * @param {string} path
 * @param {WavOptions} [options]
 * @returns {WavFileWriter}
 * @throws {TypeError | RangeError} for an invalid path or options; errors opening or writing the
 *   file are emitted as 'error' events.
 */
function createWavFileWriter(path, options) {
  return new WavFileWriter(path, options);
}

/**
 * A Transform that turns raw samples into a WAV stream, for pipes and stdout: it emits a header
 * at once, then the samples unchanged. Since the length is unknown, the RIFF size, data size and
 * fact count (where there is one) are 0xFFFFFFFF, which sox and ffmpeg read as "until the end",
 * each with a warning (sox: "Premature EOF", ffmpeg: "Ignoring maximum wav data size").
 *
 * @param {WavOptions} [options] same names and defaults as `new Vantelo()`
 * @returns {Transform}
 * @throws {TypeError | RangeError} for invalid options.
 */
function createWavStream(options) {
  const header = buildHeader(layout(options), UNKNOWN_SIZE);
  const stream = new Transform({
    transform(chunk, encoding, callback) {
      callback(null, chunk);
    },
  });
  stream.push(header);
  return stream;
}

module.exports = {
  createWavFileWriter,
  createWavStream,
  wavHeader,
  channelMask,
  WAVE_FORMAT_PCM,
  WAVE_FORMAT_IEEE_FLOAT,
  WAVE_FORMAT_EXTENSIBLE,
  UNKNOWN_SIZE,
};
