'use strict';
// What a virtual device plays from a file: where its samples are, in which
// encoding, at which rate and with how many channels. A WAV file says so in
// its header (read here, so that a bad file is an error when the microphone
// is made, not a device that fails to open in some child later); raw data
// comes with its description. The plugin then reads the samples themselves.

const fs = require('node:fs');
const { CODES } = require('../lib/errors');

const { virtualError } = require('./errors');

/** Sample encodings a file or raw data may hold, with the plugin's names and their sizes. */
const ENCODINGS = {
  uint8: { plugin: 'u8', bytes: 1 },
  int16: { plugin: 's16', bytes: 2 },
  int24: { plugin: 's24', bytes: 3 },
  int32: { plugin: 's32', bytes: 4 },
  float32: { plugin: 'f32', bytes: 4 },
  float64: { plugin: 'f64', bytes: 8 },
};

// The most channels the plugin takes from a file.
const MAX_FILE_CHANNELS = 1024;

const PCM = 1;
const IEEE_FLOAT = 3;
const EXTENSIBLE = 0xfffe;
const ENCODING_OF = {
  [`${PCM}/8`]: 'uint8',
  [`${PCM}/16`]: 'int16',
  [`${PCM}/24`]: 'int24',
  [`${PCM}/32`]: 'int32',
  [`${IEEE_FLOAT}/32`]: 'float32',
  [`${IEEE_FLOAT}/64`]: 'float64',
};
// Names for the messages about encodings that are not plain samples.
const TAG_NAMES = { 2: 'Microsoft ADPCM', 6: 'A-law', 7: 'µ-law', 17: 'IMA ADPCM', 49: 'GSM 6.10', 85: 'MP3' };

const error = (code, message, properties) => virtualError(Error, code, message, properties);

function badWav(file, why) {
  return error(CODES.VIRTUAL_BAD_WAV, `${file} is not a WAV file that can be played: ${why}`, { path: file });
}

/** The error for a file that cannot be read, with the system's reason in words and the error as its cause. */
function unreadable(file, cause) {
  const reason = /^\w+: (.*?), \w+ /.exec(cause.message)?.[1] ?? cause.message;
  return error(CODES.VIRTUAL_FILE, `cannot read ${file}: ${reason}`, { path: file, cause });
}

function readAt(fd, position, length) {
  const buf = Buffer.alloc(length);
  const n = fs.readSync(fd, buf, 0, length, position);
  return buf.subarray(0, n);
}

function parseFormat(file, body) {
  if (body.length < 16) throw badWav(file, `its fmt chunk is ${body.length} bytes, shorter than 16`);
  let tag = body.readUInt16LE(0);
  const channels = body.readUInt16LE(2);
  const sampleRate = body.readUInt32LE(4);
  const blockAlign = body.readUInt16LE(12);
  const bits = body.readUInt16LE(14);
  if (tag === EXTENSIBLE) {
    if (body.length < 40) throw badWav(file, 'its WAVE_FORMAT_EXTENSIBLE fmt chunk is too short');
    tag = body.readUInt16LE(24);
  }
  const encoding = ENCODING_OF[`${tag}/${bits}`];
  if (!encoding) {
    const what =
      TAG_NAMES[tag] ?? (tag === PCM ? 'PCM' : tag === IEEE_FLOAT ? 'float' : `format 0x${tag.toString(16)}`);
    throw badWav(
      file,
      `its samples are ${what}, ${bits}-bit; playable are 8, 16, 24 and 32-bit PCM and 32 and 64-bit float`,
    );
  }
  if (channels < 1) throw badWav(file, 'it has 0 channels');
  if (channels > MAX_FILE_CHANNELS) throw badWav(file, `it has ${channels} channels, more than ${MAX_FILE_CHANNELS}`);
  if (sampleRate < 1) throw badWav(file, 'its sample rate is 0');
  if (blockAlign !== channels * ENCODINGS[encoding].bytes) {
    throw badWav(file, `its frames are ${blockAlign} bytes, not ${channels} × ${ENCODINGS[encoding].bytes}`);
  }
  return { encoding, sampleRate, channels };
}

/**
 * Reads a WAV file's header (RIFF or RF64, WAVE_FORMAT_EXTENSIBLE too).
 * A data chunk longer than the file (a recording cut short, or a stream's
 * "unknown length") plays to the end of the file.
 * @returns {{ file: string, offset: number, bytes: number, encoding: string, sampleRate: number, channels: number, frames: number }}
 */
function readWavFile(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch (cause) {
    throw unreadable(file, cause);
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) {
      throw error(CODES.VIRTUAL_FILE, `cannot read ${file}: it is not a file`, { path: file });
    }
    const size = stat.size;
    const head = readAt(fd, 0, 12);
    const riff = head.toString('latin1', 0, 4);
    if (riff === 'RIFX') throw badWav(file, 'it is big-endian (RIFX)');
    if (head.length < 12 || !['RIFF', 'RF64', 'BW64'].includes(riff) || head.toString('latin1', 8, 12) !== 'WAVE') {
      throw badWav(file, 'it does not start with a RIFF/WAVE header');
    }
    let format = null;
    let ds64DataBytes = null;
    let data = null;
    for (let pos = 12; pos + 8 <= size && !(format && data); ) {
      const header = readAt(fd, pos, 8);
      const id = header.toString('latin1', 0, 4);
      const length = header.readUInt32LE(4);
      const body = pos + 8;
      if (id === 'ds64' && riff !== 'RIFF') {
        const ds64 = readAt(fd, body, Math.min(length, 28));
        if (ds64.length >= 16) ds64DataBytes = Number(ds64.readBigUInt64LE(8));
      } else if (id === 'fmt ') {
        format = parseFormat(file, readAt(fd, body, Math.min(length, 40)));
      } else if (id === 'data') {
        let bytes = length === 0xffffffff && ds64DataBytes !== null ? ds64DataBytes : length;
        if (length === 0xffffffff || body + bytes > size) bytes = size - body;
        data = { offset: body, bytes };
        // Chunks after a data chunk that runs to the end cannot be reached.
        if (body + bytes >= size) break;
      }
      pos = body + length + (length & 1);
      if (length === 0xffffffff) break;
    }
    if (!format) throw badWav(file, 'it has no fmt chunk');
    if (!data) throw badWav(file, 'it has no data chunk');
    const frameBytes = format.channels * ENCODINGS[format.encoding].bytes;
    return { file, ...data, ...format, frames: Math.floor(data.bytes / frameBytes) };
  } finally {
    fs.closeSync(fd);
  }
}

/** Checks that a raw file can be read; its length is its data. */
function rawFileBytes(file) {
  let stat;
  try {
    fs.accessSync(file, fs.constants.R_OK);
    stat = fs.statSync(file);
  } catch (cause) {
    throw unreadable(file, cause);
  }
  if (!stat.isFile()) throw error(CODES.VIRTUAL_FILE, `cannot read ${file}: it is not a file`, { path: file });
  return stat.size;
}

module.exports = { ENCODINGS, MAX_FILE_CHANNELS, readWavFile, rawFileBytes, unreadable };
