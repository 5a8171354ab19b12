'use strict';
// Level metering and the typed views it reads chunks through.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { inspect } = require('node:util');

const { createLevelMeter, formatDbfs, meterBar } = require('../lib/levels');
const { samples, bytesPerSample } = require('../lib/samples');

const SINE_RMS_DBFS = 20 * Math.log10(Math.SQRT1_2); // -3.0103

// Interleaves one signal per channel (functions of the frame index, in full-scale units: int16
// values or float32 fractions) into a chunk.
function chunkOf(format, frames, signals) {
  const channels = signals.length;
  const Type = format === 'int16' ? Int16Array : Float32Array;
  const values = new Type(frames * channels);
  for (let frame = 0; frame < frames; frame++) {
    signals.forEach((signal, c) => {
      values[frame * channels + c] = signal(frame);
    });
  }
  return Buffer.from(values.buffer);
}

// A sine of whole periods (48 samples each), so its RMS is exactly amplitude / √2.
const sine = (amplitude) => (frame) => Math.round(amplitude * Math.sin((2 * Math.PI * frame) / 48));
const floatSine = (amplitude) => (frame) => amplitude * Math.sin((2 * Math.PI * frame) / 48);
const square = (amplitude) => (frame) => (frame % 2 === 0 ? amplitude : -amplitude);
const silence = () => 0;

function assertClose(actual, expected, tolerance, message) {
  const off = Math.abs(actual - expected);
  assert.ok(off <= tolerance, `${message}: ${actual} is ${off} from ${expected}, more than ${tolerance}`);
}

describe('createLevelMeter', () => {
  test('a full-scale sine reads about 0 dBFS peak and -3.01 dBFS RMS', () => {
    for (const [format, signal] of [
      ['int16', sine(32767)],
      ['float32', floatSine(1)],
    ]) {
      const meter = createLevelMeter({ channels: 1, format });
      meter.push(chunkOf(format, 4800, [signal]));
      const [level] = meter.read();
      assertClose(level.peakDbfs, 0, 0.001, `${format} peak`);
      assertClose(level.rmsDbfs, SINE_RMS_DBFS, 0.001, `${format} rms`);
      assertClose(level.rms, Math.SQRT1_2, 1e-4, `${format} linear rms`);
    }
  });

  test('full scale is 32768 for int16: -32768 is 0 dBFS, 32767 just below', () => {
    const meter = createLevelMeter();
    meter.push(chunkOf('int16', 1, [() => -32768]));
    assert.equal(meter.read()[0].peakDbfs, 0);
    meter.push(chunkOf('int16', 1, [() => 32767]));
    const [level] = meter.read();
    assertClose(level.peakDbfs, 20 * Math.log10(32767 / 32768), 1e-12, 'peak');
    assert.ok(level.peakDbfs < 0);
  });

  test('silence, and a period with no samples, read -Infinity', () => {
    for (const format of ['int16', 'float32']) {
      const meter = createLevelMeter({ channels: 2, format });
      const expected = { peak: 0, rms: 0, peakDbfs: -Infinity, rmsDbfs: -Infinity, clipped: 0 };
      assert.deepEqual(meter.read(), [expected, expected], `${format} before any push`);
      meter.push(chunkOf(format, 480, [silence, silence]));
      assert.deepEqual(meter.read(), [expected, expected], `${format} silence`);
    }
  });

  test('keeps the channels apart', () => {
    // Eight channels, each with a level of its own, so a wrong stride or offset shows.
    const amplitudes = [0, 16384, 32767, 8192, 4096, 2048, 1024, 512];
    for (const format of ['int16', 'float32']) {
      const signals = amplitudes.map((amplitude) =>
        format === 'int16' ? square(amplitude) : square(amplitude / 32768),
      );
      const meter = createLevelMeter({ channels: amplitudes.length, format });
      meter.push(chunkOf(format, 960, signals));
      const levels = meter.read();
      assert.equal(levels.length, amplitudes.length);
      levels.forEach((level, c) => {
        assert.equal(level.peak, amplitudes[c] / 32768, `${format} channel ${c} peak`);
        assertClose(level.rms, amplitudes[c] / 32768, 1e-12, `${format} channel ${c} rms`);
        assert.equal(level.clipped, format === 'int16' && amplitudes[c] === 32767 ? 480 : 0, `channel ${c} clips`);
      });
      assertClose(levels[1].rmsDbfs, -6.0206, 1e-4, `${format} half scale`);
    }
  });

  test('int16 and float32 agree for the same signal', () => {
    const signals = [sine(12000), square(-700), (frame) => ((frame * 7919) % 50001) - 25000];
    const int16 = createLevelMeter({ channels: 3, format: 'int16' });
    const float32 = createLevelMeter({ channels: 3, format: 'float32' });
    int16.push(chunkOf('int16', 2400, signals));
    float32.push(chunkOf('float32', 2400, signals.map((signal) => (frame) => signal(frame) / 32768)));
    const expected = int16.read();
    float32.read().forEach((level, c) => {
      for (const key of ['peak', 'rms', 'peakDbfs', 'rmsDbfs']) {
        assertClose(level[key], expected[c][key], 1e-9, `channel ${c} ${key}`);
      }
    });
  });

  const clipCases = [
    ['int16', [-32768, 32767, 32766, -32767, 0, 32767], 3],
    ['float32', [1, -1, 1.5, -2, 0.99999994, -0.99999994, 0], 4],
  ];
  for (const [format, values, clipped] of clipCases) {
    test(`counts ${format} samples at full scale as clipped`, () => {
      const meter = createLevelMeter({ format });
      meter.push(chunkOf(format, values.length, [(frame) => values[frame]]));
      assert.equal(meter.read()[0].clipped, clipped);
      assert.equal(meter.total().channels[0].clipped, clipped);
    });
  }

  test('float32 samples beyond full scale read above 0 dBFS', () => {
    const meter = createLevelMeter({ format: 'float32' });
    meter.push(chunkOf('float32', 2, [square(2)]));
    const [level] = meter.read();
    assertClose(level.peakDbfs, 6.0206, 1e-4, 'peak');
    assertClose(level.rmsDbfs, 6.0206, 1e-4, 'rms');
  });

  test('read() covers the chunks since the last read; total() everything', () => {
    const meter = createLevelMeter({ channels: 2 });
    // The loud part comes first and is split over chunks, so a peak or sum kept per chunk shows.
    meter.push(chunkOf('int16', 480, [square(20000), square(100)]));
    meter.push(chunkOf('int16', 480, [square(10000), square(100)]));
    const first = meter.read();
    assert.equal(first[0].peak, 20000 / 32768);
    assertClose(first[0].rms, Math.sqrt((20000 ** 2 + 10000 ** 2) / 2) / 32768, 1e-12, 'rms over both chunks');

    meter.push(chunkOf('int16', 960, [silence, square(100)]));
    const second = meter.read();
    assert.equal(second[0].peakDbfs, -Infinity, 'reset on read');
    assert.equal(second[1].peak, 100 / 32768);

    const { frames, channels } = meter.total();
    assert.equal(frames, 1920);
    assert.equal(channels[0].peak, 20000 / 32768);
    assertClose(channels[0].rms, Math.sqrt((20000 ** 2 + 10000 ** 2) / 4) / 32768, 1e-12, 'total rms');
    assert.equal(channels[1].rms, 100 / 32768);
    assert.deepEqual(meter.total(), { frames, channels }, 'total() does not reset');
  });

  test('reads chunks at any byte offset', () => {
    const chunk = chunkOf('float32', 100, [sine(0.5), square(0.25)]);
    const unaligned = Buffer.alloc(chunk.length + 1).subarray(1);
    chunk.copy(unaligned);
    const aligned = createLevelMeter({ channels: 2, format: 'float32' });
    const shifted = createLevelMeter({ channels: 2, format: 'float32' });
    aligned.push(chunk);
    shifted.push(unaligned);
    assert.deepEqual(shifted.read(), aligned.read());
  });

  test('rejects a chunk that is not a whole number of frames', () => {
    const meter = createLevelMeter({ channels: 3, format: 'int16' });
    meter.push(Buffer.alloc(0));
    assert.throws(() => meter.push(Buffer.alloc(8)), {
      name: 'RangeError',
      message: 'chunk length 8 is not a whole number of frames (6 bytes each)',
    });
    assert.throws(() => meter.push('abcdef'), TypeError);
  });

  const invalid = [
    [{ channels: 0 }, RangeError, 'channels must be between 1 and 32'],
    [{ channels: 33 }, RangeError, 'channels must be between 1 and 32'],
    [{ channels: 0.5 }, RangeError, 'channels must be between 1 and 32'],
    [{ format: 'float64' }, TypeError, "format must be 'int16' or 'float32'"],
  ];
  for (const [options, ErrorType, message] of invalid) {
    test(`rejects ${inspect(options)}`, () => {
      assert.throws(() => createLevelMeter(options), { constructor: ErrorType, message });
    });
  }
});

describe('formatDbfs', () => {
  const cases = [
    [-12.34, '-12.3'],
    [-3.0103, ' -3.0'],
    [0, '  0.0'],
    [6.02, '  6.0'],
    [-0.0003, ' -0.0'],
    [-99.96, ' -100'],
    [-120.4, ' -120'],
    [-Infinity, ' -inf'],
  ];
  for (const [value, text] of cases) {
    test(`${value} → "${text}"`, () => assert.equal(formatDbfs(value), text));
  }
});

describe('meterBar', () => {
  const cases = [
    [0, 10, {}, '██████████'],
    [3, 4, {}, '████'],
    [-30, 10, {}, '█████·····'],
    [-32, 10, {}, '█████·····'],
    [-0.2, 20, {}, '████████████████████'],
    [-60, 10, {}, '··········'],
    [-90, 10, {}, '··········'],
    [-Infinity, 4, {}, '····'],
    [NaN, 4, {}, '····'],
    [-10, 10, { floor: -20 }, '█████·····'],
    [-15, 8, { ascii: true }, '######--'],
    [-12, 0, {}, ''],
  ];
  for (const [dbfs, width, options, bar] of cases) {
    test(`${dbfs} dBFS in ${width} columns ${inspect(options)} → "${bar}"`, () => {
      assert.equal(meterBar(dbfs, width, options), bar);
    });
  }

  test('rejects a bad width or floor', () => {
    assert.throws(() => meterBar(-6, -1), RangeError);
    assert.throws(() => meterBar(-6, 2.5), TypeError);
    assert.throws(() => meterBar(-6, 10, { floor: 0 }), RangeError);
    assert.throws(() => meterBar('-6', 10), TypeError);
  });
});

describe('samples', () => {
  test('shares memory with an aligned chunk', () => {
    for (const [format, Type] of [
      ['int16', Int16Array],
      ['float32', Float32Array],
    ]) {
      const backing = Buffer.alloc(24);
      const chunk = backing.subarray(8, 24);
      const view = samples(chunk, format);
      assert.ok(view instanceof Type);
      assert.equal(view.length, 16 / bytesPerSample(format));
      assert.equal(view.buffer, chunk.buffer);
      view[1] = -2;
      assert.equal(format === 'int16' ? chunk.readInt16LE(2) : chunk.readFloatLE(4), -2, 'view → chunk');
      format === 'int16' ? chunk.writeInt16LE(300, 0) : chunk.writeFloatLE(0.5, 0);
      assert.equal(view[0], format === 'int16' ? 300 : 0.5, 'chunk → view');
    }
  });

  test('reads little-endian samples', () => {
    assert.deepEqual([...samples(Buffer.from([0x01, 0x80, 0xff, 0x7f]), 'int16')], [-32767, 32767]);
    assert.deepEqual([...samples(Buffer.from([0, 0, 0x80, 0xbf]), 'float32')], [-1]);
  });

  test('copies an unaligned chunk', () => {
    for (const [format, offset] of [
      ['int16', 1],
      ['float32', 1],
      ['float32', 2],
    ]) {
      const chunk = Buffer.alloc(8 + offset).subarray(offset);
      format === 'int16' ? chunk.writeInt16LE(-1234, 2) : chunk.writeFloatLE(0.25, 4);
      const view = samples(chunk, format);
      assert.equal(view[1], format === 'int16' ? -1234 : 0.25, `${format} at offset ${offset}`);
      view[1] = 0;
      assert.notEqual(format === 'int16' ? chunk.readInt16LE(2) : chunk.readFloatLE(4), 0, 'a copy');
    }
  });

  const invalid = [
    [Buffer.alloc(3), 'int16', RangeError, 'chunk length 3 is not a multiple of 2 bytes (int16 samples)'],
    [Buffer.alloc(6), 'float32', RangeError, 'chunk length 6 is not a multiple of 4 bytes (float32 samples)'],
    [Buffer.alloc(4), 'int24', TypeError, "format must be 'int16' or 'float32'"],
    [Buffer.alloc(4), undefined, TypeError, "format must be 'int16' or 'float32'"],
    [[1, 2], 'int16', TypeError, 'chunk must be a Buffer or Uint8Array'],
  ];
  for (const [chunk, format, ErrorType, message] of invalid) {
    test(`rejects ${inspect(chunk)} as ${format}`, () => {
      assert.throws(() => samples(chunk, format), { constructor: ErrorType, message });
    });
  }

  test('refuses to run on a big-endian platform', (t) => {
    t.mock.method(os, 'endianness', () => 'BE');
    assert.throws(() => samples(Buffer.alloc(4), 'int16'), /little-endian/);
  });
});
