'use strict';
// WAV output read back by sox, plus header bytes checked field by field where
// sox would forgive a wrong value.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inspect } = require('node:util');
const { Readable } = require('node:stream');
const { finished, pipeline } = require('node:stream/promises');

const { createWavFileWriter, createWavStream, wavHeader, channelMask, UNKNOWN_SIZE } = require('../lib/wav');
const { sameOnEveryCpu } = require('./helpers/timing');

const hasSox = spawnSync('sox', ['--version']).status === 0;
const needsSox = hasSox ? {} : { skip: 'sox is not installed (apt-get install sox)' };
const hasFfprobe = spawnSync('ffprobe', ['-version']).status === 0;
const needsFfprobe = hasFfprobe ? {} : { skip: 'ffprobe is not installed (apt-get install ffmpeg)' };

const { bytesPerSample } = require('../lib/samples');
const { keepSparse } = require('./helpers/sparse');
const SOX_ENCODING = { int16: ['-e', 'signed-integer', '-b', '16'], float32: ['-e', 'floating-point', '-b', '32'] };

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-wav-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

let fileCount = 0;
function tempFile() {
  return path.join(dir, `${++fileCount}.wav`);
}

// Deterministic samples that differ per channel and include both ends of the range. float32 ones
// are multiples of 2^-24: off the 16-bit grid, so a lossy round trip would show, yet exact through
// sox, which holds samples as 32-bit integers and so rounds anything finer.
function testSamples(format, channels, frames) {
  const count = channels * frames;
  let seed = 0x9e3779b9 ^ (channels * 7919 + frames);
  const next = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed / 2 ** 32;
  };
  if (format === 'int16') {
    const values = Int16Array.from({ length: count }, () => Math.floor(next() * 65536) - 32768);
    values[0] = -32768;
    values[count - 1] = 32767;
    return Buffer.from(values.buffer);
  }
  const values = Float32Array.from({ length: count }, () => (Math.floor(next() * 2 ** 25) - 2 ** 24) / 2 ** 24);
  values[0] = -1;
  values[count - 1] = 1 - 2 ** -24;
  return Buffer.from(values.buffer);
}

function soxi(file, flag) {
  return execFileSync('soxi', ['-V1', flag, file], { encoding: 'utf8' }).trim();
}

// The samples sox decodes from a WAV file, asked for in the format that was written, so that a
// header naming another encoding would change them. -V1 quiets two warnings that say nothing about
// the file: "Premature EOF" on streams, and "missing extended part of fmt chunk" on extensible
// float headers, whose cbSize sox 14.4 looks for a second time after the sub-format.
function soxSamples(file, format) {
  return execFileSync('sox', ['-V1', file, '-t', 'raw', ...SOX_ENCODING[format], '-L', '-']);
}

function soxInfo(file) {
  return {
    type: soxi(file, '-t'),
    rate: Number(soxi(file, '-r')),
    channels: Number(soxi(file, '-c')),
    bits: Number(soxi(file, '-b')),
    encoding: soxi(file, '-e'),
    frames: Number(soxi(file, '-s')),
  };
}

const ENCODING_NAME = { int16: 'Signed Integer PCM', float32: 'Floating Point PCM' };

function expectedInfo(format, channels, sampleRate, frames) {
  return {
    type: 'wav',
    rate: sampleRate,
    channels,
    bits: bytesPerSample(format) * 8,
    encoding: ENCODING_NAME[format],
    frames,
  };
}

// Walks a RIFF file's chunks, checking what sox does not: that the RIFF size is the file's,
// and that the chunks fill it exactly. Returns the sizes by chunk id, and the fact count.
function riffChunks(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.readUInt32LE(4), bytes.length - 8, 'RIFF size');
  return chunksOf(bytes);
}

function chunksOf(bytes) {
  assert.equal(bytes.toString('latin1', 8, 12), 'WAVE');
  const sizes = {};
  let offset = 12;
  while (offset < bytes.length) {
    const id = bytes.toString('latin1', offset, offset + 4);
    sizes[id] = bytes.readUInt32LE(offset + 4);
    if (id === 'fact') sizes.factFrames = bytes.readUInt32LE(offset + 8);
    offset += 8 + sizes[id] + (sizes[id] % 2);
  }
  assert.equal(offset, bytes.length, 'chunks end with the file');
  return sizes;
}

async function writeAll(writer, chunks) {
  await pipeline(Readable.from(chunks), writer);
}

// Splits a buffer into pieces of the given lengths, cycling through them.
function split(buffer, lengths) {
  const pieces = [];
  for (let offset = 0, i = 0; offset < buffer.length; i++) {
    const length = lengths[i % lengths.length];
    pieces.push(buffer.subarray(offset, offset + length));
    offset += length;
  }
  return pieces;
}

// What ffprobe (ffmpeg's reader) makes of a WAV file's header.
function ffprobe(file) {
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'stream=sample_rate,channels,duration_ts:format=format_name', '-of', 'json', file],
    { encoding: 'utf8' },
  );
  const { streams, format } = JSON.parse(out);
  return {
    format: format.format_name,
    rate: Number(streams[0].sample_rate),
    channels: streams[0].channels,
    frames: streams[0].duration_ts,
  };
}

/** The first `length` bytes of a file. */
function head(file, length) {
  const fd = fs.openSync(file, 'r');
  try {
    const bytes = Buffer.alloc(length);
    fs.readSync(fd, bytes, 0, length, 0);
    return bytes;
  } finally {
    fs.closeSync(fd);
  }
}

/** The header a WAV stream emits first. */
function streamHeader(options) {
  return createWavStream(options).read();
}

function hex(text) {
  return Buffer.from(text.replace(/\s+/g, ''), 'hex');
}

describe('wavHeader', { skip: sameOnEveryCpu('the WAV writer, in JavaScript,') }, () => {
  test('mono 16 kHz int16 matches a hand-written header', () => {
    const expected = hex(`
      52494646 a40c0000 57415645
      666d7420 10000000 0100 0100 803e0000 007d0000 0200 1000
      64617461 800c0000`);
    assert.deepEqual(wavHeader({ sampleRate: 16000, channels: 1, format: 'int16', dataBytes: 3200 }), expected);
  });

  test('6-channel 48 kHz float32 matches a hand-written extensible header', () => {
    const expected = hex(`
      52494646 38010000 57415645
      666d7420 28000000 feff 0600 80bb0000 00941100 1800 2000
        1600 2000 3f000000 03000000 00001000 800000aa 00389b71
      66616374 04000000 0a000000
      64617461 f0000000`);
    assert.deepEqual(wavHeader({ sampleRate: 48000, channels: 6, format: 'float32', dataBytes: 240 }), expected);
  });

  test('stereo float32 uses the plain float tag, cbSize 0 and a fact chunk', () => {
    const header = wavHeader({ sampleRate: 44100, channels: 2, format: 'float32', dataBytes: 800 });
    assert.equal(header.length, 58);
    assert.equal(header.readUInt32LE(16), 18, 'fmt size');
    assert.equal(header.readUInt16LE(20), 3, 'WAVE_FORMAT_IEEE_FLOAT');
    assert.equal(header.readUInt16LE(36), 0, 'cbSize');
    assert.equal(header.toString('latin1', 38, 42), 'fact');
    assert.equal(header.readUInt32LE(46), 100, 'frames');
    assert.equal(header.readUInt32LE(4), 58 - 8 + 800);
  });

  const masks = [
    [3, 0x7],
    [4, 0x33],
    [5, 0x37],
    [6, 0x3f],
    [7, 0x13f],
    [8, 0x63f],
    [9, 0x1ff],
    [18, 0x3ffff],
    [19, 0],
    [32, 0],
  ];
  for (const [channels, mask] of masks) {
    test(`${channels} channels: extensible header with mask 0x${mask.toString(16)}`, () => {
      for (const [format, subFormat] of [
        ['int16', 1],
        ['float32', 3],
      ]) {
        const header = wavHeader({ channels, format });
        assert.equal(header.readUInt16LE(20), 0xfffe, format);
        assert.equal(header.readUInt16LE(36), 22, `${format} cbSize`);
        assert.equal(header.readUInt16LE(38), bytesPerSample(format) * 8, `${format} valid bits`);
        assert.equal(header.readUInt32LE(40), mask, format);
        assert.equal(header.readUInt16LE(44), subFormat, `${format} sub-format`);
        assert.equal(channelMask(channels), mask);
      }
    });
  }

  test('the stream header says 0xFFFFFFFF for every size', () => {
    for (const format of ['int16', 'float32']) {
      const header = wavHeader({ channels: 8, format, dataBytes: UNKNOWN_SIZE });
      assert.equal(header.readUInt32LE(4), UNKNOWN_SIZE, 'RIFF');
      assert.equal(header.readUInt32LE(header.length - 4), UNKNOWN_SIZE, 'data');
      assert.equal(header.readUInt32LE(header.length - 12), UNKNOWN_SIZE, 'fact');
    }
  });

  test('past what RIFF sizes hold, the header is RF64 with the 64-bit sizes in ds64', () => {
    for (const [format, channels] of [
      ['int16', 1],
      ['float32', 2],
      ['float32', 6],
      ['int16', 32],
    ]) {
      const what = `${format} × ${channels}`;
      const frameBytes = bytesPerSample(format) * channels;
      const plain = wavHeader({ channels, format });
      // The most whole frames a RIFF header still describes (its sizes below 0xFFFFFFFF), then one more.
      const most = Math.floor((UNKNOWN_SIZE - 1 - (plain.length - 8)) / frameBytes) * frameBytes;
      const fits = wavHeader({ channels, format, dataBytes: most });
      assert.equal(fits.toString('latin1', 0, 4), 'RIFF', what);
      assert.equal(fits.readUInt32LE(4), plain.length - 8 + most, `${what}: RIFF size`);
      assert.equal(fits.readUInt32LE(fits.length - 4), most, `${what}: data size`);

      for (const dataBytes of [most + frameBytes, frameBytes * 3 * 2 ** 31]) {
        const header = wavHeader({ channels, format, dataBytes });
        assert.equal(header.length, plain.length + 36, `${what}: 36 bytes of ds64`);
        assert.equal(header.toString('latin1', 0, 4), 'RF64');
        assert.equal(header.readUInt32LE(4), UNKNOWN_SIZE, 'the 32-bit RIFF size');
        assert.equal(header.toString('latin1', 8, 16), 'WAVEds64', 'ds64 comes first');
        assert.equal(header.readUInt32LE(16), 28);
        assert.equal(header.readBigUInt64LE(20), BigInt(header.length - 8 + dataBytes), 'RIFF size');
        assert.equal(header.readBigUInt64LE(28), BigInt(dataBytes), 'data size');
        assert.equal(header.readBigUInt64LE(36), BigInt(dataBytes / frameBytes), 'frames');
        assert.equal(header.readUInt32LE(44), 0, 'no table');
        // The rest is the RIFF header's, with the 32-bit sizes at 0xFFFFFFFF.
        const rest = header.subarray(48);
        const unknown = wavHeader({ channels, format, dataBytes: UNKNOWN_SIZE }).subarray(12);
        assert.deepEqual(rest, unknown, `${what}: fmt, fact and data as in a stream header`);
        // A stream that says how long it is says it the same way.
        assert.deepEqual(streamHeader({ channels, format, dataBytes }), header);
      }
    }
  });

  // A WAV file of `dataBytes` bytes of silence that takes no room on disk: the header, then a hole.
  function sparseWav(options, dataBytes, header = wavHeader({ ...options, dataBytes })) {
    const file = tempFile();
    fs.writeFileSync(file, header);
    fs.truncateSync(file, header.length + dataBytes);
    return file;
  }

  // ffprobe, since sox reads an RF64 file through to its end before it answers (35 s for 4.4 GB);
  // sox reads these files right too (checked by hand).
  test('ffprobe reads an RF64 header over 4.4 GB of a sparse file', needsFfprobe, () => {
    const cases = [
      // What `vantelo record -r 384000 -c 32 -f float32 -d 90` writes: 34,560,000 frames.
      { sampleRate: 384000, channels: 32, format: 'float32', frames: 34560000 },
      { sampleRate: 48000, channels: 2, format: 'int16', frames: 1.2e9 },
    ];
    for (const { frames, ...options } of cases) {
      const dataBytes = frames * options.channels * bytesPerSample(options.format);
      const file = sparseWav(options, dataBytes);
      assert.ok(fs.statSync(file).blocks * 512 < 1 << 20, 'sparse');
      assert.deepEqual(ffprobe(file), { format: 'wav', rate: options.sampleRate, channels: options.channels, frames });
    }
  });

  test("sox and ffprobe skip the JUNK chunk that keeps RF64's place", needsSox, async () => {
    const options = { sampleRate: 16000, channels: 2 };
    const data = testSamples('int16', 2, 1000);
    const file = tempFile();
    await writeAll(createWavFileWriter(file, options), [data]);
    assert.equal(fs.readFileSync(file).toString('latin1', 8, 16), 'WAVEJUNK');
    assert.ok(soxSamples(file, 'int16').equals(data));
    if (hasFfprobe) assert.deepEqual(ffprobe(file), { format: 'wav', rate: 16000, channels: 2, frames: 1000 });
  });

  const invalid = [
    [{ sampleRate: 999 }, RangeError, 'sampleRate must be between 1000 and 384000'],
    [{ sampleRate: 384001 }, RangeError, 'sampleRate must be between 1000 and 384000'],
    [{ channels: 0 }, RangeError, 'channels must be between 1 and 32'],
    [{ channels: 33 }, RangeError, 'channels must be between 1 and 32'],
    [{ channels: NaN }, RangeError, 'channels must be between 1 and 32'],
    [{ format: 'int24' }, TypeError, "format must be 'int16' or 'float32'"],
    [{ format: 'toString' }, TypeError, "format must be 'int16' or 'float32'"],
    [{ dataBytes: -2 }, TypeError, 'dataBytes must be a non-negative integer'],
    [{ channels: 2, dataBytes: 6 }, RangeError, 'dataBytes must be a multiple of the frame size (4 bytes)'],
  ];
  for (const [options, ErrorType, message] of invalid) {
    test(`rejects ${inspect(options)}`, () => {
      assert.throws(() => wavHeader(options), { constructor: ErrorType, message });
      if (!('dataBytes' in options)) {
        assert.throws(() => createWavStream(options), { constructor: ErrorType, message });
        assert.throws(() => createWavFileWriter(tempFile(), options), { constructor: ErrorType, message });
      }
    });
  }

  test('defaults to the microphone defaults: 16 kHz mono int16', () => {
    assert.deepEqual(wavHeader(), wavHeader({ sampleRate: 16000, channels: 1, format: 'int16', dataBytes: 0 }));
  });
});

describe('createWavFileWriter', { skip: sameOnEveryCpu('the WAV writer, in JavaScript,') }, () => {
  describe('read back by sox', needsSox, () => {
    for (const format of ['int16', 'float32']) {
      for (const channels of [1, 2, 3, 6, 8, 32]) {
        for (const sampleRate of [1000, 44100, 384000]) {
          test(`${format}, ${channels} channels, ${sampleRate} Hz`, async () => {
            const frames = 1000 + channels;
            const data = testSamples(format, channels, frames);
            const file = tempFile();
            const writer = createWavFileWriter(file, { sampleRate, channels, format });
            await writeAll(writer, split(data, [channels * bytesPerSample(format) * 100]));

            assert.deepEqual(soxInfo(file), expectedInfo(format, channels, sampleRate, frames));
            assert.ok(Math.abs(Number(soxi(file, '-D')) - frames / sampleRate) < 1e-6, 'duration');
            assert.ok(soxSamples(file, format).equals(data), 'samples');
            const { data: dataBytes, factFrames } = riffChunks(file);
            assert.equal(dataBytes, data.length);
            assert.equal(factFrames, format === 'float32' || channels > 2 ? frames : undefined, 'fact');
            assert.equal(writer.framesWritten, frames);
            assert.equal(writer.bytesWritten, data.length);
            assert.equal(writer.droppedBytes, 0);
          });
        }
      }
    }
  });

  test('writes of any length, splitting frames, join up; a partial last frame is dropped', needsSox, async () => {
    for (const [format, channels] of [
      ['int16', 2],
      ['float32', 3],
    ]) {
      const frameBytes = bytesPerSample(format) * channels;
      const data = testSamples(format, channels, 500);
      const tail = Buffer.alloc(frameBytes - 1, 0x55);
      const file = tempFile();
      const writer = createWavFileWriter(file, { sampleRate: 8000, channels, format });
      await writeAll(writer, [...split(data, [1, 3, frameBytes + 1, 7, 2 * frameBytes, 1000]), tail]);

      assert.equal(soxi(file, '-s'), '500', `${format}: frames`);
      assert.ok(soxSamples(file, format).equals(data), `${format}: samples`);
      assert.equal(writer.path, file);
      assert.equal(writer.droppedBytes, frameBytes - 1);
      assert.equal(writer.bytesWritten, data.length);
      assert.equal(riffChunks(file).data, data.length, 'nothing after the data');
    }
  });

  test('counts only whole frames while writing', async () => {
    const writer = createWavFileWriter(tempFile(), { channels: 2 });
    const counts = [];
    for (const piece of [Buffer.alloc(6), Buffer.alloc(1), Buffer.alloc(9)]) {
      await new Promise((resolve, reject) => writer.write(piece, (error) => (error ? reject(error) : resolve())));
      counts.push([writer.framesWritten, writer.bytesWritten]);
    }
    writer.end();
    await finished(writer);
    assert.deepEqual(counts, [
      [1, 4],
      [1, 4],
      [4, 16],
    ]);
  });

  test('no data gives a valid empty file', needsSox, async () => {
    const file = tempFile();
    const writer = createWavFileWriter(file, { sampleRate: 48000, channels: 6, format: 'float32' });
    writer.end();
    await finished(writer);
    assert.deepEqual(soxInfo(file), expectedInfo('float32', 6, 48000, 0));
    assert.deepEqual(riffChunks(file), { JUNK: 28, 'fmt ': 40, fact: 4, factFrames: 0, data: 0 });
  });

  test('destroy() part-way leaves a valid file with the frames written so far', needsSox, async () => {
    const data = testSamples('int16', 2, 300);
    const file = tempFile();
    const writer = createWavFileWriter(file, { sampleRate: 16000, channels: 2 });
    for (const piece of split(data, [401])) {
      await new Promise((resolve) => writer.write(piece, resolve));
    }
    writer.destroy();
    await new Promise((resolve) => writer.once('close', resolve));

    assert.deepEqual(soxInfo(file), expectedInfo('int16', 2, 16000, 300));
    assert.ok(soxSamples(file, 'int16').equals(data));
    assert.equal(riffChunks(file).data, data.length);
    assert.equal(writer.droppedBytes, 0);
  });

  test('destroy() during a write still leaves the sizes matching the file', needsSox, async () => {
    const data = testSamples('float32', 8, 4000);
    const file = tempFile();
    const writer = createWavFileWriter(file, { channels: 8, format: 'float32' });
    await new Promise((resolve) => writer.write(data.subarray(0, 3200), resolve));
    writer.write(data.subarray(3200, 64000));
    writer.write(data.subarray(64000));
    writer.destroy(new Error('interrupted'));
    const [error] = await Promise.all([
      new Promise((resolve) => writer.once('error', resolve)),
      new Promise((resolve) => writer.once('close', resolve)),
    ]);

    assert.equal(error.message, 'interrupted');
    const frames = Number(soxi(file, '-s'));
    assert.equal(frames, writer.framesWritten);
    assert.ok(frames >= 100, 'keeps the frames written before');
    assert.deepEqual(riffChunks(file), { JUNK: 28, 'fmt ': 40, fact: 4, factFrames: frames, data: frames * 32 });
    assert.ok(soxSamples(file, 'float32').equals(data.subarray(0, frames * 32)));
  });

  test('a process killed outright leaves a file sox can read', needsSox, async () => {
    const data = testSamples('int16', 1, 1600);
    const file = tempFile();
    const script = `
      const { createWavFileWriter } = require(${JSON.stringify(require.resolve('../lib/wav'))});
      const writer = createWavFileWriter(process.argv[1]);
      writer.write(Buffer.from(process.argv[2], 'base64'), () => process.kill(process.pid, 'SIGKILL'));`;
    const child = spawn(process.execPath, ['-e', script, file, data.toString('base64')]);
    const [, signal] = await new Promise((resolve) => child.once('exit', (...result) => resolve(result)));
    assert.equal(signal, 'SIGKILL');
    assert.ok(soxSamples(file, 'int16').equals(data));
  });

  test("the header keeps RF64's place by default; rf64: 'never' writes the plain header", async () => {
    for (const [format, channels] of [
      ['int16', 2],
      ['float32', 1],
      ['int16', 6],
    ]) {
      const options = { sampleRate: 44100, channels, format };
      const data = testSamples(format, channels, 100);
      const plain = tempFile();
      const reserved = tempFile();
      await writeAll(createWavFileWriter(plain, { ...options, rf64: 'never' }), [data]);
      await writeAll(createWavFileWriter(reserved, options), [data]);
      const header = wavHeader({ ...options, dataBytes: data.length });
      assert.deepEqual(fs.readFileSync(plain), Buffer.concat([header, data]), `${format} × ${channels}: plain`);
      const { JUNK, ...rest } = riffChunks(reserved);
      assert.equal(JUNK, 28, 'room for the ds64 chunk');
      assert.deepEqual(rest, riffChunks(plain));
      assert.deepEqual(fs.readFileSync(reserved).subarray(12 + 36), fs.readFileSync(plain).subarray(12));
    }
    assert.throws(() => createWavFileWriter(tempFile(), { rf64: 'always' }), {
      name: 'TypeError',
      message: "rf64 must be 'auto' or 'never'",
      code: 'ERR_VANTELO_INVALID_OPTION',
    });
  });

  // Past 4 GiB for real: the same 8 MiB of silence written 520 times, into a file whose data the
  // test keeps punching out (fallocate), so that it takes neither disk nor page cache.
  describe('past 4 GiB of data', { concurrency: true }, () => {
    const piece = Buffer.alloc(8 << 20);
    const pieces = 520;
    const total = piece.length * pieces;
    const options = { sampleRate: 48000, channels: 2, format: 'float32' };

    test("rf64: 'auto' (the default) turns the file into RF64 with every frame", needsFfprobe, async () => {
      const file = tempFile();
      const stop = keepSparse(file);
      try {
        await pipeline(Readable.from(Array(pieces).fill(piece)), createWavFileWriter(file, options));
      } finally {
        stop();
      }
      const header = wavHeader({ ...options, dataBytes: total });
      assert.deepEqual(head(file, header.length), header);
      assert.equal(fs.statSync(file).size, header.length + total);
      assert.deepEqual(ffprobe(file), { format: 'wav', rate: 48000, channels: 2, frames: total / 8 });
    });

    test(
      "rf64: 'never' refuses the chunk that would pass what RIFF holds, and the header stays exact",
      needsSox,
      async () => {
        const file = tempFile();
        const stop = keepSparse(file);
        const writer = createWavFileWriter(file, { ...options, rf64: 'never' });
        try {
          await assert.rejects(pipeline(Readable.from(Array(pieces).fill(piece)), writer), {
            name: 'RangeError',
            code: 'ERR_VANTELO_WAV_TOO_LARGE',
            message: `${file}: a RIFF header describes at most 4294967244 bytes of samples; write files past 4 GiB with rf64: 'auto'`,
          });
        } finally {
          stop();
        }
        const written = Math.floor((UNKNOWN_SIZE - 1 - 50) / piece.length) * piece.length;
        assert.equal(writer.bytesWritten, written);
        const header = wavHeader({ ...options, dataBytes: written });
        assert.equal(header.toString('latin1', 0, 4), 'RIFF');
        assert.deepEqual(head(file, header.length), header);
        assert.equal(fs.statSync(file).size, header.length + written);
        assert.equal(Number(soxi(file, '-s')), written / 8);
      },
    );
  });

  test('an unwritable path emits the open error', async () => {
    const writer = createWavFileWriter(path.join(dir, 'missing', 'x.wav'));
    const error = await new Promise((resolve) => writer.once('error', resolve));
    assert.equal(error.code, 'ENOENT');
    assert.throws(() => createWavFileWriter(42), { name: 'TypeError', message: 'path must be a non-empty string' });
  });
});

describe('createWavStream', { skip: sameOnEveryCpu('the WAV writer, in JavaScript,') }, () => {
  async function collect(stream, chunks) {
    const output = [];
    stream.on('data', (chunk) => output.push(chunk));
    await writeAll(stream, chunks);
    return Buffer.concat(output);
  }

  test('emits the stream header, then the samples unchanged', async () => {
    const options = { sampleRate: 22050, channels: 3, format: 'float32' };
    const data = testSamples('float32', 3, 100);
    const output = await collect(createWavStream(options), split(data, [5, 100]));
    const header = wavHeader({ ...options, dataBytes: UNKNOWN_SIZE });
    assert.deepEqual(output.subarray(0, header.length), header);
    assert.deepEqual(output.subarray(header.length), data);
  });

  test('emits the header even with no data', async () => {
    const output = await collect(createWavStream(), []);
    assert.deepEqual(output, wavHeader({ dataBytes: UNKNOWN_SIZE }));
  });

  const streamCases = [
    ['int16', 1, 16000],
    ['int16', 6, 48000],
    ['float32', 2, 44100],
    ['float32', 8, 96000],
  ];
  for (const [format, channels, sampleRate] of streamCases) {
    test(`${format}, ${channels} channels, piped through sox`, needsSox, async () => {
      const data = testSamples(format, channels, 2000);
      const sox = spawn('sox', ['-V1', '-t', 'wav', '-', '-t', 'raw', ...SOX_ENCODING[format], '-L', '-'], {
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      const output = [];
      sox.stdout.on('data', (chunk) => output.push(chunk));
      const exited = new Promise((resolve) => sox.once('exit', resolve));
      await pipeline(Readable.from(split(data, [999])), createWavStream({ sampleRate, channels, format }), sox.stdin);
      assert.equal(await exited, 0);
      assert.ok(Buffer.concat(output).equals(data), 'samples');

      // Saved to a file, the same stream is still a WAV that soxi reads (with the nominal length).
      const file = tempFile();
      const wav = createWavStream({ sampleRate, channels, format });
      await pipeline(Readable.from([data]), wav, fs.createWriteStream(file));
      // soxi takes the length from the 0xFFFFFFFF data size; sox itself reads to the end.
      const nominalFrames = Math.floor(UNKNOWN_SIZE / (channels * bytesPerSample(format)));
      assert.deepEqual(soxInfo(file), expectedInfo(format, channels, sampleRate, nominalFrames));
      assert.ok(soxSamples(file, format).equals(data), 'samples from the saved stream');
    });
  }
});
