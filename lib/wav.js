'use strict';
// RIFF/WAVE output for captured audio: a file writer that leaves an exact file
// behind even when a recording is cut short, and a header-then-data stream for
// pipes, where the length is not known in advance. Past what a RIFF header's
// 32-bit sizes can hold (4 GiB), files are RF64 (EBU Tech 3306), which sox,
// ffmpeg and libsndfile read: the same layout, with 'RF64' for 'RIFF' and the
// 64-bit sizes in a ds64 chunk right after 'WAVE'. The file writer keeps room
// for that chunk from the start, as a JUNK chunk that every reader skips, so
// that a recording can pass 4 GiB without moving its data.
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
/** The chunk that holds RF64's 64-bit sizes, or the JUNK chunk that keeps its place: 8 + 28 bytes. */
const DS64_BYTES = 36;
const RF64_MODES = ['auto', 'never'];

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
// fields sit. With `room64`, a 36-byte chunk after 'WAVE' holds the ds64 chunk (RF64) or its
// place (JUNK).
/** @param {WavOptions} [options] */
function layout(options, room64 = false) {
  const { sampleRate, channels, format } = resolveCaptureOptions(options);
  const sampleBytes = bytesPerSample(format);
  const formatTag = format === 'float32' ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  const extensible = channels > 2;
  // Non-PCM headers carry cbSize (18 bytes); the extensible one adds 22 more.
  const fmtBytes = extensible ? 40 : formatTag === WAVE_FORMAT_PCM ? 16 : 18;
  // fact is required for every format but plain PCM; sox and libsndfile write it for extensible too.
  const hasFact = formatTag !== WAVE_FORMAT_PCM || extensible;
  const fmtOffset = 12 + (room64 ? DS64_BYTES : 0);
  const factOffset = fmtOffset + 8 + fmtBytes;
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
    room64,
    fmtOffset,
    hasFact,
    factOffset,
    dataSizeOffset,
    headerBytes: dataSizeOffset + 4,
  };
}

// Whether `dataBytes` of samples fit a RIFF header of this layout. A size of 0xFFFFFFFF is left
// out: readers take it for "unknown" (a stream) or for RF64's placeholder.
function fitsRiff(shape, dataBytes) {
  return shape.headerBytes - 8 + dataBytes < UNKNOWN_SIZE;
}

// The size fields for `dataBytes` of samples: RIFF's, or, where they do not fit, RF64's (the
// 32-bit fields then hold 0xFFFFFFFF and the ds64 chunk the sizes).
function sizeFields(shape, dataBytes) {
  if (dataBytes === UNKNOWN_SIZE) return { riff: UNKNOWN_SIZE, data: UNKNOWN_SIZE, frames: UNKNOWN_SIZE, rf64: false };
  const frames = dataBytes / shape.blockAlign;
  if (fitsRiff(shape, dataBytes))
    return { riff: shape.headerBytes - 8 + dataBytes, data: dataBytes, frames, rf64: false };
  return { riff: shape.headerBytes - 8 + dataBytes, data: dataBytes, frames, rf64: true };
}

function buildHeader(shape, dataBytes) {
  const { riff, data, frames, rf64 } = sizeFields(shape, dataBytes);
  if (rf64 && !shape.room64) throw new Error('an RF64 header needs a layout with room for its ds64 chunk');
  const small = (value) => (rf64 ? UNKNOWN_SIZE : value);
  const header = Buffer.alloc(shape.headerBytes);
  header.write(rf64 ? 'RF64' : 'RIFF', 0, 'latin1');
  header.writeUInt32LE(small(riff), 4);
  header.write('WAVE', 8, 'latin1');
  if (shape.room64) {
    header.write(rf64 ? 'ds64' : 'JUNK', 12, 'latin1');
    header.writeUInt32LE(DS64_BYTES - 8, 16);
    if (rf64) {
      header.writeBigUInt64LE(BigInt(riff), 20);
      header.writeBigUInt64LE(BigInt(data), 28);
      header.writeBigUInt64LE(BigInt(frames), 36);
      header.writeUInt32LE(0, 44); // no table of other chunks' sizes
    }
  }
  const fmt = shape.fmtOffset;
  header.write('fmt ', fmt, 'latin1');
  header.writeUInt32LE(shape.fmtBytes, fmt + 4);
  header.writeUInt16LE(shape.extensible ? WAVE_FORMAT_EXTENSIBLE : shape.formatTag, fmt + 8);
  header.writeUInt16LE(shape.channels, fmt + 10);
  header.writeUInt32LE(shape.sampleRate, fmt + 12);
  header.writeUInt32LE(shape.sampleRate * shape.blockAlign, fmt + 16);
  header.writeUInt16LE(shape.blockAlign, fmt + 20);
  header.writeUInt16LE(shape.sampleBytes * 8, fmt + 22);
  if (shape.fmtBytes > 16) header.writeUInt16LE(shape.fmtBytes - 18, fmt + 24);
  if (shape.extensible) {
    header.writeUInt16LE(shape.sampleBytes * 8, fmt + 26);
    header.writeUInt32LE(channelMask(shape.channels), fmt + 28);
    SUBFORMAT_GUID[shape.formatTag].copy(header, fmt + 32);
  }
  if (shape.hasFact) {
    header.write('fact', shape.factOffset, 'latin1');
    header.writeUInt32LE(4, shape.factOffset + 4);
    header.writeUInt32LE(small(frames), shape.factOffset + 8);
  }
  header.write('data', shape.dataSizeOffset - 4, 'latin1');
  header.writeUInt32LE(small(data), shape.dataSizeOffset);
  return header;
}

function checkDataBytes(shape, dataBytes) {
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
}

// The header for a known number of bytes: RIFF where they fit, RF64 (with its ds64 chunk) where not.
function headerFor(options, dataBytes) {
  const plain = layout(options);
  checkDataBytes(plain, dataBytes);
  if (dataBytes === UNKNOWN_SIZE || fitsRiff(plain, dataBytes)) return buildHeader(plain, dataBytes);
  return buildHeader(layout(options, true), dataBytes);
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
 * size and fact count are then all 0xFFFFFFFF. Sizes that a RIFF header cannot hold (past 4 GiB
 * with the header) give an RF64 header (EBU Tech 3306): 'RF64' instead of 'RIFF', then a 36-byte
 * ds64 chunk with the 64-bit RIFF size, data size and frame count, and 0xFFFFFFFF in the 32-bit
 * fields; it is 36 bytes longer than the RIFF one.
 *
 * @param {WavOptions & { dataBytes?: number }} [options] `dataBytes` defaults to 0 and must be a
 *   non-negative integer (a whole number of frames, or UNKNOWN_SIZE)
 * @returns {Buffer}
 * @throws {TypeError | RangeError} for invalid options.
 */
function wavHeader(options = {}) {
  const { dataBytes = 0 } = options ?? {};
  return headerFor(options, dataBytes);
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
 * Past 4 GiB of data (about 3.1 hours of 48 kHz float32 stereo, 37 of 16 kHz int16 mono, 87 s of
 * 384 kHz float32 with 32 channels) a RIFF header cannot hold the sizes. With `rf64: 'auto'` (the
 * default) the header has a 36-byte JUNK chunk after 'WAVE' from the start, and a file that
 * passes 4 GiB becomes RF64 when its header is patched: the JUNK chunk becomes the ds64 chunk
 * with the 64-bit sizes. With `rf64: 'never'` the header is plain RIFF (44 bytes for int16 mono
 * or stereo, as arecord writes it), and a chunk that would take the data past what it can hold
 * is refused: the writer fails with `code: 'ERR_VANTELO_WAV_TOO_LARGE'`, and the file keeps the
 * data before that chunk, with its exact sizes.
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
  #writeFailed = false;

  constructor(path, options) {
    if (typeof path !== 'string' || path === '') {
      throw withCode(new TypeError('path must be a non-empty string'), CODES.INVALID_ARGUMENT);
    }
    // Checked before super(), which would already schedule the file's opening.
    const rf64 = options?.rf64 ?? 'auto';
    if (!RF64_MODES.includes(rf64)) {
      const error = new TypeError("rf64 must be 'auto' or 'never'");
      error.code = CODES.INVALID_OPTION;
      throw error;
    }
    const shape = layout(options, rf64 === 'auto');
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
    if (!this.#shape.room64 && !fitsRiff(this.#shape, this.#bytesWritten + whole)) {
      const most = UNKNOWN_SIZE - 1 - (this.#shape.headerBytes - 8);
      const error = new RangeError(
        `${this.#path}: a RIFF header describes at most ${most} bytes of samples; write files past 4 GiB with rf64: 'auto'`,
      );
      error.code = CODES.WAV_TOO_LARGE;
      this.#pending = EMPTY;
      callback(error);
      return;
    }
    this.#writing = whole === 0 ? Promise.resolve() : this.#append(data.subarray(0, whole));
    this.#writing.then(() => callback(), callback);
  }

  async #append(data) {
    try {
      await writeFully(this.#handle, data, this.#shape.headerBytes + this.#bytesWritten);
    } catch (error) {
      this.#writeFailed = true;
      throw error;
    }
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
      // A write that failed half done (a full disk) may have left part of a chunk behind the
      // data the header describes; the file ends where that data does.
      if (this.#writeFailed) await handle.truncate(this.#shape.headerBytes + this.#bytesWritten).catch(() => {});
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
 * at once, then the samples unchanged. When the length is unknown, the RIFF size, data size and
 * fact count (where there is one) are 0xFFFFFFFF, which sox and ffmpeg read as "until the end",
 * each with a warning (sox: "Premature EOF", ffmpeg: "Ignoring maximum wav data size"). When
 * `dataBytes` says how many bytes of samples will follow, the header says so, as
 * {@link wavHeader} makes it (RF64 past 4 GiB), as arecord's does on a pipe; a stream that ends
 * early then falls short of its header, which readers take as a truncated file.
 *
 * @param {WavOptions & { dataBytes?: number }} [options] same names and defaults as `new Vantelo()`
 * @returns {Transform}
 * @throws {TypeError | RangeError} for invalid options.
 */
function createWavStream(options) {
  const header = headerFor(options, options?.dataBytes ?? UNKNOWN_SIZE);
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
